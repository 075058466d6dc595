// Fuzz target: the walk of the whole export table as list-exports' JSON, CSV
// and --diff record it, on arbitrary bytes, beside the pane's text of the
// same bytes. Besides the sanitizers, every input must give what the
// structured formats promise, whatever the pane's own limits:
// - the same failure message both ways;
// - every text row (name, RVA, ordinal) as a name of the recorded export at
//   that ordinal and RVA: a table never holds fewer names than the text;
// - at least as many names in the JSON line as the text has rows, whichever
//   budget stopped either;
// - "listed" only for a table whose every row of NumberOfNames was read, and
//   "partial" whenever fewer were;
// - exports in strictly increasing place in the function array;
// - a JSON line that is valid UTF-8, ends with its result, holds every
//   export, and whose strings give back the pane's form of each name, and
//   the exact bytes in the companion field when they are not UTF-8;
// - CSV and TSV that are valid UTF-8, a row per name and per export without
//   one, each row with every column (RFC 4180 as a reader splits it; TSV a
//   line of tab-separated fields with no CR).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "csv_listing.h"
#include "export_table.h"
#include "inspection.h"
#include "json_listing.h"
#include "json_text.h"
#include "record_output.h"
#include "table_result.h"
#include "utf8_repair.h"

// The oracle's own loops go over every byte of the text and the JSON; they
// are not the code under test, so they give the fuzzer no coverage to follow
// (their comparisons would cost most of each execution).
#if defined(__clang__)
#define ORACLE __attribute__((no_sanitize("coverage")))
#else
#define ORACLE
#endif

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

