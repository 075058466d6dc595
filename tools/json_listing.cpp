#include "json_listing.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "export_kind.h"
#include "json_text.h"

namespace {

const char* const kImageKeys[] = {"machine", "magic", "export_directory_rva", "export_directory_size"};
const char* const kDirectoryKeys[] = {
    "module",          "time_date_stamp",     "major_version",   "minor_version",
    "characteristics", "base",                "number_of_functions", "number_of_names",
    "address_of_functions", "address_of_names", "address_of_name_ordinals"};

// What closes an export cut while its names, or the arrays after them, were
// going out: the open array, and the fields an export always has.
// The ends of an export cut among its names, by its kind: a forwarder's
// target, not reached, is cut to nothing, as a string a page cut ends there.
const char* const kCloseNames[] = {"],\"kind\":\"code\",\"forwarder\":null}", "],\"kind\":\"data\",\"forwarder\":null}",
                                   "],\"kind\":\"forwarder\",\"forwarder\":\"\",\"forwarder_module\":null,"
                                   "\"forwarder_name\":null}"};
const char* const kCloseEntry[] = {",\"kind\":\"code\",\"forwarder\":null}", ",\"kind\":\"data\",\"forwarder\":null}",
                                   ",\"kind\":\"forwarder\",\"forwarder\":\"\",\"forwarder_module\":null,"
                                   "\"forwarder_name\":null}"};
static_assert(static_cast<int>(ExportKind::kCode) == 0 && static_cast<int>(ExportKind::kData) == 1 &&
                  static_cast<int>(ExportKind::kForwarder) == 2,
              "the closers are indexed by kind");

}  // namespace

void JsonListing::Number(uint64_t value) {
  char digits[20];
  out_.Put(digits, json_text::FormatDecimal(digits, value));
}

void JsonListing::NumberOrNull(bool have, uint64_t value) {
  if (have) {
    Number(value);
  } else {
    out_.PutLiteral("null");
  }
}

// ,"key":"..." and, when the bytes are not UTF-8, ,"key_hex":"..."
void JsonListing::StringField(const char* key, const char* bytes, size_t length) {
  out_.Put(",\"");
  out_.Put(key);
  out_.Put("\":", 2);
  auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
  openString_ = true;
  bool valid = json_text::EncodeString(bytes, length, emit);
  openString_ = false;
  if (valid) return;
  out_.Put(",\"");
  out_.Put(key);
  out_.Put("_hex\":");
  openString_ = true;
  json_text::EncodeHex(bytes, length, emit);
  openString_ = false;
}

void JsonListing::Done(Stage stage) {
  stage_ = stage;
  whole_ = out_.Size();
  out_.MarkWhole();
  closer_ = nullptr;
}

void JsonListing::Start(const char* path, const FileFacts* facts) {
  out_.Put("{\"schema_version\":3");
  StringField("path", path, std::strlen(path));
  facts_ = facts;
  firstExport_ = true;
  order_.Start();
  Done(Stage::kPath);
}

// ,"size":N and with --sha256 ,"sha256":"..." (null where not known).
void JsonListing::Facts() {
  out_.Put(",\"size\":");
  if (facts_->sized) {
    Number(facts_->size);
  } else {
    out_.Put("null");
  }
  if (facts_->hashWanted) {
    out_.Put(",\"sha256\":");
    if (facts_->hashed) {
      out_.Put('"');
      out_.Put(facts_->sha256, 64);
      out_.Put('"');
    } else {
      out_.Put("null");
    }
  }
  Done(Stage::kFacts);
}

// The fields of the parts a failure left unread, as null.
void JsonListing::NullsUpTo(Stage stage) {
  if (stage_ < Stage::kFacts && stage >= Stage::kFacts) Facts();
  auto nulls = [this](Stage part, const char* const* keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      out_.Put(",\"");
      out_.Put(keys[i]);
      out_.Put("\":null");
    }
    Done(part);
  };
  if (stage_ < Stage::kImage && stage >= Stage::kImage) {
    nulls(Stage::kImage, kImageKeys, sizeof kImageKeys / sizeof kImageKeys[0]);
  }
  if (stage_ < Stage::kDirectory && stage >= Stage::kDirectory) {
    nulls(Stage::kDirectory, kDirectoryKeys, sizeof kDirectoryKeys / sizeof kDirectoryKeys[0]);
  }
  if (stage_ < Stage::kExports && stage >= Stage::kExports) {
    out_.Put(",\"exports\":[");
    Done(Stage::kExports);
  }
}

