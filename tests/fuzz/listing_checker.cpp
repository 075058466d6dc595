/*
 * Checks a sequence of sink calls as a small state machine. Each call comes in through a static
 * callback that turns the opaque pointer back into the checker; Clear, Line or Failure then
 * compares it with the stage reached so far and moves on only when it fits. Texts that carry
 * numbers go through a backtracking matcher, and the numbers of the header block later bound the
 * rows. The first mismatch is kept and Finish reports it, so Finish belongs after the last call.
 */
#include "listing_checker.h"

#include <cstring>
#include <utility>

namespace fuzzing {

namespace {

// The listing's texts, written out here rather than taken from the core, so
// that a change to the core's copy is a violation and not a new truth.
const char kHeaderBlock[] =
    "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n"
    "Name of the module: %s\r\n"
    "nBase: %lu\r\n"
    "NumberOfFunctions: %lu\r\n"
    "NumberOfNames: %lu\r\n"
    "AddressOfFunctions: %lX\r\n"
    "AddressOfNames: %lX\r\n"
    "AddressOfNameOrdinals: %lX\r\n";
const char kColumnHeader[] =
    "RVA\tOrd.\tName\r\n"
    "----------------------------------------------";
const char kRow[] = "%lX\t%u\t%s";

const char* const kMessages[] = {
    "Cannot open the file for reading",
    "Cannot open the file for memory mapping",
    "Cannot map the file into memory",
    "This file is not a valid PE",
    "No export information in this file",
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// A number at text[*at]: the longest run of digits, which the formats always
// follow with a character that is not a digit.
bool MatchNumber(bool hex, const char* text, size_t length, size_t* at, uint32_t* value) {
  size_t start = *at;
  uint64_t v = 0;
  size_t i = start;
  while (i < length && (hex ? IsHexDigit(text[i]) : IsDecimalDigit(text[i]))) {
    char c = text[i];
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    // Testing after each digit keeps v within 32 bits before the next step, so the 64-bit product
    // cannot overflow however long the run is.
    if (v > 0xFFFFFFFFu) return false;
    ++i;
  }
  size_t digits = i - start;
  // "0" passes, while "01" and an empty run do not. On failure *at and *value stay untouched.
  if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
  *at = i;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Walks format and text together and calls itself for each possible end of a %s that is not last.
// After a false return `numbers` may hold leftovers, which the callers cut off.
bool MatchFrom(const char* format, const char* text, size_t length, size_t at,
               std::vector<uint32_t>* numbers) {
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      if (at >= length || text[at] != *f) return false;
      ++at;
      continue;
    }
    ++f;
    // The l is optional, so %lu and %u read alike; a conversion that is neither s nor X is read as
    // decimal.
    if (*f == 'l') ++f;
    if (*f == 's') {
      if (f[1] == '\0') return true;  // a trailing %s takes the rest
      // Any split may be the right one, since a name can hold the very
      // characters that follow it in the format.
      size_t mark = numbers->size();
      // The shortest split comes first, and `end` may equal `length`, so a %s can be empty or take
      // the whole rest.
      for (size_t end = at; end <= length; ++end) {
        if (MatchFrom(f + 1, text, length, end, numbers)) return true;
        // A failed split may have pushed numbers: a module name "evil\r\nnBase:
        // 7\r\nNumberOfFunctions: 1" first yields 7 and 1. Left in place, they would shift the
        // real header fields.
        numbers->resize(mark);
      }
      return false;
    }
    uint32_t value = 0;
    if (!MatchNumber(*f == 'X', text, length, &at, &value)) return false;
    numbers->push_back(value);
  }
  return at == length;
}

}  // namespace

bool MatchesFormat(const char* format, const char* text, size_t length,
                   std::vector<uint32_t>* numbers) {
  size_t mark = numbers->size();
  // A trailing %s accepts the rest without looking at it, so NUL is ruled out here for the whole
  // text.
  if (std::memchr(text, '\0', length) != nullptr) return false;
  if (MatchFrom(format, text, length, 0, numbers)) return true;
  numbers->resize(mark);
  return false;
}

ListingChecker::ListingChecker(std::string path) : path_(std::move(path)) {}

// The sink holds a raw pointer to this object, so its calls never reach a copy of the checker.
OutputSink ListingChecker::Sink() { return OutputSink{this, &OnClear, &OnLine, &OnFailure}; }

void ListingChecker::OnClear(void* self) { static_cast<ListingChecker*>(self)->Clear(); }
void ListingChecker::OnLine(void* self, const char* text, size_t length) {
  static_cast<ListingChecker*>(self)->Line(text, length);
}
void ListingChecker::OnFailure(void* self, const char* message) {
  static_cast<ListingChecker*>(self)->Failure(message);
}

void ListingChecker::Violation(const std::string& what) {
  // A rejected call leaves the stage as it was, so later calls may fail as a consequence; the
  // first text names the cause.
  if (violation_.empty()) violation_ = what;
}

void ListingChecker::Clear() {
  if (stage_ == Stage::kFailed) return Violation("Clear after the failure \"" + failure_ + "\"");
  if (stage_ != Stage::kNothing) return Violation("a second Clear inside the listing");
  stage_ = Stage::kCleared;
}

void ListingChecker::Failure(const char* message) {
  if (message == nullptr) return Violation("ShowFailure without a message");
  if (stage_ == Stage::kFailed) {
    return Violation("a second failure \"" + std::string(message) + "\" after \"" + failure_ + "\"");
  }
  if (stage_ != Stage::kNothing) return Violation("failure \"" + std::string(message) + "\" inside a listing");
  bool known = false;
  for (const char* m : kMessages) known = known || std::strcmp(m, message) == 0;
  // The stage stays kNothing here, so failed() remains false for an unknown message.
  if (!known) return Violation("unknown failure message \"" + std::string(message) + "\"");
  stage_ = Stage::kFailed;
  failure_ = message;
}

void ListingChecker::Line(const char* text, size_t length) {
  if (text == nullptr) return Violation("AppendLine without a text");
  // The pane takes NUL-terminated text, so the length must end where the text does.
  if (text[length] != '\0' || std::memchr(text, '\0', length) != nullptr) {
    return Violation("AppendLine whose length is not that of its NUL-terminated text");
  }
  std::vector<uint32_t> numbers;
  switch (stage_) {
    case Stage::kNothing:
      return Violation("AppendLine before Clear");
    case Stage::kFailed:
      return Violation("AppendLine after the failure \"" + failure_ + "\"");
    case Stage::kCleared:
      if (std::string(text, length) != path_) return Violation("first line is not the path");
      stage_ = Stage::kPath;
      return;
    case Stage::kPath:
      if (!MatchesFormat(kHeaderBlock, text, length, &numbers)) {
        return Violation("header block does not match its format");
      }
      // Row is reached only through this stage, so header_[0] exists by then.
      header_ = numbers;
      stage_ = Stage::kHeader;
      return;
    case Stage::kHeader:
      if (std::string(text, length) != kColumnHeader) return Violation("column header is wrong");
      stage_ = Stage::kColumns;
      return;
    case Stage::kColumns:
      return Row(text, length);
  }
}

void ListingChecker::Row(const char* text, size_t length) {
  std::vector<uint32_t> numbers;
  if (!MatchesFormat(kRow, text, length, &numbers)) {
    return Violation("row " + std::to_string(rows_) + " does not match \"%lX\\t%u\\t%s\"");
  }
  // Counted before the comparison: with NumberOfNames 2, the third row makes 3 > 2. Messages
  // number rows from 0, hence the rows_ - 1 below.
  ++rows_;
  // Rows follow the name array, one per name, and each ordinal is a 16-bit
  // index plus nBase.
  if (rows_ > numberOfNames()) return Violation("more rows than NumberOfNames");
  // The subtraction wraps in 32 bits, so ordinal 65534 with nBase 4294967295 gives index 65535,
  // which is still allowed.
  uint32_t index = numbers[1] - header_[0];
  if (index > 0xFFFF) return Violation("row " + std::to_string(rows_ - 1) + ": ordinal is not nBase + a 16-bit index");
}

std::string ListingChecker::Finish() {
  if (!violation_.empty()) return violation_;
  switch (stage_) {
    case Stage::kNothing:
      return "neither a failure nor a listing";
    case Stage::kFailed:
    // The row count is not compared here: a header stating 2 names with no rows after it is
    // accepted. rows() and numberOfNames() let a caller compare them.
    case Stage::kColumns:
      return std::string();
    case Stage::kCleared:
    case Stage::kPath:
    case Stage::kHeader:
      return "listing ended before its column header";
  }
  return "unreachable";
}

}  // namespace fuzzing
