// An OutputSink that records what the pane would show, for tests and fuzzers.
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

}  // namespace testing_pe
