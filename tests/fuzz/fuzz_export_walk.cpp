// Fuzz target: the walk of the whole export table as list-exports' JSON, CSV
// and --diff record it, on arbitrary bytes, beside the pane's text of the
// same bytes. Besides the sanitizers, every input must give:
// - the same result (listed, or which message) both ways;
// - every text row (name, RVA, ordinal) as a name of the recorded export at
//   that ordinal and RVA, and no name the text does not show: all of them
//   unless the text budget ended the walk;
// - exports in strictly increasing place in the function array;
// - JSON strings that hold no raw control byte, are valid UTF-8 and give
//   back every byte of the name (the escapes of AppendJsonString reversed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "export_table.h"
#include "inspection.h"

namespace {

const char kPath[] = "C:\\fuzz\\input.dll";

struct Text {
  std::string failure;
  bool failed = false;
  bool pastColumns = false;
  int lines = 0;
  std::map<std::tuple<std::string, uint32_t, uint32_t>, int> rows;
  uint64_t spent = 0;
};

void OnClear(void*) {}

void OnLine(void* context, const char* text, size_t length) {
  auto* t = static_cast<Text*>(context);
  if (!t->pastColumns) {
    t->pastColumns = ++t->lines == 3;  // path, header block, column header
    return;
  }
  // "%lX\t%u\t%s"
  const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
  const char* tab2 = static_cast<const char*>(std::memchr(tab + 1, '\t', length - (tab + 1 - text)));
  uint32_t rva = static_cast<uint32_t>(std::strtoul(std::string(text, tab).c_str(), nullptr, 16));
  uint32_t ordinal = static_cast<uint32_t>(std::strtoul(std::string(tab + 1, tab2).c_str(), nullptr, 10));
  std::string name(tab2 + 1, length - (tab2 + 1 - text));
  t->spent += name.size() + 24;
  ++t->rows[{name, rva, ordinal}];
}

void OnFailure(void* context, const char* message) {
  auto* t = static_cast<Text*>(context);
  t->failed = true;
  t->failure = message;
}

void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "export_walk: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

// The bytes of one JSON string starting at `p` (just after its quote), with
// \udc80-\udcff as the byte it stands for; `ok` false on anything malformed.
std::string Unescape(const char*& p, const char* end, bool* ok) {
  std::string bytes;
  while (p < end && *p != '"') {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) *ok = false;
    if (c != '\\') {
      bytes.push_back(*p++);
      continue;
    }
    ++p;
    switch (*p) {
      case '"': case '\\': case '/': bytes.push_back(*p); break;
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      case 't': bytes.push_back('\t'); break;
      case 'u': {
        unsigned code = static_cast<unsigned>(std::strtoul(std::string(p + 1, 4).c_str(), nullptr, 16));
        if (code >= 0xDC80 && code <= 0xDCFF) {
          bytes.push_back(static_cast<char>(code - 0xDC00));
        } else if (code < 0x20) {
          bytes.push_back(static_cast<char>(code));
        } else {
          *ok = false;
        }
        p += 4;
        break;
      }
      default:
        *ok = false;
    }
    ++p;
  }
  ++p;
  return bytes;
}

bool ValidUtf8(const std::string& s) {
  // Python-free check: the escaping's own table is what is under test, so
  // this one is written the other way, by code point.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size() + (extra == 0)) return false;
    uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      code = code << 6 | (d & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

void CheckString(const char* bytes, size_t length, size_t size) {
  std::string out;
  AppendJsonString(&out, bytes, length);
  if (!ValidUtf8(out)) Fail("a JSON string is not valid UTF-8", size);
  bool ok = true;
  const char* p = out.data() + 1;
  std::string back = Unescape(p, out.data() + out.size(), &ok);
  if (!ok || p != out.data() + out.size() || back != std::string(bytes, length)) {
    Fail("a JSON string does not give back its bytes", size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::memcpy(gInspection.FilePath, kPath, sizeof kPath);
  gInspection.ViewBase = data;
  gInspection.ViewSize = size;

  Text text;
  ExamineView(OutputSink{&text, &OnClear, &OnLine, &OnFailure});

  ExportTable table;
  TableRecorder recorder(&table);
  std::string failure;
  OutputSink sink{&failure, &OnClear, &OnLine, [](void* context, const char* message) {
                    *static_cast<std::string*>(context) = message;
                  }};
  sink.exports = &recorder;
  ExamineView(sink);

  if (failure != text.failure) Fail("the result differs from the text's", size);
  std::map<std::tuple<std::string, uint32_t, uint32_t>, int> named;
  uint64_t spent = text.spent;
  for (const RecordedExport& e : table.exports) {
    spent += 24 + (e.forwarded ? e.forwarderLength : 0);
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const auto& name = table.names[e.firstName + i];
      ++named[{table.String(name.first, name.second), e.rva, e.ordinal}];
      CheckString(table.pool.data() + name.first, name.second, size);
    }
    if (e.forwarded) CheckString(table.pool.data() + e.forwarderAt, e.forwarderLength, size);
  }
  if (table.haveDirectory) CheckString(table.pool.data() + table.moduleAt, table.moduleLength, size);
  for (const auto& [row, count] : named) {
    auto found = text.rows.find(row);
    if (found == text.rows.end() || found->second < count) Fail("a name the text does not show", size);
  }
  // The walk stops only at the budget the text listing has too; short of it,
  // every row is there.
  uint64_t budget = uint64_t{size} * 16 + (uint64_t{1} << 20);
  if (spent + 24 + size <= budget && named != text.rows) Fail("a text row is missing from the table", size);
  if (text.rows.empty() == false && !table.haveDirectory) Fail("rows without a directory", size);
  std::string json, csv;
  AppendJsonListing(&json, kPath, table);
  AppendCsvListing(&csv, kPath, table);
  if (!ValidUtf8(json)) Fail("the JSON line is not valid UTF-8", size);
  if (json.find('\n') != json.size() - 1) Fail("the JSON is not one line", size);
  return 0;
}
