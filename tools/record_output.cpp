#include "record_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = size_t{1} << 16;
// The most a record is held back for: tens of times the largest real table's
// JSON (65,535 names: 13 MiB). Past it, a forged table's text goes out in
// pieces of this size instead of taking memory without end.
constexpr size_t kMostCapacity = size_t{1} << 26;
// A record larger than this leaves its memory to the system once it is out.
constexpr size_t kKeptCapacity = size_t{1} << 24;

}  // namespace

RecordOutput::~RecordOutput() { std::free(data_); }

bool RecordOutput::Grow(size_t needed) {
  if (needed > (holdWhole_ || holdThis_ ? kMostCapacity : kFirstCapacity)) return false;
  size_t capacity = capacity_ ? capacity_ : kFirstCapacity;
  while (capacity < needed) capacity *= 2;
  // realloc rather than new[]: it may grow in place, and a failure is an
  // answer, not an exception in the middle of a walk.
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

void RecordOutput::Send(const char* bytes, size_t length) {
  if (length == 0) return;
  wroteAnything_ = true;
  lastByte_ = bytes[length - 1];
  if (failed_) return;
  errno = 0;
  if (!write_(bytes, length)) {
    failed_ = true;
    error_ = errno;
  }
}

char* RecordOutput::RoomBeyond(size_t length) {
  if (used_ + length >= used_ && Grow(used_ + length)) return data_ + used_;
  if (length > capacity_) return nullptr;
  // No room for the whole record: what it has goes out now, up to its last
  // whole part when what follows that still fits with the new bytes.
  size_t out = whole_ > 0 && used_ - whole_ + length <= capacity_ ? whole_ : used_;
  Send(data_, out);
  sent_ += out;
  if (used_ > out) std::memmove(data_, data_ + out, used_ - out);
  used_ -= out;
  whole_ = 0;
  if (used_ + length <= capacity_) return data_ + used_;
  Send(data_, used_);
  sent_ += used_;
  used_ = 0;
  return data_;
}

void RecordOutput::PutBeyondRoom(const char* bytes, size_t length) {
  if (char* at = RoomBeyond(length)) {
    std::memcpy(at, bytes, length);
    used_ += length;
    return;
  }
  // More than the buffer can ever hold: through it, a buffer's worth at a
  // time. The bytes may be the mapped file's: copied here, a page the file
  // lost faults in the copy, under the caller's guard, and never reaches
  // the system's write as a bad address. Without a buffer of its own (no
  // memory for one), a small one on the stack serves.
  // A first put this long gets the buffer a short one would have got, so
  // that its pieces are as large as any other record's.
  if (capacity_ == 0) Grow(kFirstCapacity);
  char spare[4096];
  char* buffer = capacity_ != 0 ? data_ : spare;
  const size_t room = capacity_ != 0 ? capacity_ : sizeof spare;
  if (capacity_ == 0) used_ = 0;
  while (length > 0) {
    if (used_ == room) {
      Send(buffer, used_);
      sent_ += used_;
      used_ = 0;
      whole_ = 0;
    }
    size_t n = length < room - used_ ? length : room - used_;
    std::memcpy(buffer + used_, bytes, n);
    used_ += n;
    bytes += n;
    length -= n;
  }
  if (capacity_ == 0) {
    Send(spare, used_);
    sent_ += used_;
    used_ = 0;
  }
}

void RecordOutput::Put(const char* text) { Put(text, std::strlen(text)); }

bool RecordOutput::Truncate(size_t size) {
  if (size < sent_) return false;
  if (size - sent_ < used_) used_ = size - sent_;
  if (whole_ > used_) whole_ = used_;
  return true;
}

void RecordOutput::EndRecord() {
  Send(data_, used_);
  used_ = 0;
  sent_ = 0;
  whole_ = 0;
  holdThis_ = false;
  if (capacity_ > kKeptCapacity) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}
