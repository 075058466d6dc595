// The core as tests drive it: an OutputSink that records what the pane would
// show, and the path that InspectFile is handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output_sink.h"

namespace testing_pe {

struct Recording {
  std::string pane;                   // text after Clear / AppendLine
  std::vector<std::string> failures;  // every ShowFailure, in order
  int clears = 0;
};

OutputSink RecordingSink(Recording* recording);

// Runs the steps after mapping (signature check, listing) on `bytes` as the
// view, with `path` as the file's path. The pane starts as `paneBefore`.
Recording ExamineBytes(const std::vector<uint8_t>& bytes, const char* path = "C:\\test\\sample.dll",
                       const std::string& paneBefore = std::string());

// Puts `path` into gInspection.FilePath, cut to the record's 511 characters
// as the shell cuts what it is handed.
void SetFilePath(const std::string& path);

// An ObtainPathFn for InspectFile that hands over the path last given to
// SupplyPath, as a user's choice would.
void SupplyPath(const std::string& path);
bool ObtainSuppliedPath();

}  // namespace testing_pe