void JsonListing::Image(const ImageFields& f) {
  NullsUpTo(Stage::kFacts);
  out_.Put(",\"machine\":");
  NumberOrNull(f.haveMachine, f.machine);
  out_.Put(",\"magic\":");
  if (!f.haveMagic) {
    out_.Put("null");
  } else {
    // The core reads every other magic with the PE32 positions.
    out_.Put(f.magic == 0x20B ? "\"PE32+\"" : "\"PE32\"");
  }
  out_.Put(",\"export_directory_rva\":");
  NumberOrNull(f.haveExportRva, f.exportRva);
  out_.Put(",\"export_directory_size\":");
  NumberOrNull(f.haveExportSize, f.exportSize);
  Done(Stage::kImage);
}

void JsonListing::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  NullsUpTo(Stage::kImage);
  order_.Directory(d);
  StringField("module", module.text, module.length);
  const uint32_t numbers[] = {d.timeDateStamp, d.majorVersion, d.minorVersion, d.characteristics,
                              d.base, d.numberOfFunctions, d.numberOfNames, d.addressOfFunctions,
                              d.addressOfNames, d.addressOfNameOrdinals};
  for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    out_.Put(",\"");
    out_.Put(kDirectoryKeys[i + 1]);
    out_.Put("\":", 2);
    Number(numbers[i]);
  }
  Done(Stage::kDirectory);
  out_.Put(",\"exports\":[");
  Done(Stage::kExports);
}

namespace {

// Appends a literal to a buffer position, for the parts of an export that
// are the same every time: one copy out, instead of a call for each.
template <size_t N>
char* Literal(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

// Most entries are written in place: their longest text is known (a byte
// takes at most six as an escape), so one room is asked for and filled, the
// closing fields of an export that is not forwarded included.
constexpr size_t kEntryHeadRoom = 128;
constexpr size_t kMostEntryRoom = size_t{1} << 16;

// Copies a string's bytes to `out` while they are plain, as a JSON string
// holds them; returns how many were. Reads only the string's own bytes, and
// writes no more of them than it has.
size_t CopyPlain(char* out, const char* in, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // A control byte, or one past ASCII (negative as a signed byte), a quote
  // or a backslash.
  auto special = [&](__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
  };
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    if (unsigned m = special(v)) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  if (i == n) return n;
  if (n >= 16) {
    // The last sixteen bytes, those before `i` seen already and shifted out.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), v);
    unsigned m = special(v) >> (16 - (n - i));
    return m != 0 ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
#endif
  for (; n - i >= 8; i += 8) {
    uint64_t x;
    std::memcpy(&x, in + i, 8);
    std::memcpy(out + i, &x, 8);
    if (uint64_t m = json_text::NotPlainBytes(x)) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (!json_text::kPlainBytes.plain[c]) return i;
    out[i] = static_cast<char>(c);
  }
  return n;
}

}  // namespace

// [,]{"ordinal":N,"rva":N,"names":[
__attribute__((always_inline)) inline char* JsonListing::EntryHead(char* at, const ExportEntry& e) {
  if (!firstExport_) *at++ = ',';
  at = Literal(at, "{\"ordinal\":");
  ordinal_.Take(e.ordinal);
  std::memcpy(at, ordinal_.text(), 16);  // the head's room holds all of it
  at += ordinal_.length();
  at = Literal(at, ",\"rva\":");
  at = format_detail::PutDecimal(at, e.rva);
  return Literal(at, ",\"names\":[");
}

// The names as strings, a comma between them; notes the ones not UTF-8.
template <class Emit>
void JsonListing::EntryNames(const ExportEntry& e, Emit&& emit) {
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) emit(",", 1);
    const ViewString& name = e.names[i].name;
    openString_ = true;
    bool valid = json_text::EncodeString(name.text, name.length, emit);
    openString_ = false;
    if (!valid) notUtf8_.push_back(i);
  }
  emit("]", 1);
}

