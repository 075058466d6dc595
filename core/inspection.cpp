#include "inspection.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "pe_layout.h"
#include "platform.h"

const char kCannotOpenForReading[] = "Cannot open the file for reading";
const char kCannotCreateMapping[] = "Cannot open the file for memory mapping";
const char kCannotMapView[] = "Cannot map the file into memory";
const char kNotValidPe[] = "This file is not a valid PE";
const char kNoExportInformation[] = "No export information in this file";

InspectionState gInspection;
const char* gPathBeyondRecord = nullptr;

const char* InspectedPath() { return gPathBeyondRecord != nullptr ? gPathBeyondRecord : gInspection.FilePath; }

void PutFilePath(const char* path, size_t length) {
  if (length > kFilePathSize - 1) length = kFilePathSize - 1;
  std::memcpy(gInspection.FilePath, path, length);
  gInspection.FilePath[length] = '\0';
}

namespace {

View CurrentView() {
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  return view;
}

}  // namespace

void CheckSignatures() {
  const View view = CurrentView();
  uint16_t magic = 0;
  if (!ReadU16(view, pe::kDosMagicOffset, &magic) || magic != pe::kDosMagic) {
    gInspection.IsValidPe = 0;
    return;
  }
  uint32_t lfanew = 0;
  uint32_t signature = 0;
  gInspection.IsValidPe = ReadU32(view, pe::kDosLfanewOffset, &lfanew) &&
                                  ReadU32(view, lfanew, &signature) && signature == pe::kNtSignature
                              ? 1
                              : 0;
}

namespace {

// The listing as the guarded stretch runs it. A C++ exception cannot unwind
// through the guard's frame (on i686 it is an assembly routine the unwinder
// knows nothing of), so one from the listing or the sink is caught here and
// raised again once the guard is gone.
struct GuardedListing {
  const OutputSink* sink;
  ExportVisitor* table;
  ListingStorage* storage;
  bool textWithEcView;
  std::exception_ptr thrown;
};

void RunListing(void* context) {
  auto* listing = static_cast<GuardedListing*>(context);
  try {
    uint32_t lfanew = 0;
    ReadU32(CurrentView(), pe::kDosLfanewOffset, &lfanew);  // the check has read it already
    ListExports(*listing->sink, listing->table, lfanew, listing->storage, listing->textWithEcView);
  } catch (...) {
    listing->thrown = std::current_exception();
  }
}

}  // namespace

void ExamineView(const OutputSink& sink, ExportVisitor* table, bool textWithEcView) {
  GuardedSignatureCheck();
  if (gInspection.IsValidPe != 1) {
    sink.ShowFailure(sink.dialog, kNotValidPe);
    return;
  }
  ListingStorage storage;
  GuardedListing listing{&sink, table, &storage, textWithEcView, nullptr};
  // From here on a read that faults means the file's contents can no longer
  // be had through the mapping: of the five messages, that is the true one.
  if (!GuardedViewReads(&RunListing, &listing)) {
    sink.ShowFailure(sink.dialog, kCannotMapView);
    return;
  }
  if (listing.thrown) std::rethrow_exception(listing.thrown);
}

void InspectFile(const OutputSink& sink, ObtainPathFn obtainPath) { InspectFileWith(sink, obtainPath, nullptr); }

InspectionEnd InspectFileWith(const OutputSink& sink, ObtainPathFn obtainPath, ExportVisitor* table,
                              ViewMappedFn viewMapped, bool textWithEcView) {
  if (gInspection.InProgress) return InspectionEnd::kDone;
  gInspection.InProgress = 1;
  InspectionState& s = gInspection;
  if (!obtainPath()) {
    s.InProgress = 0;
    return InspectionEnd::kDone;
  }
  // The failure is shown before anything is released, so that whoever shows
  // it can still ask the system why the call failed.
  if (!OpenForReading(InspectedPath(), &s.FileHandle)) {
    sink.ShowFailure(sink.dialog, kCannotOpenForReading);
    s.InProgress = 0;
    return InspectionEnd::kDone;
  }
  if (!CreateReadOnlyMapping(s.FileHandle, &s.MappingHandle)) {
    sink.ShowFailure(sink.dialog, kCannotCreateMapping);
    CloseHandleOf(s.FileHandle);
    s.InProgress = 0;
    return InspectionEnd::kDone;
  }
  View view;
  if (!MapWholeView(s.FileHandle, s.MappingHandle, &view)) {
    sink.ShowFailure(sink.dialog, kCannotMapView);
    CloseHandleOf(s.MappingHandle);
    CloseHandleOf(s.FileHandle);
    s.InProgress = 0;
    return InspectionEnd::kDone;
  }
  s.ViewBase = view.base;
  s.ViewSize = view.size;
  // A name as long as a huge file needs as much memory again for its line;
  // where that cannot be had, the listing ends there and everything is
  // released as on any other path, instead of the program ending.
  InspectionEnd end = InspectionEnd::kDone;
  try {
    if (viewMapped != nullptr) viewMapped();
    ExamineView(sink, table, textWithEcView);
  } catch (const std::bad_alloc&) {
    end = InspectionEnd::kOutOfMemory;
  } catch (const std::length_error&) {  // more rows than a vector may hold
    end = InspectionEnd::kOutOfMemory;
  }
  UnmapView(view);
  CloseHandleOf(s.MappingHandle);
  CloseHandleOf(s.FileHandle);
  s.InProgress = 0;
  return end;
}
