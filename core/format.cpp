#include "format.h"

void AppendDecimal(std::string* out, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
}

void AppendHex(std::string* out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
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
        if (a.kind == FormatArg::kNumber) AppendDecimal(out, a.number);
        break;
      case 'X':
        if (a.kind == FormatArg::kNumber) AppendHex(out, a.number);
        break;
      default:
        break;
    }
  }
}