// An export with one or more names of plain bytes, not forwarded and not
// demangled, as most are: the whole of it in one room, its names copied as
// they are checked. Any other goes to EntryInParts, which writes it afresh.
void JsonListing::Entry(const ExportEntry& e) {
  if (demangler_ != nullptr || e.forwarded) {
    EntryInParts(e);
    return;
  }
  // In 64 bits: six times a long name overflows a 32-bit size. Most exports
  // have one name, so that one is asked for first and the loops start after it.
  const uint32_t count = e.nameCount;
  uint64_t most = kEntryHeadRoom + (count != 0 ? uint64_t{e.names[0].name.length} + 3 : 0);
  for (uint32_t i = 1; i < count; ++i) most += uint64_t{e.names[i].name.length} + 3;
  char* room = most <= kMostEntryRoom ? out_.Room(static_cast<size_t>(most)) : nullptr;
  if (room == nullptr) {
    EntryInParts(e);
    return;
  }
  char* at = EntryHead(room, e);
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) *at++ = ',';
    const ViewString name = e.names[i].name;
    if (CopyPlain(at + 1, name.text, name.length) != name.length) {
      EntryInParts(e);
      return;
    }
    *at = '"';
    at += name.length + 1;
    *at++ = '"';
  }
  *at++ = ']';
  at = KindOf(false, e.sectionCharacteristics) == ExportKind::kData
           ? Literal(at, ",\"kind\":\"data\",\"forwarder\":null}")
           : Literal(at, ",\"kind\":\"code\",\"forwarder\":null}");
  out_.Advance(at);
  firstExport_ = false;
  whole_ = out_.Size();
  out_.MarkWhole();
}

void JsonListing::EntryInParts(const ExportEntry& e) {
  const ExportKind kindOf = KindOf(e.forwarded, e.sectionCharacteristics);
  const auto kind = static_cast<size_t>(kindOf);
  // In 64 bits: six times a long name overflows a 32-bit size.
  uint64_t most = kEntryHeadRoom;
  for (uint32_t i = 0; i < e.nameCount && most <= kMostEntryRoom; ++i) {
    most += 6 * uint64_t{e.names[i].name.length} + 3;
  }
  char* room = most <= kMostEntryRoom ? out_.Room(static_cast<size_t>(most)) : nullptr;
  notUtf8_.clear();
  if (room != nullptr) {
    char* at = EntryHead(room, e);
    EntryNames(e, [&at](const char* b, size_t n) {
      std::memcpy(at, b, n);
      at += n;
    });
    out_.Advance(at);
  } else {
    char head[kEntryHeadRoom];
    out_.Put(head, static_cast<size_t>(EntryHead(head, e) - head));
    // Names this long go out in pieces: a page lost among them, once some
    // went out, is closed after what went out (CloseCutPart).
    closer_ = kCloseNames[kind];
    EntryNames(e, [this](const char* b, size_t n) { out_.Put(b, n); });
  }
  closer_ = kCloseEntry[kind];
  if (!notUtf8_.empty()) {
    auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
    out_.PutLiteral(",\"names_hex\":[");
    closer_ = kCloseNames[kind];
    size_t next = 0;
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      if (i) out_.Put(',');
      if (next < notUtf8_.size() && notUtf8_[next] == i) {
        openString_ = true;
        json_text::EncodeHex(e.names[i].name.text, e.names[i].name.length, emit);
        openString_ = false;
        ++next;
      } else {
        out_.PutLiteral("null");
      }
    }
    out_.Put(']');
    closer_ = kCloseEntry[kind];
  }
  if (demangler_ != nullptr) PutDemangled(e);
  if (e.forwarded) {
    out_.PutLiteral(",\"kind\":\"forwarder\"");
    closer_ = ",\"forwarder_module\":null,\"forwarder_name\":null}";
    StringField("forwarder", e.forwarder.text, e.forwarder.length);
    PutForwarderParts(e.forwarder);
    if (forwarderFields_) forwarderFields_(e, &out_);
    out_.Put('}');
  } else if (kindOf == ExportKind::kData) {
    out_.PutLiteral(",\"kind\":\"data\",\"forwarder\":null}");
  } else {
    out_.PutLiteral(",\"kind\":\"code\",\"forwarder\":null}");
  }
  firstExport_ = false;
  whole_ = out_.Size();
  out_.MarkWhole();
  closer_ = nullptr;
}

// The target as the loader splits it: forwarder_module, then forwarder_name
// or forwarder_ordinal; a target without a dot has neither part (null).
void JsonListing::PutForwarderParts(const ViewString& forwarder) {
  ForwarderParts parts = SplitForwarder(forwarder.text, forwarder.length);
  if (!parts.split) {
    out_.PutLiteral(",\"forwarder_module\":null,\"forwarder_name\":null");
    return;
  }
  closer_ = ",\"forwarder_name\":null}";
  StringField("forwarder_module", parts.module, parts.moduleLength);
  closer_ = "}";
  if (!parts.byOrdinal) {
    StringField("forwarder_name", parts.name, parts.nameLength);
    return;
  }
  out_.PutLiteral(",\"forwarder_ordinal\":");
  int64_t ordinal = parts.ordinal;
  if (ordinal < 0) out_.Put('-');
  Number(static_cast<uint64_t>(ordinal < 0 ? -ordinal : ordinal));
}

