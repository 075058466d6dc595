#include "csv_listing.h"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "export_kind.h"
#include "format.h"
#include "json_text.h"
#include "utf8_repair.h"

namespace {

const char kCsvHeader[] =
    "path,result,message,module,ordinal,rva,name,demangled,kind,forwarder,forwarder_module,forwarder_name,"
    "forwarder_ordinal,machine,magic,time_date_stamp,export_directory_rva,export_directory_size,size,sha256,path_hex,"
    "module_hex,name_hex,forwarder_hex,names_sorted,view\r\n";
const char kTsvHeader[] =
    "path\tresult\tordinal\trva\tname\tdemangled\tkind\tforwarder_module\tforwarder_name\tforwarder_ordinal\t"
    "module\tmessage\tview\n";

// The bytes that need more than a copy: past ASCII (checked for UTF-8), and
// the dialect's own specials; a table of each, as every byte of every name
// is asked.
struct SpecialBytes {
  bool csv[256] = {}, tsv[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0x80; c < 0x100; ++c) csv[c] = tsv[c] = true;
    csv[','] = csv['"'] = csv['\r'] = csv['\n'] = true;
    tsv['\t'] = tsv['\r'] = tsv['\n'] = true;
  }
};
constexpr SpecialBytes kSpecialBytes;

// The length of the bytes at the start that need only a copy. Eight bytes a
// step while all of them lie past the dialect's specials below 0x80 (CSV's
// ',' 0x2C and below, TSV's CR 0x0D and below) and under 0x80: most names.
size_t PlainLength(Delimited d, const char* bytes, size_t length) {
  const bool* special = d == Delimited::kCsv ? kSpecialBytes.csv : kSpecialBytes.tsv;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  // Added to a byte under 0x80, it sets the byte's high bit when the byte
  // is past the specials, and carries into no other byte.
  const uint64_t past = (d == Delimited::kCsv ? 0x80 - 0x2D : 0x80 - 0x0E) * kOnes;
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes a step: a byte past ASCII is negative as a signed byte;
  // the last step reads again the bytes before it that were seen (never one
  // past the name).
  if (length >= 16) {
    const bool csv = d == Delimited::kCsv;
    const __m128i a = _mm_set1_epi8(csv ? ',' : '\t'), b = _mm_set1_epi8(csv ? '"' : '\t');
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    auto specials = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hit, v)));
    };
    for (; length - i >= 16; i += 16) {
      if (unsigned m = specials(i)) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    if (i == length) return length;
    const unsigned m = specials(length - 16) >> (16 - (length - i));
    return m != 0 ? i + static_cast<size_t>(__builtin_ctz(m)) : length;
  }
#endif
  while (i + 8 <= length) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if ((v & kHigh) == 0 && ((v + past) & kHigh) == kHigh) {
      i += 8;
      continue;
    }
    for (const size_t end = i + 8; i < end; ++i) {
      if (special[p[i]]) return i;
    }
  }
  while (i < length && !special[p[i]]) ++i;
  return i;
}
// The field's text: the pane's form of the bytes (each byte that is not part
// of valid UTF-8 as U+FFFD), quoted as RFC 4180 wants, or for TSV with each
// tab, CR and LF as '?'.
// Returns false when some byte was not UTF-8.
bool AppendText(std::string* out, Delimited d, const char* bytes, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* const end = p + length;
  bool quote = false;
  if (d == Delimited::kCsv) {
    for (const unsigned char* q = p; q < end && !quote; ++q) {
      quote = *q == ',' || *q == '"' || *q == '\r' || *q == '\n';
    }
  }
  if (quote) out->push_back('"');
  bool valid = true;
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t sequence = WellFormedUtf8Length(p, static_cast<size_t>(end - p));
      if (sequence == 0) {
        out->append("\xEF\xBF\xBD");  // U+FFFD
        valid = false;
        ++p;
      } else {
        out->append(reinterpret_cast<const char*>(p), sequence);
        p += sequence;
      }
      continue;
    }
    if (d == Delimited::kCsv) {
      if (c == '"') out->push_back('"');
      out->push_back(static_cast<char>(c));
    } else {
      // As the text's header lines show a path: the field stays on its line.
      out->push_back(c == '\t' || c == '\r' || c == '\n' ? '?' : static_cast<char>(c));
    }
    ++p;
  }
  if (quote) out->push_back('"');
  return valid;
}

void AppendHex(std::string* out, const char* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  }
}

void PutHex(RecordOutput& out, const char* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  char piece[128];
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    piece[used++] = kHex[c >> 4];
    piece[used++] = kHex[c & 0xF];
    if (used == sizeof piece) {
      out.Put(piece, used);
      used = 0;
    }
  }
  out.Put(piece, used);
}

