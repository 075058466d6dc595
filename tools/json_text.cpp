/*
 * Checks and converts the bytes behind JSON strings and numbers: code points and hex digits become
 * bytes, bytes and integers become JSON text. No function keeps state between calls. The appending
 * ones leave what the string already holds, while DecodeHex clears its output first.
 */
#include "json_text.h"

#include <cstring>

namespace json_text {


bool IsValidUtf8(const char* bytes, size_t length) {
  // Unsigned, since where char is signed a byte such as 0xC3 would be negative and pass as ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  while (length > 0) {
    if (*p < 0x80) {
      ++p;
      --length;
      continue;
    }
    size_t n = WellFormedUtf8Length(p, length);
    if (n == 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On a bad digit, `bytes` keeps the pairs decoded before it.
bool DecodeHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool AppendString(std::string* out, const char* bytes, size_t length) {
  // An invalid byte does not stop the encoding, so `out` gets the closing quote even on false.
  return EncodeString(bytes, length, [out](const char* b, size_t n) { out->append(b, n); });
}

void AppendNumber(std::string* out, uint64_t value) {
  // UINT64_MAX has 20 digits; no terminator is needed, as the count is passed on.
  char digits[20];
  out->append(digits, FormatDecimal(digits, value));
}

}  // namespace json_text
