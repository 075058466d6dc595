#include "json_text.h"

namespace json_text {

bool IsValidUtf8(const char* bytes, size_t length) {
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

size_t FormatDecimal(char* out, uint64_t value) {
  char reversed[20];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

bool AppendString(std::string* out, const char* bytes, size_t length) {
  return EncodeString(bytes, length, [out](const char* b, size_t n) { out->append(b, n); });
}

void AppendNumber(std::string* out, uint64_t value) {
  char digits[20];
  out->append(digits, FormatDecimal(digits, value));
}

}  // namespace json_text