ORACLE void OnLine(void* context, const char* text, size_t length) {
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

// The bytes of one JSON string starting at `p` (just after its quote); `ok`
// false on anything malformed.
ORACLE std::string Unescape(const char*& p, const char* end, bool* ok) {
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
        if (code < 0x20) {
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

ORACLE bool ValidUtf8(const std::string& s) {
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

// What the pane is handed for the bytes: each byte that is not part of
// valid UTF-8 as U+FFFD.
ORACLE std::string PaneForm(const char* bytes, size_t length) {
  Utf8Carry carry;
  std::string out(length * 3, '\0');
  out.resize(RepairUtf8(&carry, bytes, length, true, &out[0]));
  return out;
}

ORACLE void CheckString(const char* bytes, size_t length, size_t size) {
  std::string out;
  bool valid = json_text::AppendString(&out, bytes, length);
  if (!ValidUtf8(out)) Fail("a JSON string is not valid UTF-8", size);
  bool ok = true;
  const char* p = out.data() + 1;
  std::string back = Unescape(p, out.data() + out.size(), &ok);
  if (!ok || p != out.data() + out.size() || back != PaneForm(bytes, length)) {
    Fail("a JSON string does not give back the pane's form of its bytes", size);
  }
  if (valid != (back == std::string(bytes, length))) Fail("a string's validity is misjudged", size);
}

std::string gJson;

bool CollectJson(const char* bytes, size_t length) {
  gJson.append(bytes, length);
  return true;
}

ORACLE size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The strings of every "names" array of a JSON line; SIZE_MAX when one is
// malformed.
ORACLE size_t CountJsonNames(const std::string& json) {
  const std::string key = "\"names\":[";
  size_t count = 0;
  const char* end = json.data() + json.size();
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const char* p = json.data() + at + key.size();
    while (p < end && *p != ']') {
      if (*p != '"') return SIZE_MAX;
      bool ok = true;
      ++p;
      Unescape(p, end, &ok);
      if (!ok) return SIZE_MAX;
      ++count;
      if (p < end && *p == ',') ++p;
    }
  }
  return count;
}

// The CSV rows that start with `start`, read as RFC 4180 does: a quoted
// field (a name may hold CR LF and the very bytes of a row's start) is no
// row's start.
ORACLE size_t CountRows(const std::string& csv, const std::string& start) {
  size_t n = 0;
  bool quoted = false, rowStart = true;
  for (size_t i = 0; i < csv.size(); ++i) {
    if (rowStart && csv.compare(i, start.size(), start) == 0) ++n;
    rowStart = false;
    if (csv[i] == '"') {
      quoted = !quoted;  // a doubled quote inside a field toggles twice
    } else if (!quoted && csv[i] == '\n') {
      rowStart = true;
    }
  }
  return n;
}

// Whether every row of the CSV, split as RFC 4180 readers do, has `columns`
// fields: quoted fields end at a quote followed by a comma or CR LF, and a CR
// or LF outside quotes only ever ends a row.
ORACLE bool EveryRowHasItsColumns(const std::string& csv, size_t columns) {
  size_t fields = 1;
  size_t i = 0;
  while (i < csv.size()) {
    if (csv[i] == '"') {
      for (++i;; ++i) {
        if (i >= csv.size()) return false;
        if (csv[i] != '"') continue;
        if (i + 1 < csv.size() && csv[i + 1] == '"') {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    }
    while (i < csv.size() && csv[i] != ',' && csv[i] != '\r' && csv[i] != '\n' && csv[i] != '"') ++i;
    if (i == csv.size()) return false;  // the last row lacks its CR LF
    if (csv[i] == '"') return false;    // a quote inside an unquoted field
    if (csv[i] == ',') {
      ++fields;
      ++i;
      continue;
    }
    if (csv.compare(i, 2, "\r\n") != 0 || fields != columns) return false;
    fields = 1;
    i += 2;
  }
  return true;
}

// The TSV's lines, each with `columns` fields; false on a CR or a line without them.
ORACLE bool TsvLines(const std::string& tsv, size_t columns, size_t* lines) {
  *lines = 0;
  size_t tabs = 0;
  for (char c : tsv) {
    if (c == '\r') return false;
    if (c == '\t') ++tabs;
    if (c != '\n') continue;
    if (tabs + 1 != columns) return false;
    tabs = 0;
    ++*lines;
  }
  return tabs == 0 && (tsv.empty() || tsv.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PutFilePath(kPath, sizeof kPath - 1);
  gInspection.ViewBase = data;
  gInspection.ViewSize = size;

  Text text;
  ExamineView(OutputSink{&text, &OnClear, &OnLine, &OnFailure});

  auto noteFailure = [](void* context, const char* message) {
    *static_cast<const char**>(context) = message;
  };
  ExportTable table;
  TableRecorder recorder(&table);
  WitnessingVisitor watched(&recorder, &table.witness);
  ExamineView(OutputSink{&table.witness.failure, &OnClear, &OnLine, noteFailure}, &watched);
  table.result = Classify(table.witness);

  std::string failure = table.witness.failure ? table.witness.failure : "";
  if (failure != text.failure) Fail("the result differs from the text's", size);
  std::map<std::tuple<std::string, uint32_t, uint32_t>, int> named;
  uint64_t nameCount = 0;
  uint64_t lastIndex = 0;
  bool firstExport = true;
  for (const RecordedExport& e : table.exports) {
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const auto& name = table.names[e.firstName + i];
      ++named[{table.String(name.first, name.second), e.rva, e.ordinal}];
      CheckString(table.pool.data() + name.first, name.second, size);
    }
    nameCount += e.nameCount;
    if (e.forwarded) CheckString(table.pool.data() + e.forwarderAt, e.forwarderLength, size);
    uint64_t index = uint64_t{e.ordinal} - table.directory.base;  // 32-bit ordinals wrap with Base
    index &= 0xFFFFFFFFu;
    if (!firstExport && index <= lastIndex) Fail("exports out of order", size);
    firstExport = false;
    lastIndex = index;
  }
  if (table.haveDirectory) CheckString(table.pool.data() + table.moduleAt, table.moduleLength, size);
  for (const auto& [row, count] : text.rows) {
    auto found = named.find(row);
    if (found == named.end() || found->second < count) Fail("a text row is missing from the table", size);
  }
  const ListResult result = table.result.result;
  if (result == ListResult::kListed && nameCount != table.directory.numberOfNames) {
    Fail("a table called whole lacks rows of its name array", size);
  }
  if (result != ListResult::kPartial && table.haveDirectory && nameCount < table.directory.numberOfNames) {
    Fail("rows left out without the table saying it stopped", size);
  }
  if (text.rows.empty() == false && !table.haveDirectory) Fail("rows without a directory", size);

  // An ARM64X image's EC view: the same promises for its table, nothing of
  // a view its relocations could not make, and its text after the pane's.
  size_t ecExports = 0;
  ListResult ecResult = ListResult::kFailed;
  if (table.witness.ec.hybrid) {
    if (!table.ec) Fail("an EC view without its table", size);
    ecResult = ClassifyEc(table.witness).result;
    const ExportTable& ec = *table.ec;
    ecExports = ec.exports.size();
    if (table.ecFields.stop != EcViewStop::kNone && (ec.haveDirectory || ecResult != ListResult::kPartial)) {
      Fail("an EC view read from relocations that could not be followed", size);
    }
    uint64_t ecNames = 0;
    bool first = true;
    uint64_t last = 0;
    for (const RecordedExport& e : ec.exports) {
      ecNames += e.nameCount;
      for (uint32_t i = 0; i < e.nameCount; ++i) {
        const auto& name = ec.names[e.firstName + i];
        CheckString(ec.pool.data() + name.first, name.second, size);
      }
      uint64_t index = (uint64_t{e.ordinal} - ec.directory.base) & 0xFFFFFFFFu;
      if (!first && index <= last) Fail("EC exports out of order", size);
      first = false;
      last = index;
    }
    if (ecResult == ListResult::kListed && ecNames != ec.directory.numberOfNames) {
      Fail("an EC table called whole lacks rows of its name array", size);
    }
  } else if (table.ec) {
    Fail("an EC view recorded for an image without one", size);
  }
  {
    std::string pane, both;
    auto collect = [](void* context, const char* line, size_t length) {
      static_cast<std::string*>(context)->append(line, length).append("\r\n");
    };
    auto noFailure = [](void*, const char*) {};
    ExamineView(OutputSink{&pane, &OnClear, collect, noFailure});
    ExamineView(OutputSink{&both, &OnClear, collect, noFailure}, nullptr, true);
    if (both.compare(0, pane.size(), pane) != 0) Fail("the text with the EC view does not start with the pane's", size);
    if (!table.witness.ec.hybrid && both != pane) Fail("text of an EC view for an image without one", size);
  }

  gJson.clear();
  {
    RecordOutput out(&CollectJson);
    JsonListing json(&out);
    FileFacts facts;
    facts.sized = true;
    facts.size = size;
    json.Start(kPath, &facts);
    TableWitness witness;
    WitnessingVisitor watchedJson(&json, &witness);
    ExamineView(OutputSink{&witness.failure, &OnClear, &OnLine, noteFailure}, &watchedJson);
    TableResult jsonResult = Classify(witness);
    if (jsonResult.result != result || jsonResult.stopped != table.result.stopped) {
      Fail("the JSON's result differs from the table's", size);
    }
    EcResult ec;
    if (witness.ec.hybrid) ec = ClassifyEc(witness);
    if (witness.ec.hybrid != table.witness.ec.hybrid || (witness.ec.hybrid && ec.result != ecResult)) {
      Fail("the JSON's EC view differs from the table's", size);
    }
    json.Finish(jsonResult, witness.ec.hybrid ? &ec : nullptr);
    out.EndRecord();
  }
  if (table.witness.ec.hybrid && Count(gJson, ",\"ec_view\":{\"fixups\":") != 1) Fail("the JSON lacks its EC view", size);
  if (!ValidUtf8(gJson)) Fail("the JSON line is not valid UTF-8", size);
  if (gJson.find('\n') != gJson.size() - 1) Fail("the JSON is not one line", size);
  if (gJson.find(std::string("\"result\":\"") + ResultName(result) + "\"") == std::string::npos) {
    Fail("the JSON line does not end with the table's result", size);
  }
  if (Count(gJson, "{\"ordinal\":") != table.exports.size() + ecExports) {
    Fail("the JSON does not hold every export of both views", size);
  }
  uint64_t textRows = 0;
  for (const auto& [row, count] : text.rows) textRows += static_cast<uint64_t>(count);
  size_t jsonNames = CountJsonNames(gJson);
  if (jsonNames == SIZE_MAX) Fail("a names array of the JSON is malformed", size);
  if (jsonNames < textRows) Fail("the JSON holds fewer names than the text has rows", size);
  size_t needingBytes = 0;
  for (const ExportTable* t : {&table, table.ec.get()}) {
    if (t == nullptr) continue;
    for (const RecordedExport& e : t->exports) {
      bool any = false;
      for (uint32_t i = 0; i < e.nameCount && !any; ++i) {
        const auto& name = t->names[e.firstName + i];
        any = !json_text::IsValidUtf8(t->pool.data() + name.first, name.second);
      }
      needingBytes += any;
    }
  }
  if (Count(gJson, "],\"names_hex\":[") != needingBytes) Fail("names that are not UTF-8 lack their bytes", size);

  // The CSV, written in its second walk: a row per name and per export
  // without one, each with the table's result, or one row for no exports.
  EcResult ecExpected;
  if (table.witness.ec.hybrid) ecExpected = ClassifyEc(table.witness);
  gJson.clear();
  {
    RecordOutput out(&CollectJson);
    CsvListing csv(&out);
    FileFacts facts;
    facts.sized = true;
    facts.size = size;
    csv.Start(kPath, table.result, facts, table.witness.ec.hybrid ? &ecExpected : nullptr);
    TableWitness witness;
    WitnessingVisitor watchedCsv(&csv, &witness);
    ExamineView(OutputSink{&witness.failure, &OnClear, &OnLine, noteFailure}, &watchedCsv);
    EcResult ecActual;
    if (witness.ec.hybrid) ecActual = ClassifyEc(witness);
    csv.Finish(Classify(witness), witness.ec.hybrid ? &ecActual : nullptr);
    out.EndRecord();
  }
  size_t rows = 0;
  for (const RecordedExport& e : table.exports) rows += e.nameCount ? e.nameCount : 1;
  const size_t nativeRows = rows ? rows : 1;
  size_t ecRows = 0;  // an ARM64X image's EC view's rows (one for a view without any)
  if (table.ec) {
    for (const RecordedExport& e : table.ec->exports) ecRows += e.nameCount ? e.nameCount : 1;
    if (ecRows == 0) ecRows = 1;
  }
  // The EC view's rows carry its own result: counted with the native
  // view's when the two are the same word.
  if (table.ec && ecResult == result) rows = nativeRows + ecRows;
  const std::string start = std::string(kPath) + "," + ResultName(result) + ",";
  if (CountRows(gJson, start) != (rows ? rows : 1)) {
    Fail("the CSV does not hold a row per name with the table's result", size);
  }
  if (!ValidUtf8(gJson)) Fail("the CSV is not valid UTF-8", size);
  if (!EveryRowHasItsColumns(gJson, 26)) Fail("a CSV row without its 26 columns", size);
  const std::string csvOfTwoWalks = gJson;

  gJson.clear();
  {
    RecordOutput out(&CollectJson);
    CsvListing tsv(&out, Delimited::kTsv);
    FileFacts facts;
    facts.sized = true;
    facts.size = size;
    tsv.Start(kPath, table.result, facts, table.witness.ec.hybrid ? &ecExpected : nullptr);
    TableWitness witness;
    WitnessingVisitor watchedTsv(&tsv, &witness);
    ExamineView(OutputSink{&witness.failure, &OnClear, &OnLine, noteFailure}, &watchedTsv);
    EcResult ecActual;
    if (witness.ec.hybrid) ecActual = ClassifyEc(witness);
    tsv.Finish(Classify(witness), witness.ec.hybrid ? &ecActual : nullptr);
    out.EndRecord();
  }
  const std::string tsvOfTwoWalks = gJson;
  size_t lines = 0;
  if (!ValidUtf8(gJson)) Fail("the TSV is not valid UTF-8", size);
  if (!TsvLines(gJson, 13, &lines) || lines != nativeRows + ecRows) {
    Fail("the TSV does not hold a line of 13 fields per name of each view", size);
  }
  // A TSV field holds no tab or line end: the last one is the view's alone.
  if (Count(gJson, "\tec\n") != ecRows || Count(gJson, "\tnative\n") != (table.ec ? nativeRows : 0)) {
    Fail("the TSV's lines do not say their view", size);
  }

  // As the lister writes them: in one walk, the rows saying what the walk
  // tells before its first entry, walked again only where its end proves
  // that wrong. Into a file, where the record is held whole, the rows are
  // those written knowing the result.
  for (Delimited dialect : {Delimited::kCsv, Delimited::kTsv}) {
    gJson.clear();
    RecordOutput out(&CollectJson);
    CsvListing writer(&out, dialect);
    FileFacts facts;
    facts.sized = true;
    facts.size = size;
    writer.StartGuessing(kPath, &facts);
    TableWitness first;
    {
      WitnessingVisitor watchedFirst(&writer, &first);
      ExamineView(OutputSink{&first.failure, &OnClear, &OnLine, noteFailure}, &watchedFirst);
    }
    EcResult ecFirst;
    if (first.ec.hybrid) ecFirst = ClassifyEc(first);
    if (!writer.Finish(Classify(first), first.ec.hybrid ? &ecFirst : nullptr)) {
      if (out.Size() != 0) Fail("rows taken back for a second walk are still in the record", size);
      writer.Start(kPath, Classify(first), facts, first.ec.hybrid ? &ecFirst : nullptr);
      TableWitness second;
      WitnessingVisitor watchedSecond(&writer, &second);
      ExamineView(OutputSink{&second.failure, &OnClear, &OnLine, noteFailure}, &watchedSecond);
      EcResult ecSecond;
      if (second.ec.hybrid) ecSecond = ClassifyEc(second);
      writer.Finish(Classify(second), second.ec.hybrid ? &ecSecond : nullptr);
    } else if (first.ec.hybrid) {
      Fail("an ARM64X image's rows were kept from a walk that gave them no view", size);
    }
    out.EndRecord();
    if (gJson != (dialect == Delimited::kCsv ? csvOfTwoWalks : tsvOfTwoWalks)) {
      Fail(dialect == Delimited::kCsv ? "the CSV of one walk differs from that of two"
                                      : "the TSV of one walk differs from that of two",
           size);
    }
  }
  return 0;
}