void PutSigned(RecordOutput& out, int32_t value) {
  char digits[24];
  size_t n = 0;
  int64_t wide = value;
  if (wide < 0) {
    digits[n++] = '-';
    wide = -wide;
  }
  n += json_text::FormatDecimal(digits + n, static_cast<uint64_t>(wide));
  out.Put(digits, n);
}

// The rows have no column for the stop, only for the result and its message.
TableResult AsTableResult(const EcResult& r) { return {r.result, r.message, TableStop::kNone}; }

}  // namespace

const char* DelimitedHeader(Delimited dialect) { return dialect == Delimited::kCsv ? kCsvHeader : kTsvHeader; }

bool CsvListing::Text(const char* bytes, size_t length) {
  // Most names are plain ASCII: one copy out.
  if (PlainLength(dialect_, bytes, length) == length) {
    out_.Put(bytes, length);
    return true;
  }
  scratch_.clear();
  bool valid = AppendText(&scratch_, dialect_, bytes, length);
  out_.Put(scratch_);
  return valid;
}

void CsvListing::Start(const char* path, const TableResult& expected, const FileFacts& facts,
                       const EcResult* ecExpected) {
  rawPath_ = path;
  fileFacts_ = facts;
  factsFrom_ = &fileFacts_;
  guessing_ = guessUsed_ = hybridSeen_ = false;
  view_ = ecExpected != nullptr ? "native" : "";
  if (ecExpected != nullptr) ecExpected_ = AsTableResult(*ecExpected);
  ec_.clear();
  SayFacts();
  path_.clear();
  fileHex_ = ",";
  size_t pathLength = std::strlen(path);
  if (!AppendText(&path_, dialect_, path, pathLength)) AppendHex(&fileHex_, path, pathLength);
  fileHex_ += ',';
  module_.clear();
  entry_ = ",,";
  tail_ = ",,," + entry_;
  expected_ = expected;
  haveDirectory_ = false;
  anyRow_ = false;
  order_.Start();
  orderSaid_ = false;
  start_.clear();
  end_.clear();
  whole_ = recordStart_ = out_.Size();
  out_.MarkWhole();
}

void CsvListing::StartGuessing(const char* path, const FileFacts* facts) {
  Start(path, TableResult{ListResult::kListed, nullptr, TableStop::kNone}, FileFacts());
  factsFrom_ = facts;
  guessing_ = true;
}

void CsvListing::Entries(WalkEnd soFar) {
  if (!guessing_) return;
  // What the walk would say if it ended now, after the name rows.
  TableWitness walked;
  walked.imaged = walked.walked = true;
  walked.end = soFar;
  expected_ = WithHash(Classify(walked), *factsFrom_);
  start_.clear();
  end_.clear();
}

void CsvListing::SayFacts() {
  rowEndsSaid_ = false;
  const FileFacts& facts = *factsFrom_;
  facts_ = ",";
  if (facts.sized) json_text::AppendNumber(&facts_, facts.size);
  facts_ += ',';
  if (facts.hashed) facts_.append(facts.sha256, 64);
}

void CsvListing::Image(const ImageFields& f) {
  SayFacts();  // the view is mapped: its size and hash are known (and the row ends are said anew)
  // Only a PE32+ ARM64 image can be an ARM64X one, whose rows say their view:
  // they can be taken back only while none went out.
  if (guessing_ && f.haveMachine && f.machine == 0xAA64 && f.haveMagic && f.magic == 0x20B) out_.HoldThisRecord();
  tail_ = ",";
  if (f.haveMachine) json_text::AppendNumber(&tail_, f.machine);
  tail_ += ',';
  if (f.haveMagic) tail_ += f.magic == 0x20B ? "PE32+" : "PE32";
  tail_ += ',';
  // time_date_stamp, known once the directory is read, goes between.
  entry_ = ",";
  if (f.haveExportRva) json_text::AppendNumber(&entry_, f.exportRva);
  entry_ += ',';
  if (f.haveExportSize) json_text::AppendNumber(&entry_, f.exportSize);
  tail_ += entry_;
}

void CsvListing::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  // Copied before anything of it is used: a read that faults halfway leaves
  // no row with half a name.
  std::string name, hex = fileHex_;
  if (!AppendText(&name, dialect_, module.text, module.length)) AppendHex(&hex, module.text, module.length);
  module_.swap(name);
  fileHex_.swap(hex);
  order_.Directory(d);
  start_.clear();
  end_.clear();
  tail_.resize(tail_.size() - entry_.size());
  json_text::AppendNumber(&tail_, d.timeDateStamp);
  tail_ += entry_;
  haveDirectory_ = true;
  rowEndsSaid_ = false;
}

