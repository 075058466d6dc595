#include "inspection.h"

#include <new>

#include "pe_layout.h"
#include "platform.h"

const char kCannotOpenForReading[] = "Cannot open the file for reading";
const char kCannotCreateMapping[] = "Cannot open the file for memory mapping";
const char kCannotMapView[] = "Cannot map the file into memory";
const char kNotValidPe[] = "This file is not a valid PE";
const char kNoExportInformation[] = "No export information in this file";

InspectionState gInspection;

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

void ExamineView(const OutputSink& sink) {
  GuardedSignatureCheck();
  if (gInspection.IsValidPe != 1) {
    sink.ShowFailure(sink.dialog, kNotValidPe);
    return;
  }
  uint32_t lfanew = 0;
  ReadU32(CurrentView(), pe::kDosLfanewOffset, &lfanew);  // the check has read it already
  ListExports(sink, lfanew);
}

void InspectFile(const OutputSink& sink, ObtainPathFn obtainPath) {
  if (gInspection.InProgress) return;
  gInspection.InProgress = 1;
  InspectionState& s = gInspection;
  if (!obtainPath()) {
    s.InProgress = 0;
    return;
  }
  if (!OpenForReading(s.FilePath, &s.FileHandle)) {
    sink.ShowFailure(sink.dialog, kCannotOpenForReading);
    s.InProgress = 0;
    return;
  }
  if (!CreateReadOnlyMapping(s.FileHandle, &s.MappingHandle)) {
    sink.ShowFailure(sink.dialog, kCannotCreateMapping);
    CloseHandleOf(s.FileHandle);
    s.InProgress = 0;
    return;
  }
  View view;
  if (!MapWholeView(s.FileHandle, s.MappingHandle, &view)) {
    sink.ShowFailure(sink.dialog, kCannotMapView);
    CloseHandleOf(s.MappingHandle);
    CloseHandleOf(s.FileHandle);
    s.InProgress = 0;
    return;
  }
  s.ViewBase = view.base;
  s.ViewSize = view.size;
  // A name as long as a huge file needs as much memory again for its line;
  // where that cannot be had, the listing ends there and everything is
  // released as on any other path, instead of the program ending.
  try {
    ExamineView(sink);
  } catch (const std::bad_alloc&) {
  }
  UnmapView(view);
  CloseHandleOf(s.MappingHandle);
  CloseHandleOf(s.FileHandle);
  s.InProgress = 0;
}
