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

// The first byte from `p` that is not plain: eight bytes at a time while
// none of them is a control byte, a quote, a backslash or past ASCII.
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
    // A byte of x is below 0x20, or one of the two is zero, or x has its high bit.
    uint64_t special = ((x - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | x) & kHighs;
    if (special != 0) break;
    p += 8;
  }
  while (p < end && kPlainBytes.plain[*p]) ++p;
  return p;
}

template <class Emit>
bool EncodeString(const char* bytes, size_t length, Emit&& emit) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + length;
  bool valid = true;
  emit("\"", 1);
  while (p < end) {
    const unsigned char* run = p;
    p = SkipPlain(p, end);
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

// Decimal digits of `value`; returns how many were written to `out` (room for 20).
size_t FormatDecimal(char* out, uint64_t value);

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
