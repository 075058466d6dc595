#include "format.h"

#include <cstring>

namespace {

// Decimal digits: their count from the highest set bit (and one comparison),
// then two per division.
char* PutDecimal(char* out, uint32_t value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static const uint32_t kPowers[] = {0,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};
  // bits x log10(2), in 12-bit fixed point: the digits of 2^(bits - 1), one
  // fewer than 2^bits - 1 has at most.
  uint32_t log = static_cast<uint32_t>(32 - __builtin_clz(value | 1)) * 1233 >> 12;
  size_t count = log + 1 - (value < kPowers[log] ? 1 : 0);
  char* end = out + count;
  char* p = end;
  while (value >= 100) {
    const char* pair = kPairs + (value % 100) * 2;
    value /= 100;
    p -= 2;
    std::memcpy(p, pair, 2);
  }
  if (value >= 10) {
    std::memcpy(p - 2, kPairs + value * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// The same digits for the general formatter, so that both give one text.
void AppendNumber(std::string* out, uint32_t value, char* (*put)(char*, uint32_t)) {
  char digits[10];
  out->append(digits, static_cast<size_t>(put(digits, value) - digits));
}

}  // namespace

size_t FormatRow(char* out, uint32_t functionRva, uint32_t ordinal, const char* name,
                 size_t length) {
  char* q = format_detail::PutHex(out, functionRva);
  *q++ = '\t';
  q = PutDecimal(q, ordinal);
  *q++ = '\t';
  std::memcpy(q, name, length);
  q += length;
  *q = '\0';
  return static_cast<size_t>(q - out);
}

void RunningDecimal::Fresh(uint32_t value) {
  length_ = static_cast<size_t>(PutDecimal(text_, value) - text_);
}

void FormatText(std::string* out, const char* format, std::initializer_list<FormatArg> args) {
  out->clear();
  const FormatArg* arg = args.begin();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out->push_back(*p);
      continue;
    }
    ++p;
    if (*p == 'l') ++p;  // 'l' means 32 bits, as every int is here
    char conversion = *p;
    if (conversion == '\0') break;
    if (conversion == '%') {
      out->push_back('%');
      continue;
    }
    if (arg == args.end()) continue;
    const FormatArg& a = *arg++;
    switch (conversion) {
      case 's':
        if (a.kind == FormatArg::kText) out->append(a.text, a.length);
        break;
      case 'u':
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &PutDecimal);
        break;
      case 'X':
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &format_detail::PutHex);
        break;
      default:
        break;
    }
  }
}
