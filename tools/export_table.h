// The whole export table of one file as list-exports' structured formats see
// it: recorded from the core's walk into memory the program owns, then
// written as JSON or CSV, or compared with another file's (--diff).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "export_walk.h"
#include "record_output.h"
#include "table_result.h"

struct RecordedExport {
  uint32_t ordinal, rva;
  uint32_t firstName, nameCount;  // into ExportTable::names
  size_t forwarderAt, forwarderLength;  // into ExportTable::pool
  uint32_t sectionCharacteristics;      // of the section holding rva; 0 when none
  bool forwarded;                       // last: the record is 40 bytes, not 48
};

struct ExportTable {
  TableResult result;
  TableWitness witness;  // what the inspection saw, for `result`
  ImageFields image{};
  bool haveDirectory = false;
  ExportDirectoryFields directory{};
  size_t moduleAt = 0, moduleLength = 0;
  std::string pool;                            // the bytes of every string
  std::vector<std::pair<size_t, size_t>> names;  // (at, length) in pool
  // Each name's row in the name array, beside names, when keepRows (set
  // before the walk, and kept by Clear): --diff takes the names in the
  // array's order, which is strcmp's in nearly every file.
  bool keepRows = false;
  std::vector<uint32_t> nameRows;
  std::vector<RecordedExport> exports;         // in ordinal order
  // A table read from a JSON record (a --diff baseline) rather than walked:
  // the record says its module apart from its directory, and says whether
  // the image is ARM64X only in schema 3.
  bool fromRecord = false, moduleKnown = false, viewsKnown = false;
  // An ARM64X image's EC view: what its relocations gave, its table, and
  // that table's result (ClassifyEc); null for every other image.
  EcViewFields ecFields{EcViewStop::kNone, 0};
  std::unique_ptr<ExportTable> ec;
  EcResult ecResult;

  void Clear();
  std::string String(size_t at, size_t length) const { return pool.substr(at, length); }
};

// Records the walk into `table`. Strings are copied out of the view only
// into room reserved beforehand, and an export is recorded only once all of
// its strings are, so a read that faults leaves the table whole, with the
// exports recorded so far.
class TableRecorder final : public ExportVisitor {
 public:
  explicit TableRecorder(ExportTable* table) : table_(*table) {}
  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override;
  void Entry(const ExportEntry& entry) override;
  ExportVisitor* EcView(const EcViewFields& fields) override;

 private:
  size_t Copy(const ViewString& text);
  ExportTable& table_;
  std::unique_ptr<TableRecorder> ec_;
  // Each name row's copy in the pool, (at, length), made as the walk reads
  // the name array: in the array's order, which is the order of the names'
  // bytes in nearly every file, where the entries come in ordinal order.
  std::vector<std::pair<size_t, size_t>> rowAt_;
};
