// Output gathered a record at a time: one file's text block, one JSON line,
// one file's CSV rows, each ended by its own write.
//
// Into a file, each record reaches the system in one write, so that programs
// appending to one file (>>, O_APPEND, FILE_APPEND_DATA) never cut each
// other's records: the buffer grows to hold the record, up to 64 MiB; past
// that, or where memory for it cannot be had, what the record holds so far
// goes out and the rest follows in pieces (the bytes stay the same, only that
// record's one write is lost).
//
// Into a pipe or a device, a record goes out in pieces of 64 KiB: a pipe
// keeps only writes up to its atomic size (PIPE_BUF, 4,096 bytes on Linux)
// whole anyway, so holding a larger record back would cost its memory for
// nothing; a record that fits one piece is still one write.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

class RecordOutput {
 public:
  // Writes all `length` bytes; false when the output takes no more.
  using WriteFn = bool (*)(const char* bytes, size_t length);

  explicit RecordOutput(WriteFn write) : write_(write) {}

  // Whether records are held back whole (into a file) or go out in pieces.
  void HoldWholeRecords(bool whole) { holdWhole_ = whole; }
  // The record being written is held back whole, up to the most memory a
  // record is held for, even into a pipe: its writer may yet take it back
  // (Truncate) once it knows more. Until EndRecord.
  void HoldThisRecord() { holdThis_ = true; }
  ~RecordOutput();
  RecordOutput(const RecordOutput&) = delete;
  RecordOutput& operator=(const RecordOutput&) = delete;

  void Put(const char* bytes, size_t length) {
    // Most pieces are a few bytes into room there is: no call for them.
    if (length <= capacity_ - used_) {
      if (length != 0) std::memcpy(data_ + used_, bytes, length);
      used_ += length;
      return;
    }
    PutBeyondRoom(bytes, length);
  }
  // Room for up to `length` bytes written in place, then Advance to where the
  // writing ended; nullptr when the buffer cannot hold that many at once
  // (then Put them). Pieces go out here as they would for a Put.
  char* Room(size_t length) { return length <= capacity_ - used_ ? data_ + used_ : RoomBeyond(length); }
  void Advance(const char* end) { used_ = static_cast<size_t>(end - data_); }
  // A string literal, its length known when compiled.
  template <size_t N>
  void PutLiteral(const char (&text)[N]) {
    Put(text, N - 1);
  }
  void Put(const char* text);
  void Put(const std::string& text) { Put(text.data(), text.size()); }
  void Put(char c) { Put(&c, 1); }

  // Bytes of the record so far, and giving back the end of it (to a point
  // Size() gave), for a writer that ends a record early; false when those
  // bytes went out already.
  size_t Size() const { return sent_ + used_; }
  bool Truncate(size_t size);
  // The record is whole up to here: a piece that must go out before the
  // record ends stops here when it can, so that a writer ending the record
  // early can still give back what followed (a part a fault cut short).
  void MarkWhole() { whole_ = used_; }

  // The record goes out, in one write.
  void EndRecord();

  bool failed() const { return failed_; }
  int error() const { return error_; }  // errno of the write that failed
  bool wroteAnything() const { return wroteAnything_; }
  char lastByte() const { return lastByte_; }

 private:
  void PutBeyondRoom(const char* bytes, size_t length);
  char* RoomBeyond(size_t length);
  bool Grow(size_t needed);
  void Send(const char* bytes, size_t length);

  WriteFn write_;
  char* data_ = nullptr;
  size_t used_ = 0, capacity_ = 0;
  size_t sent_ = 0;  // of this record, gone out already for want of memory
  size_t whole_ = 0;  // bytes of the buffer up to the record's last whole part
  bool holdWhole_ = true;
  bool holdThis_ = false;
  bool failed_ = false;
  int error_ = 0;
  bool wroteAnything_ = false;
  char lastByte_ = '\n';
};
