// For tests of a file that is cut short while it is listed: a sink that
// records like RecordingSink and has the file cut at a chosen point of the
// listing, and what a listing's pane holds up to any of its lines.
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

// The text each AppendLine of the listing of `bytes` adds, one per call,
// each with its CR LF; `path` is the file's path.
std::vector<std::string> ListingPieces(const std::vector<uint8_t>& bytes, const std::string& path);

// The rows of `image` (its names in name-array order) whose name, NUL
// included, lies wholly before `size` bytes: the rows a listing can still
// show when the file is cut to `size` at a page boundary past the arrays.
size_t RowsBeforeCut(const Image& image, uint64_t size);

// The pane after the first `count` AppendLine calls.
std::string FirstPieces(const std::vector<std::string>& pieces, size_t count);

// For a mismatch of two long panes: their sizes, where they part, and the
// text around it.
std::string PaneDifference(const std::string& expected, const std::string& got);

}  // namespace testing_pe
