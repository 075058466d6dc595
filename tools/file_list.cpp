#include "file_list.h"

#include <cstdint>

#include "json_text.h"

using json_text::AppendUtf8;

namespace {

enum class Encoding { kBytes, kUtf16Le, kUtf16Be };

// A BOM says it; without one, two characters below U+0080 at the start say
// it: as names ended by NUL bytes those would be two names of one byte
// each, which no list of files starts with.
Encoding EncodingOf(const std::string& bytes, size_t* start) {
  *start = 0;
  if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0) {
    *start = 2;
    return bytes[0] == '\xFF' ? Encoding::kUtf16Le : Encoding::kUtf16Be;
  }
  if (bytes.size() < 4) return Encoding::kBytes;
  auto ascii = [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; };
  if (ascii(bytes[0]) && bytes[1] == '\0' && ascii(bytes[2]) && bytes[3] == '\0') return Encoding::kUtf16Le;
  if (bytes[0] == '\0' && ascii(bytes[1]) && bytes[2] == '\0' && ascii(bytes[3])) return Encoding::kUtf16Be;
  return Encoding::kBytes;
}

// UTF-16 from `at`, as UTF-8; false at the first line that holds a lone
// surrogate or a NUL, or ends in half a unit.
bool DecodeUtf16(const std::string& bytes, size_t at, bool bigEndian, std::string* text, size_t* badLine) {
  size_t line = 1;
  auto unit = [&](size_t i) {
    auto hi = static_cast<unsigned char>(bytes[i + (bigEndian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(bytes[i + (bigEndian ? 1 : 0)]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  for (; at + 1 < bytes.size(); at += 2) {
    uint32_t code = unit(at);
    if (code >= 0xD800 && code < 0xDC00 && at + 3 < bytes.size() && unit(at + 2) >= 0xDC00 &&
        unit(at + 2) < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
      at += 2;
    } else if ((code >= 0xD800 && code < 0xE000) || code == 0) {
      *badLine = line;
      return false;
    }
    if (code == '\n') ++line;
    AppendUtf8(text, code);
  }
  if (at != bytes.size()) {
    *badLine = line;
    return false;
  }
  return true;
}

void SplitAt(const std::string& text, size_t start, char separator, std::vector<std::string>* files) {
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (separator == '\n' && stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) files->push_back(text.substr(start, stop - start));
    start = end + 1;
  }
}

}  // namespace

bool ParseFileList(const std::string& bytes, std::vector<std::string>* files, std::string* error) {
  size_t start = 0;
  Encoding encoding = EncodingOf(bytes, &start);
  if (encoding != Encoding::kBytes) {
    std::string text;
    size_t badLine = 0;
    if (!DecodeUtf16(bytes, start, encoding == Encoding::kUtf16Be, &text, &badLine)) {
      *error = "line " + std::to_string(badLine) + " is not valid UTF-16";
      if (start == 0) *error += " (read as UTF-16 without a byte order mark: its first bytes are two letters each followed by a NUL)";
      return false;
    }
    SplitAt(text, 0, '\n', files);
    return true;
  }
  if (bytes.find('\0') != std::string::npos) {
    SplitAt(bytes, 0, '\0', files);
    return true;
  }
  SplitAt(bytes, bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0, '\n', files);
  return true;
}
