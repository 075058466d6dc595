/*
 * Turns numbers and names into listing text by two routes that share the same digit writers. Each
 * writer works out its digit count first, fills backwards and returns the address past the last
 * digit, with no NUL, so calls can be chained. The row route trusts the caller's buffer size; the
 * general one grows a string.
 */
#include "format.h"

#include <cstring>

namespace {

// Hexadecimal digits: their count from the highest set bit,
// then one nibble each, written from the end.
char* PutHex(char* out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  // The `| 1` keeps zero away from __builtin_clz, which is undefined for it, and yields one digit.
  // 0x1A3 has 9 significant bits, so (9 + 3) / 4 gives 3 digits.
  int bits = 32 - __builtin_clz(value | 1);
  char* end = out + (bits + 3) / 4;
  char* p = end;
  do {
    *--p = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return end;
}

// Decimal digits, two per division.
char* PutDecimal(char* out, uint32_t value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  size_t count = 1;
  // At ten digits the count test stops the loop before `bound`, which has wrapped past 32 bits, is
  // compared.
  for (uint32_t bound = 10; count < 10 && value >= bound; bound *= 10) ++count;
  char* end = out + count;
  char* p = end;
  while (value >= 100) {
    const char* pair = kPairs + (value % 100) * 2;
    value /= 100;
    *--p = pair[1];
    *--p = pair[0];
  }
  if (value >= 10) {
    *--p = kPairs[value * 2 + 1];
    *--p = kPairs[value * 2];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return end;
}

// The same digits for the general formatter, so that both give one text.
void AppendNumber(std::string* out, uint32_t value, char* (*put)(char*, uint32_t)) {
  // Ten characters hold 4294967295, the longest result.
  char digits[10];
  out->append(digits, static_cast<size_t>(put(digits, value) - digits));
}

}  // namespace

size_t FormatRow(char* out, uint32_t functionRva, uint32_t ordinal, const char* name,
                 size_t length) {
  char* q = PutHex(out, functionRva);
  *q++ = '\t';
  q = PutDecimal(q, ordinal);
  *q++ = '\t';
  std::memcpy(q, name, length);
  q += length;
  *q = '\0';
  return static_cast<size_t>(q - out);
}

void FormatText(std::string* out, const char* format, std::initializer_list<FormatArg> args) {
  // Clearing first means no text argument may point into `out`.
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
    // A format ending in a lone % stops here, before the loop could step past the NUL.
    if (conversion == '\0') break;
    if (conversion == '%') {
      out->push_back('%');
      continue;
    }
    if (arg == args.end()) continue;
    // The argument is used up even if its kind or the conversion doesn't match.
    const FormatArg& a = *arg++;
    switch (conversion) {
      case 's':
        if (a.kind == FormatArg::kText) out->append(a.text, a.length);
        break;
      case 'u':
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &PutDecimal);
        break;
      case 'X':
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &PutHex);
        break;
      default:
        break;
    }
  }
}
