/*
 * Turns the bytes of a list into file names, picking the format from the bytes alone. A UTF-16
 * mark is tested first, because UTF-16 text with ASCII characters is full of zero bytes and would
 * otherwise pass for a NUL-separated list. After that a NUL anywhere selects the NUL form, and the
 * rest is read as UTF-8 lines. Both line forms end in SplitLines, the UTF-16 one after its
 * conversion to UTF-8.
 */
#include "file_list.h"

#include <cstdint>

#include "json_text.h"

using json_text::AppendUtf8;

namespace {

// UTF-16 after its byte order mark, as UTF-8; false at the first line that
// holds a lone surrogate or ends in half a unit.
bool DecodeUtf16(const std::string& bytes, bool bigEndian, std::string* text, size_t* badLine) {
  size_t line = 1;
  auto unit = [&](size_t at) {
    auto hi = static_cast<unsigned char>(bytes[at + (bigEndian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(bytes[at + (bigEndian ? 1 : 0)]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  size_t at = 2;
  for (; at + 1 < bytes.size(); at += 2) {
    uint32_t code = unit(at);
    if (code >= 0xD800 && code < 0xDC00 && at + 3 < bytes.size() && unit(at + 2) >= 0xDC00 &&
        unit(at + 2) < 0xE000) {
      // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is
      // stepped over here, the first by the loop.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
      at += 2;
    } else if ((code >= 0xD800 && code < 0xE000) || code == 0) {
      *badLine = line;
      return false;
    }
    if (code == '\n') ++line;
    AppendUtf8(text, code);
  }
  // The loop takes whole units only, so an odd length leaves one byte over.
  if (at != bytes.size()) {
    *badLine = line;
    return false;
  }
  return true;
}

// Names on lines before a bad one are already in `files` when this returns false.
bool SplitLines(const std::string& text, size_t start, std::vector<std::string>* files, size_t* badLine) {
  size_t line = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (!json_text::IsValidUtf8(text.data() + start, stop - start)) {
      *badLine = line;
      return false;
    }
    // An empty line adds no name but still counts, so `badLine` matches what an editor shows.
    if (stop > start) files->push_back(text.substr(start, stop - start));
    start = end + 1;
    ++line;
  }
  return true;
}

}  // namespace

bool ParseFileList(const std::string& bytes, std::vector<std::string>* files, std::string* error) {
  size_t badLine = 0;
  bool le = bytes.compare(0, 2, "\xFF\xFE") == 0, be = bytes.compare(0, 2, "\xFE\xFF") == 0;
  if (le || be) {
    std::string text;
    if (!DecodeUtf16(bytes, be, &text, &badLine)) {
      *error = "line " + std::to_string(badLine) + " is not valid UTF-16";
      return false;
    }
    return SplitLines(text, 0, files, &badLine);  // valid by construction
  }
  if (bytes.find('\0') != std::string::npos) {
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      // Two NULs in a row give no empty name.
      if (end > start) files->push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    return true;
  }
  size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (!SplitLines(bytes, start, files, &badLine)) {
    *error = "line " + std::to_string(badLine) +
             " is not UTF-8 (save the list as UTF-8, or end each name with a NUL byte)";
    return false;
  }
  return true;
}
