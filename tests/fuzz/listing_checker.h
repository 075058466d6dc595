// An OutputSink that checks, call by call, that what the core writes is one
// of the two results the tool can show, and nothing in between:
//   (a) exactly one of the five failure messages, with no Clear or AppendLine;
//   (b) no failure: Clear, then the path, then the header block, then the
//       column header, then rows "%lX\t%u\t%s".
// The fuzz targets abort on the first violation; the checker's own tests feed
// it broken call sequences to show it notices them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_sink.h"

namespace fuzzing {

// Matches `text` against a format of the listing: literal characters, %s (any
// bytes but NUL), %u / %lu (decimal, no leading zeros, at most 2^32 - 1) and
// %lX (upper-case hexadecimal, no leading zeros, at most 8 digits). On a match
// the numbers are appended to `numbers` in order.
bool MatchesFormat(const char* format, const char* text, size_t length,
                   std::vector<uint32_t>* numbers);

class ListingChecker {
 public:
  explicit ListingChecker(std::string path);

  // The sink to hand to the core; valid while the checker lives.
  OutputSink Sink();

  // Call once the core has returned. Empty when the calls made a whole
  // result; otherwise the first thing that was wrong.
  std::string Finish();

  bool failed() const { return stage_ == Stage::kFailed; }
  bool listed() const { return stage_ == Stage::kColumns; }
  const std::string& failure() const { return failure_; }
  uint64_t rows() const { return rows_; }
  uint32_t numberOfNames() const { return header_.size() == 6 ? header_[2] : 0; }

 private:
  enum class Stage { kNothing, kFailed, kCleared, kPath, kHeader, kColumns };

  static void OnClear(void* self);
  static void OnLine(void* self, const char* text, size_t length);
  static void OnFailure(void* self, const char* message);

  void Clear();
  void Line(const char* text, size_t length);
  void Failure(const char* message);
  void Row(const char* text, size_t length);
  void Violation(const std::string& what);

  std::string path_;
  Stage stage_ = Stage::kNothing;
  std::string failure_;
  std::vector<uint32_t> header_;  // nBase, NumberOfFunctions, NumberOfNames, three RVAs
  uint64_t rows_ = 0;
  std::string violation_;
};

}  // namespace fuzzing