// ,"demangled":[...] parallel to names, null where there is no text, and
// ,"demangled_hex":[...] when some text is not UTF-8 (it keeps a name's bytes).
void JsonListing::PutDemangled(const ExportEntry& e) {
  auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
  if (demangled_.size() < e.nameCount) demangled_.resize(e.nameCount);
  haveDemangled_.assign(e.nameCount, false);
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    // Copied out of the view first: the demanglers then read only memory of
    // the program's own, and a page lost mid-walk faults in this copy alone.
    name_.assign(e.names[i].name.text, e.names[i].name.length);
    haveDemangled_[i] = demangler_(name_.data(), name_.size(), &demangled_[i]);
  }
  notUtf8_.clear();
  out_.Put(",\"demangled\":[");
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) out_.Put(',');
    if (!haveDemangled_[i]) {
      out_.Put("null");
    } else if (!json_text::EncodeString(demangled_[i].data(), demangled_[i].size(), emit)) {
      notUtf8_.push_back(i);
    }
  }
  out_.Put(']');
  if (notUtf8_.empty()) return;
  out_.Put(",\"demangled_hex\":[");
  size_t next = 0;
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) out_.Put(',');
    if (next < notUtf8_.size() && notUtf8_[next] == i) {
      json_text::EncodeHex(demangled_[i].data(), demangled_[i].size(), emit);
      ++next;
    } else {
      out_.Put("null");
    }
  }
  out_.Put(']');
}

// What went out of a part ends inside a string of the file's (cut where
// the page was lost) or between the tokens of the part; it is closed so the
// record still parses: the string, then the module's directory with nulls
// or the export with what it lacks.
void JsonListing::CloseCutPart() {
  if (openString_) out_.Put('"');
  if (stage_ < Stage::kDirectory) {
    for (size_t i = 1; i < sizeof kDirectoryKeys / sizeof kDirectoryKeys[0]; ++i) {
      out_.Put(",\"");
      out_.Put(kDirectoryKeys[i]);
      out_.Put("\":null");
    }
    Done(Stage::kDirectory);
    return;
  }
  if (closer_ != nullptr) out_.Put(closer_);
  firstExport_ = false;
}

namespace {

// ,"result":"...","message":...,"stopped":...
void PutResult(RecordOutput& out, ListResult result, const char* message, const char* stop) {
  out.Put(",\"result\":\"");
  out.Put(ResultName(result));
  out.Put("\",\"message\":");
  if (message != nullptr) {
    json_text::EncodeString(message, std::strlen(message), [&out](const char* b, size_t n) { out.Put(b, n); });
  } else {
    out.Put("null");
  }
  out.Put(",\"stopped\":");
  if (stop != nullptr) {
    out.Put('"');
    out.Put(stop);
    out.Put('"');
  } else {
    out.Put("null");
  }
}

}  // namespace

ExportVisitor* JsonListing::EcView(const EcViewFields& fields) {
  // The native table's walk ended whole before the EC view's starts.
  NullsUpTo(Stage::kExports);
  CloseExports();
  ec_.clear();
  ec_.emplace_back(&out_);
  ec_.back().demangler_ = demangler_;
  ec_.back().StartEcView(fields.fixups);
  return &ec_.back();
}

void JsonListing::StartEcView(uint32_t fixups) {
  out_.Put(",\"ec_view\":{\"fixups\":");
  Number(fixups);
  // The file's size and hash are the record's, not the view's.
  Done(Stage::kFacts);
}

void JsonListing::EndExports() {
  // A walk cut short in the middle of a part (a page lost, memory gone)
  // leaves that part out, back to where the record was last whole; a part
  // that went out in pieces already is closed instead.
  if (!out_.Truncate(whole_)) CloseCutPart();
  openString_ = false;
  closer_ = nullptr;
  NullsUpTo(Stage::kExports);
  CloseExports();
}

// The exports' array ends, and with it what the walk learned of the order
// of the names.
void JsonListing::CloseExports() {
  out_.Put("],\"names_sorted\":");
  const char* sorted = NamesSortedWord(order_.State());
  out_.Put(sorted != nullptr ? sorted : "null");
}

void JsonListing::FinishEcView(const EcResult& r) {
  EndExports();
  PutResult(out_, r.result, r.message, r.stopped);
  out_.Put('}');
}

void JsonListing::Finish(const TableResult& r, const EcResult* ec) {
  if (!ec_.empty() && ec != nullptr) {
    ec_.back().FinishEcView(*ec);
  } else {
    EndExports();
  }
  ec_.clear();
  PutResult(out_, r.result, r.message, StopName(r.stopped));
  out_.Put("}\n");
  stage_ = Stage::kPath;
}
