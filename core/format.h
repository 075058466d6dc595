// Text formatting with exactly the characters of the platform's wsprintfA for
// the four conversions the listing uses: %s, %u, %lu and %lX. Unlike
// wsprintfA it has no 1,024-character limit: the text grows to hold a long
// name instead of being cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

struct FormatArg {
  enum Kind { kNumber, kText } kind;
  uint32_t number;
  const char* text;
  size_t length;

  FormatArg(uint32_t value) : kind(kNumber), number(value), text(nullptr), length(0) {}  // NOLINT
  FormatArg(const char* value, size_t size) : kind(kText), number(0), text(value), length(size) {}
};

// Replaces `out` with `format` expanded. A conversion with no argument left,
// or of a kind the format does not expect, expands to nothing.
void FormatText(std::string* out, const char* format, std::initializer_list<FormatArg> args);

// The listing's row, "%lX\t%u\t%s" with the function's RVA, its ordinal and its
// name, written straight into `out` with a NUL after it: the same characters
// as FormatText gives, without its general work per row. `out` must have room
// for kRowRoom + `length` characters. Returns the length of the row.
constexpr size_t kRowRoom = 8 + 1 + 10 + 1 + 1;
size_t FormatRow(char* out, uint32_t functionRva, uint32_t ordinal, const char* name, size_t length);


// The decimal digits of a number that mostly follows the one before it by
// one, as the ordinals of a table whose names a linker numbered in their
// order: counted on by one instead of formatted anew.
class RunningDecimal {
 public:
  void Take(uint32_t value) {
    if (have_ && value == value_ + 1 && value_ != UINT32_MAX) {
      CountOn();
    } else {
      Fresh(value);
    }
    value_ = value;
    have_ = true;
  }
  // The digits, and past them up to 16 bytes of no meaning, to be copied in
  // one piece.
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  void CountOn() {
    size_t at = length_;
    while (at > 0 && text_[at - 1] == '9') text_[--at] = '0';
    if (at > 0) {
      ++text_[at - 1];
    } else {
      std::memmove(text_ + 1, text_, length_++);
      text_[0] = '1';
    }
  }
  void Fresh(uint32_t value);

  char text_[16] = {};
  size_t length_ = 0;
  uint32_t value_ = 0;
  bool have_ = false;
};

// FormatRow's row with the ordinal's digits taken from `ordinal` (after its
// Take): the same characters. `out` must have room for kRunningRowRoom +
// `length` characters.
constexpr size_t kRunningRowRoom = 8 + 1 + 16 + 1;

namespace format_detail {

// Hexadecimal digits: their count from the highest set bit, then two a
// byte from the end.
inline char* PutHex(char* out, uint32_t value) {
  static constexpr char kPairs[] =
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
      "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"
      "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
      "606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F"
      "808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F"
      "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
      "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
      "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
  int bits = 32 - __builtin_clz(value | 1);
  char* end = out + (bits + 3) / 4;
  char* p = end;
  while (value >= 0x100) {
    p -= 2;
    std::memcpy(p, kPairs + (value & 0xFF) * 2, 2);
    value >>= 8;
  }
  if (value >= 0x10) {
    std::memcpy(p - 2, kPairs + value * 2, 2);
  } else {
    p[-1] = kPairs[value * 2 + 1];
  }
  return end;
}

// Decimal digits: their count from the highest set bit (and one comparison),
// then four per division.
inline char* PutDecimal(char* out, uint32_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr uint32_t kPowers[] = {0,      10,      100,      1000,      10000,
                                         100000, 1000000, 10000000, 100000000, 1000000000};
  // bits x log10(2), in 12-bit fixed point: the digits of 2^(bits - 1), one
  // fewer than 2^bits - 1 has at most.
  uint32_t log = static_cast<uint32_t>(32 - __builtin_clz(value | 1)) * 1233 >> 12;
  char* end = out + log + (value >= kPowers[log] ? 1 : 0);
  char* p = end;
  // Four digits per division; below 43,699, x * 5243 >> 19 is x / 100.
  while (value >= 10000) {
    uint32_t low = value % 10000;
    value /= 10000;
    uint32_t high = low * 5243 >> 19;
    p -= 4;
    std::memcpy(p, kPairs + high * 2, 2);
    std::memcpy(p + 2, kPairs + (low - high * 100) * 2, 2);
  }
  if (value >= 100) {
    uint32_t high = value * 5243 >> 19;
    p -= 2;
    std::memcpy(p, kPairs + (value - high * 100) * 2, 2);
    value = high;
  }
  if (value >= 10) {
    std::memcpy(p - 2, kPairs + value * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

}  // namespace format_detail

inline size_t FormatRow(char* out, uint32_t functionRva, const RunningDecimal& ordinal, const char* name,
                        size_t length) {
  char* q = format_detail::PutHex(out, functionRva);
  *q++ = '\t';
  std::memcpy(q, ordinal.text(), 16);
  q += ordinal.length();
  *q++ = '\t';
  std::memcpy(q, name, length);
  q += length;
  *q = '\0';
  return static_cast<size_t>(q - out);
}
