#include "format.h"

#include <cstring>

namespace {

// The same digits for the general formatter, so that both give one text.
void AppendNumber(std::string* out, uint32_t value, char* (*put)(char*, uint32_t)) {
  // Ten characters hold 4294967295, the longest result.
  char digits[10];
  out->append(digits, static_cast<size_t>(put(digits, value) - digits));
}

}  // namespace

size_t FormatRow(char* out, uint32_t functionRva, uint32_t ordinal, const char* name,
                 size_t length) {
  char* q = format_detail::PutHex(out, functionRva);
  *q++ = '\t';
  q = format_detail::PutDecimal(q, ordinal);
  *q++ = '\t';
  std::memcpy(q, name, length);
  q += length;
  *q = '\0';
  return static_cast<size_t>(q - out);
}

void RunningDecimal::Fresh(uint32_t value) {
  length_ = static_cast<size_t>(format_detail::PutDecimal(text_, value) - text_);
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
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &format_detail::PutDecimal);
        break;
      case 'X':
        if (a.kind == FormatArg::kNumber) AppendNumber(out, a.number, &format_detail::PutHex);
        break;
      default:
        break;
    }
  }
}
