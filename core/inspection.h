// InspectFile: the one operation the user interface asks of the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export_walk.h"
#include "hybrid_view.h"

#include "output_sink.h"
#include "rva.h"
#include "view.h"

// The five failure messages, the only ones the tool shows.
extern const char kCannotOpenForReading[];
extern const char kCannotCreateMapping[];
extern const char kCannotMapView[];
extern const char kNotValidPe[];
extern const char kNoExportInformation[];
// The line before an ARM64X image's EC view in list-exports' text.
extern const char kEcViewHeader[];

using PlatformHandle = void*;

constexpr unsigned kFilePathSize = 512;

// The running program's one record. Handles and the view are meaningful only
// during one InspectFile call; afterwards they keep stale values nobody reads.
struct InspectionState {
  char FilePath[kFilePathSize];  // NUL-terminated ANSI path; never cleared
  PlatformHandle FileHandle;
  PlatformHandle MappingHandle;
  const uint8_t* ViewBase;
  uint64_t ViewSize;   // bytes of the file behind ViewBase
  uint32_t IsValidPe;  // result of the last signature check
  uint32_t InProgress; // 1 from the start of InspectFile to its end
};

extern InspectionState gInspection;

// Puts `length` bytes of `path` into gInspection.FilePath, cut to the
// record's 511, with its NUL: the one way a path gets there besides the
// platform calls that fill the field themselves (the Open dialog, a drop).
void PutFilePath(const char* path, size_t length);

// Puts the path to inspect into gInspection.FilePath; false when there is
// none (the user cancelled). Supplied by whoever calls InspectFile.
using ObtainPathFn = bool (*)();

// A path the record's field cannot hold (a Linux name of 512 bytes or more):
// when a caller sets it, InspectFile opens it, and the listing's first line
// is it, in place of gInspection.FilePath. The dialog programs never set it.
extern const char* gPathBeyondRecord;

// What InspectFile opens and the listing names: gPathBeyondRecord when set,
// otherwise gInspection.FilePath.
const char* InspectedPath();

// Called, when given, once the view is mapped and before it is examined, with
// no guard around it: a caller that reads the whole file (to hash it) reads
// it here, under its own guard.
using ViewMappedFn = void (*)();

// Obtains a path, maps the file read-only, checks its signatures and lists its
// exports, or shows one failure message. Releases everything it acquired.
// A call made while another is still running (from a nested message loop)
// does nothing, so two inspections never share the handle slots.
void InspectFile(const OutputSink& sink, ObtainPathFn obtainPath);

// How an inspection ended besides what the sink was shown: memory that could
// not be had ends the listing where it stood, without a message of the five.
enum class InspectionEnd { kDone, kOutOfMemory };

// InspectFile for consumers of the whole table (list-exports' structured
// formats): with `table` set, the export table goes to it instead of the
// sink's text operations, and the failure messages still go to the sink.
// With `textWithEcView`, the text of an ARM64X image goes on with its EC
// view's listing (list-exports); the dialog programs never ask for it.
InspectionEnd InspectFileWith(const OutputSink& sink, ObtainPathFn obtainPath, ExportVisitor* table,
                              ViewMappedFn viewMapped = nullptr, bool textWithEcView = false);

// The signature check on the current view: "MZ" at 0, then "PE\0\0" at
// e_lfanew. Sets gInspection.IsValidPe.
void CheckSignatures();

// Steps after the view is mapped: the guarded check, then the guarded listing
// or the failure. A read of the view that faults after the check (the file
// lost pages while mapped) ends the listing with "Cannot map the file into
// memory"; the lines listed before it have reached the sink. Used by
// InspectFile, and by tests and fuzzers on a view in memory.
void ExamineView(const OutputSink& sink, ExportVisitor* table = nullptr, bool textWithEcView = false);

// What the listing allocates. It lives outside the guarded listing, so that
// a fault that resumes past the listing's frames leaves nothing unowned.
struct SectionExtent {
  uint32_t start;
  uint64_t end;
  uint32_t characteristics;
};

// A name row as the walk keeps it for the entries: the name's bytes, its
// length and the row's index in one 64-bit word (a view is far below 2^48
// bytes). The row's position is its place among the kept rows, and its
// function entry is read again from the array when its entry is given.
struct KeptNameRow {
  const char* text;
  uint64_t lengthAndIndex;
};

struct ListingStorage {
  std::string line;
  SectionLookup lookup;
  // Only for consumers of the whole table:
  std::vector<KeptNameRow> rows;
  // By index, where its rows start among the rows in index order, and where
  // the last index's rows end: from the second element on when the rows were
  // in index order already, from the first when they were placed so.
  std::vector<uint32_t> rowsFrom;
  // The rows in index order (name-array order within one index); left empty
  // when the name array is in that order already, as linkers mostly write it.
  std::vector<uint32_t> order;
  std::vector<ExportNameRow> entryNames;  // one entry's rows, as it is given
  std::vector<SectionExtent> extents;
  EcViewImage ec;  // an ARM64X image's EC view, when a consumer wants it
};

// Writes the listing of the export directory of the image whose NT headers
// start at `ntOffset` in the current view: the pane's text to the sink, or,
// with `table` set, the whole table to it.
// Then, for an ARM64X image, the EC view: to the table's EcView visitor, or
// with `textWithEcView` as text after the native listing.
void ListExports(const OutputSink& sink, ExportVisitor* table, uint64_t ntOffset, ListingStorage* storage,
                 bool textWithEcView = false);
