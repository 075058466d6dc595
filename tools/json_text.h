// JSON text as every engine reads it (I-JSON, RFC 7493): each string valid
// Unicode. Bytes that are not valid UTF-8 are written as the pane shows them,
// one U+FFFD each (the project's one rule, core/utf8_repair.h); the writer
// then puts the exact bytes as hexadecimal in a field of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "utf8_repair.h"

namespace json_text {

// Emits the string, quotes included, through `emit(const char*, size_t)`;
// returns false when some byte was not valid UTF-8.
// Bytes written as they are: printable ASCII but the quote and the backslash.
struct PlainByteTable {
  bool plain[256];
  constexpr PlainByteTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr PlainByteTable kPlainBytes{};

// The bytes of `x` (eight of the string, the first lowest) that are not
// plain, each as its high bit: a control byte, a quote, a backslash or a
// byte past ASCII. A borrow only runs upward from a byte that is one of
// them, so the lowest bit set is exactly the first such byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte scan reads eight bytes as a little-endian word");
inline uint64_t NotPlainBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
  return ((x - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | x) & kHighs;
}

// The first byte from `p` that is not plain, eight bytes at a time; the last
// few of a string of eight bytes or more are read as its last eight, shifted
// so that those before `p` leave the word (a borrow out of one of them would
// mark the plain byte after it), so only a short string goes byte by byte.
inline const unsigned char* SkipPlain(const unsigned char* begin, const unsigned char* p,
                                      const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t special = NotPlainBytes(x);
    if (special != 0) return p + __builtin_ctzll(special) / 8;
    p += 8;
  }
  if (p == end) return p;
  if (end - begin >= 8) {
    uint64_t x;
    std::memcpy(&x, end - 8, 8);
    // Little-endian: byte k of the eight at bits 8k. The bytes from p come
    // down to the bottom; the zeros shifted in above them are not looked at.
    unsigned left = static_cast<unsigned>(end - p);
    uint64_t special = NotPlainBytes(x >> (8 * (8 - left))) & ((uint64_t{1} << (8 * left)) - 1);
    return special != 0 ? p + __builtin_ctzll(special) / 8 : end;
  }
  while (p < end && kPlainBytes.plain[*p]) ++p;
  return p;
}

template <class Emit>
bool EncodeString(const char* bytes, size_t length, Emit&& emit) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* const begin = p;
  const unsigned char* end = p + length;
  bool valid = true;
  emit("\"", 1);
  while (p < end) {
    const unsigned char* run = p;
    p = SkipPlain(begin, p, end);
    if (p > run) emit(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': emit("\\\"", 2); break;
        case '\\': emit("\\\\", 2); break;
        case '\n': emit("\\n", 2); break;
        case '\r': emit("\\r", 2); break;
        case '\t': emit("\\t", 2); break;
        default: {
          char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          emit(escape, 6);
        }
      }
      ++p;
      continue;
    }
    size_t sequence = WellFormedUtf8Length(p, static_cast<size_t>(end - p));
    if (sequence == 0) {
      emit("\xEF\xBF\xBD", 3);  // U+FFFD
      valid = false;
      ++p;
    } else {
      emit(reinterpret_cast<const char*>(p), sequence);
      p += sequence;
    }
  }
  emit("\"", 1);
  return valid;
}

// The bytes as a JSON string of lowercase hexadecimal digits, two a byte.
template <class Emit>
void EncodeHex(const char* bytes, size_t length, Emit&& emit) {
  static const char kHex[] = "0123456789abcdef";
  char piece[128];
  size_t used = 0;
  emit("\"", 1);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    piece[used++] = kHex[c >> 4];
    piece[used++] = kHex[c & 0xF];
    if (used == sizeof piece) {
      emit(piece, used);
      used = 0;
    }
  }
  if (used) emit(piece, used);
  emit("\"", 1);
}

// True when every byte is part of valid UTF-8.
bool IsValidUtf8(const char* bytes, size_t length);

// Decimal digits of `value`; returns how many were written to `out` (room
// for 20). Inline: two of them go into every export's record.
inline size_t FormatDecimal(char* out, uint64_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr uint64_t kPowers[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                         10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                         100000000000ull, 1000000000000ull, 10000000000000ull,
                                         100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                         100000000000000000ull, 1000000000000000000ull,
                                         10000000000000000000ull};
  // log10(2) is about 1233 / 4096: the count of digits from the count of bits.
  unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(value | 1));
  unsigned guess = (bits * 1233u) >> 12;
  size_t length = guess + (value >= kPowers[guess]);
  if (length == 0) length = 1;
  char* at = out + length;
  // Two digits at a time from the end; 32-bit steps once the rest fits them.
  while (value > UINT32_MAX) {
    at -= 2;
    std::memcpy(at, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  uint32_t rest = static_cast<uint32_t>(value);
  while (rest >= 100) {
    at -= 2;
    std::memcpy(at, kPairs + 2 * (rest % 100), 2);
    rest /= 100;
  }
  if (rest >= 10) {
    std::memcpy(at - 2, kPairs + 2 * rest, 2);
  } else {
    at[-1] = static_cast<char>('0' + rest);
  }
  return length;
}

// The UTF-8 bytes of the code point `code` (at most 0x10FFFF, no surrogate).
void AppendUtf8(std::string* out, uint32_t code);

// The value of a hexadecimal digit of either case; -1 for anything else.
int HexDigit(char c);

// The bytes that hexadecimal digits (either case, two a byte) spell; false
// for anything else.
bool DecodeHex(const std::string& hex, std::string* bytes);

// A JSON string appended to `out`; false when some byte was not valid UTF-8.
bool AppendString(std::string* out, const char* bytes, size_t length);
void AppendNumber(std::string* out, uint64_t value);

}  // namespace json_text
