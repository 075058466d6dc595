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

// Decimal digits two at a time from the highest: the number scaled to a
// 32-bit fraction below its highest pair (the multipliers round 2^32 over a
// power of 100 up, which gives the exact digits of every 32-bit number),
// each next pair the integer part of a hundred times the fraction.
constexpr char kDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* PutPair(char* out, uint64_t scaled) {
  std::memcpy(out, kDecimalPairs + (scaled >> 32) * 2, 2);
  return out + 2;
}

// The highest pair, or its one digit when `two` is false.
inline char* PutLead(char* out, uint64_t scaled, bool two) {
  if (two) return PutPair(out, scaled);
  *out = static_cast<char>('0' + (scaled >> 32));
  return out + 1;
}

inline uint64_t NextPair(uint64_t scaled) { return (scaled & 0xFFFFFFFFu) * 100; }

// Four digits, leading zeros included, of a number below 10,000.
inline char* PutFour(char* out, uint32_t value) {
  uint64_t scaled = uint64_t{value} * 42949673u;  // 2^32 / 100, rounded up
  out = PutPair(out, scaled);
  return PutPair(out, NextPair(scaled));
}

__attribute__((always_inline)) inline char* PutDecimal(char* out, uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    std::memcpy(out, kDecimalPairs + value * 2, 2);
    return out + 2;
  }
  if (value < 10000) {
    uint64_t scaled = uint64_t{value} * 42949673u;  // 2^32 / 10^2, rounded up
    out = PutLead(out, scaled, value >= 1000);
    return PutPair(out, NextPair(scaled));
  }
  if (value < 1000000) {
    uint64_t scaled = uint64_t{value} * 429497u;  // 2^32 / 10^4, rounded up
    out = PutLead(out, scaled, value >= 100000);
    scaled = NextPair(scaled);
    out = PutPair(out, scaled);
    return PutPair(out, NextPair(scaled));
  }
  if (value < 100000000) {
    uint64_t scaled = uint64_t{value} * 281474977u >> 16;  // 2^48 / 10^6, rounded up
    out = PutLead(out, scaled, value >= 10000000);
    for (int pair = 0; pair < 3; ++pair) {
      scaled = NextPair(scaled);
      out = PutPair(out, scaled);
    }
    return out;
  }
  // Nine or ten digits: the highest one or two, then eight in two fours.
  uint32_t high = value / 100000000, low = value - high * 100000000;
  out = PutLead(out, uint64_t{high} << 32, high >= 10);
  uint32_t upper = low / 10000;
  out = PutFour(out, upper);
  return PutFour(out, low - upper * 10000);
}

}  // namespace format_detail

// FormatRow's row with the ordinal's digits taken from `ordinal` (after its
// Take): the same characters. `out` must have room for kRunningRowRoom +
// `length` characters.
constexpr size_t kRunningRowRoom = 8 + 1 + 16 + 1;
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
