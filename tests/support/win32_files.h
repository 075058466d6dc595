// Files for Windows tests: writing a fixture, and asking whether anybody
// still holds one open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates or replaces `path` with `bytes`; returns the path. False results
// show in the test through the file's later use.
std::string WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// True when `path` opens for writing with no sharing at all, which succeeds
// only once every handle to it is closed.
bool OpenableForExclusiveWriting(const std::string& path);

// A copy of `bytes` in pages of its own whose pages from `firstLost` on
// cannot be read, as the view of a file that lost its end while mapped.
// Released at the end of its scope.
class UnreadableTail {
 public:
  UnreadableTail(const std::vector<uint8_t>& bytes, size_t firstLost);
  ~UnreadableTail();
  UnreadableTail(const UnreadableTail&) = delete;
  UnreadableTail& operator=(const UnreadableTail&) = delete;
  const uint8_t* base() const { return base_; }
  size_t size() const { return size_; }  // of `bytes`

 private:
  uint8_t* base_;
  size_t size_;
};
