// For tests of a file that is cut short while it is listed: a sink that
// records like RecordingSink and has the file cut at a chosen point of the
// listing, and the cuts the tests make with what the pane then holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output_sink.h"
#include "pe_builder.h"
#include "recording_sink.h"

namespace testing_pe {

// Where the file is cut: at Clear (line 0) or right after AppendLine number
// `line` (1 is the path, 2 the header block, 3 the column header, then the
// rows), to `size` bytes.
struct Cut {
  int line;
  uint64_t size;
};

struct CuttingSink {
  Recording recording;
  std::string path;
  Cut cut{0, 0};
  // Cuts `path` to `size` bytes; false when it could not.
  bool (*cutFile)(const std::string& path, uint64_t size) = nullptr;
  int lines = 0;
  bool cutDone = false;  // the listing reached the cut and the file was cut

  OutputSink Sink();
};

// Inspects `path` through InspectFile with a CuttingSink that has `cutFile`
// cut it at `cut`, and returns the sink as it ended.
CuttingSink InspectWithCut(const std::string& path, Cut cut, bool (*cutFile)(const std::string& path, uint64_t size));

// The cuts the tests make in one image of 3,000 exports, listed as `path`:
// at Clear and after the header block to nothing, and inside the names at a
// boundary of pages of `pageSize` bytes, which the platforms drop whole. Each
// comes with the pane the sink holds when the failure is shown.
struct CutCase {
  const char* what;
  Cut cut;
  std::string pane;
};
struct CutPlan {
  Image image;
  std::vector<CutCase> cases;  // the cut inside the names last
  size_t keptRows;             // rows listed before the cut inside the names
};
CutPlan PlanCuts(const std::string& path, uint64_t pageSize);

// What is wrong with how the inspection that `sink` saw ended, for the cut
// of `expected`: empty when the file was cut, the one failure shown was
// "Cannot map the file into memory", the pane (cleared once) held
// `expected.pane`, and the inspection is over.
std::string WrongOutcome(const CutCase& expected, const CuttingSink& sink);

// For a mismatch of two long panes: their sizes, where they part, and the
// text around it.
std::string PaneDifference(const std::string& expected, const std::string& got);

}  // namespace testing_pe