void CsvListing::StartOfRow(const TableResult& r) {
  if (&r == &expected_) guessUsed_ = true;
  if (&r == &expected_ && !start_.empty()) {
    out_.Put(start_);
    return;
  }
  const char separator = dialect_ == Delimited::kCsv ? ',' : '\t';
  std::string start = path_ + separator + ResultName(r.result) + separator;
  if (dialect_ == Delimited::kCsv) {
    if (r.message != nullptr) AppendText(&start, dialect_, r.message, std::strlen(r.message));
    start += ',';
    start += module_;
    start += ',';
  }
  out_.Put(start);
  if (&r == &expected_) start_.swap(start);
}

// CSV: the file's columns and the hex of the row's strings; TSV: the module
// and the message.
void CsvListing::EndOfRow(const TableResult& r, bool nameValid, const ViewString* name, bool forwarderValid,
                          const ExportEntry* e) {
  if (dialect_ == Delimited::kCsv) {
    // The file's columns, the same on each of its rows: put as two pieces.
    if (!rowEndsSaid_) {
      rowHead_ = tail_ + facts_ + fileHex_ + ',';
      rowTail_ = sorted_ + ',' + view_;
      rowEndsSaid_ = true;
    }
    out_.Put(rowHead_);
    if (!nameValid) PutHex(out_, name->text, name->length);
    out_.Put(',');
    if (!forwarderValid) PutHex(out_, e->forwarder.text, e->forwarder.length);
    out_.Put(rowTail_);
    if (rowFields_) rowFields_(e, &out_);
    out_.PutLiteral("\r\n");
    return;
  }
  if (&r == &expected_ && !end_.empty()) {
    out_.Put(end_);
    return;
  }
  std::string end = "\t" + module_ + "\t";
  if (r.message != nullptr) AppendText(&end, dialect_, r.message, std::strlen(r.message));
  end += '\t';
  end += view_;
  end += '\n';
  out_.Put(end);
  if (&r == &expected_) end_.swap(end);
}

bool CsvListing::PlainRow(const ViewString& name, const ExportEntry& e) {
  const bool csv = dialect_ == Delimited::kCsv;
  // The columns around the export's, as the first row put them.
  if (e.forwarded || demangler_ != nullptr || rowFields_ || start_.empty() || (csv ? !rowEndsSaid_ : end_.empty())) {
    return false;
  }
  if (PlainLength(dialect_, name.text, name.length) != name.length) return false;
  // Not forwarded: "code" or "data", four bytes either way.
  const char* kind = KindOf(false, e.sectionCharacteristics) == ExportKind::kData ? "data" : "code";
  const size_t kindLength = 4;
  const size_t most = start_.size() + 2 * 11 + name.length + kindLength + 8 +
                      (csv ? rowHead_.size() + rowTail_.size() + 3 : end_.size());
  char* p = out_.Room(most);
  if (p == nullptr) return false;
  const char separator = csv ? ',' : '\t';
  std::memcpy(p, start_.data(), start_.size());
  p += start_.size();
  p = format_detail::PutDecimal(p, e.ordinal);
  *p++ = separator;
  p = format_detail::PutDecimal(p, e.rva);
  *p++ = separator;
  // A page lost here leaves the row unwritten: nothing of it was advanced over.
  std::memcpy(p, name.text, name.length);
  p += name.length;
  *p++ = separator;  // the demangled name: none
  *p++ = separator;
  std::memcpy(p, kind, kindLength);
  p += kindLength;
  // No forwarder: its columns (CSV's forwarder, then both dialects' module,
  // name and ordinal of it) are empty.
  for (int k = csv ? 4 : 3; k > 0; --k) *p++ = separator;
  if (csv) {
    std::memcpy(p, rowHead_.data(), rowHead_.size());
    p += rowHead_.size();
    *p++ = ',';  // no hex of the name or forwarder: both valid UTF-8
    std::memcpy(p, rowTail_.data(), rowTail_.size());
    p += rowTail_.size();
    *p++ = '\r';
    *p++ = '\n';
  } else {
    std::memcpy(p, end_.data(), end_.size());
    p += end_.size();
  }
  out_.Advance(p);
  guessUsed_ = true;
  anyRow_ = true;
  whole_ = out_.Size();
  out_.MarkWhole();
  return true;
}

