/*
 * Records what the core reports: the sink carries a Recording as its untyped `dialog` pointer, and
 * each callback casts it back and adds to it. ExamineBytes works through the global gInspection,
 * so runs must not overlap.
 */
#include "recording_sink.h"

#include <cstring>

#include "inspection.h"

namespace testing_pe {

namespace {

void RecordClear(void* dialog) {
  auto* r = static_cast<Recording*>(dialog);
  r->pane.clear();
  ++r->clears;
}

void RecordLine(void* dialog, const char* text, size_t length) {
  auto* r = static_cast<Recording*>(dialog);
  // The length decides, so `text` needs no terminator.
  r->pane.append(text, length);
  r->pane.append("\r\n");
}

void RecordFailure(void* dialog, const char* message) {
  static_cast<Recording*>(dialog)->failures.emplace_back(message);
}

std::string gSuppliedPath;

}  // namespace

void SetFilePath(const std::string& path) { PutFilePath(path.data(), path.size()); }

void SupplyPath(const std::string& path) { gSuppliedPath = path; }

bool ObtainSuppliedPath() {
  SetFilePath(gSuppliedPath);
  return true;
}

// The sink keeps only the pointer; `recording` must outlive it.
OutputSink RecordingSink(Recording* recording) {
  return OutputSink{recording, &RecordClear, &RecordLine, &RecordFailure};
}

Recording ExamineBytes(const std::vector<uint8_t>& bytes, const char* path, const std::string& paneBefore) {
  Recording r;
  r.pane = paneBefore;
  SetFilePath(path);
  // The view borrows the caller's bytes without copying them.
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  ExamineView(RecordingSink(&r));
  return r;
}

}  // namespace testing_pe