void CsvListing::Row(const ViewString* name, const ExportEntry* e) {
  // Most rows: a name that needs no escape, no forwarder, no extra column,
  // formatted in place in one piece.
  if (name != nullptr && PlainRow(*name, *e)) return;
  const char separator = dialect_ == Delimited::kCsv ? ',' : '\t';
  StartOfRow(expected_);
  char digits[48];
  size_t n = json_text::FormatDecimal(digits, e->ordinal);
  digits[n++] = separator;
  n += json_text::FormatDecimal(digits + n, e->rva);
  digits[n++] = separator;
  out_.Put(digits, n);
  // From here a long name or forwarder goes out in pieces: a page lost in
  // it, once some went out, ends the row after what went out (Finish).
  separators_ = 2;
  inRow_ = true;
  bool nameValid = true;
  if (name != nullptr) nameValid = Text(name->text, name->length);
  Separator();
  if (name != nullptr && demangler_ != nullptr) {
    // Copied out of the view first: the demangler reads only the program's
    // own memory, and a page lost mid-walk faults in this copy alone.
    name_.assign(name->text, name->length);
    if (demangler_(name_.data(), name_.size(), &demangled_)) Text(demangled_.data(), demangled_.size());
  }
  Separator();
  out_.Put(KindName(KindOf(e->forwarded, e->sectionCharacteristics)));
  Separator();
  bool forwarderValid = true;
  if (dialect_ == Delimited::kCsv) {
    if (e->forwarded) forwarderValid = Text(e->forwarder.text, e->forwarder.length);
    Separator();
  }
  ForwarderParts parts;
  if (e->forwarded) parts = SplitForwarder(e->forwarder.text, e->forwarder.length);
  if (parts.split) Text(parts.module, parts.moduleLength);
  Separator();
  if (parts.split && !parts.byOrdinal) Text(parts.name, parts.nameLength);
  Separator();
  if (parts.byOrdinal) PutSigned(out_, parts.ordinal);
  EndOfRow(expected_, nameValid, name, forwarderValid, e);
  inRow_ = false;
  anyRow_ = true;
  whole_ = out_.Size();
  out_.MarkWhole();
}

// The name rows all come before the first entry, so the order is known
// from then on.
void CsvListing::SayOrder() {
  if (orderSaid_) return;
  sorted_ = ",";
  if (const char* word = NamesSortedWord(order_.State())) sorted_ += word;
  orderSaid_ = true;
  rowEndsSaid_ = false;
}

void CsvListing::Entry(const ExportEntry& e) {
  SayOrder();
  if (e.nameCount == 0) {
    Row(nullptr, &e);
    return;
  }
  for (uint32_t i = 0; i < e.nameCount; ++i) Row(&e.names[i].name, &e);
}

void CsvListing::EmptyRow(const TableResult& r) {
  SayOrder();
  StartOfRow(r);
  // The export's columns, empty: nine in CSV, eight in TSV.
  if (dialect_ == Delimited::kCsv) {
    out_.PutLiteral(",,,,,,,,");
  } else {
    out_.PutLiteral("\t\t\t\t\t\t\t");
  }
  EndOfRow(r, true, nullptr, true, nullptr);
}

ExportVisitor* CsvListing::EcView(const EcViewFields&) {
  if (guessing_) {
    // The native view's rows went out without their view column: the file
    // is walked again, and this walk only learns how the EC view ends.
    hybridSeen_ = true;
    return &unwritten_;
  }
  // The native view's walk has ended: a view without rows gets its row now,
  // before the EC view's.
  if (!anyRow_) {
    EmptyRow(expected_);
    anyRow_ = true;
    whole_ = out_.Size();
    out_.MarkWhole();
  }
  ec_.clear();
  ec_.emplace_back(&out_, dialect_);
  CsvListing& ec = ec_.back();
  ec.demangler_ = demangler_;
  // The forwarders followed are the native view's: the EC view's rows keep
  // the columns, empty.
  if (rowFields_) {
    ec.rowFields_ = [fields = rowFields_](const ExportEntry*, RecordOutput* out) { fields(nullptr, out); };
  }
  ec.Start(rawPath_.c_str(), ecExpected_, fileFacts_);
  ec.view_ = "ec";
  ec.rowEndsSaid_ = false;
  return &ec;
}

bool CsvListing::Finish(const TableResult& actual, const EcResult* ecActual) {
  SayFacts();
  if (guessing_) {
    guessing_ = false;
    bool guessedRight = actual.result == expected_.result && actual.stopped == expected_.stopped;
    if ((hybridSeen_ || (guessUsed_ && !guessedRight)) && out_.Truncate(recordStart_)) return false;
  }
  if (!ec_.empty()) {
    // The native view's rows are whole: only the EC view's can be cut.
    ec_.back().Finish(ecActual != nullptr ? AsTableResult(*ecActual) : ecExpected_);
    ec_.clear();
  } else if (!out_.Truncate(whole_) && inRow_) {
    // A row a fault cut short is left out, or, when part of it went out
    // already, ended there: the rest of its export columns empty, then the
    // file's. The cut field is unquoted: a quoted one is put whole or not at all.
    const int exportSeparators = dialect_ == Delimited::kCsv ? 8 : 7;
    while (separators_ < exportSeparators) Separator();
    EndOfRow(expected_, true, nullptr, true, nullptr);
    anyRow_ = true;
  }
  inRow_ = false;
  bool same = actual.result == expected_.result && actual.stopped == expected_.stopped;
  if (!(anyRow_ && same)) EmptyRow(actual);
  return true;
}
