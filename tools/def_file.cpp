#include "def_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "export_kind.h"
#include "export_table.h"
#include "json_text.h"
#include "record_output.h"
#include "utf8_repair.h"

namespace {

// These three prefixes are written by AppendDef and compared byte for byte by ReadComment, the
// last one against the whole rest of the line. Text written with an old spelling would no longer
// be read as meant.
const char kCannotHold[] = "; cannot hold: ";
const char kAliasOf[] = "; alias of @";
const char kNoExportTable[] = "; no export table";

// Words dlltool's and ld's .def readers take as keywords (in any case, to be
// safe): a name spelt so is quoted. Asked of every name written, so by
// length first: most names have a length no keyword has, or differ from
// each keyword of theirs in the first byte.
bool IsKeyword(std::string_view word) {
  static const char* const kByLength[13][6] = {
      {}, {}, {}, {},
      {"NAME", "CODE", "DATA", "BASE", "READ"},
      {"WRITE"},
      {"NONAME", "SHARED", "SINGLE"},
      {"LIBRARY", "EXPORTS", "IMPORTS", "VERSION", "PRIVATE", "EXECUTE"},
      {"HEAPSIZE", "SECTIONS", "CONSTANT", "MULTIPLE", "EXPORTAS"},
      {"STACKSIZE", "NONSHARED", "ALIGNCOMM"},
      {"INITGLOBAL", "TERMGLOBAL"},
      {"DESCRIPTION"},
      {"INITINSTANCE", "TERMINSTANCE"}};
  if (word.size() >= 13) return false;
  for (const char* k : kByLength[word.size()]) {
    if (k == nullptr) return false;
    size_t i = 0;
    while (i < word.size() && (word[i] == k[i] || (word[i] ^ 0x20) == k[i])) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// What each byte may be in a name: part of a C identifier, its start, a
// dash (of a module name), or a byte a quoted string holds as it is.
enum : uint8_t { kPart = 1, kStart = 2, kDash = 4, kQuotable = 8 };
struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0x20; c < 0x7F; ++c) of[c] = kQuotable;
    of['"'] = 0;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kPart;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kPart | kStart;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kPart | kStart;
    of['_'] |= kPart | kStart;
    of['-'] |= kDash;
  }
};
constexpr ByteClasses kByteClasses;

// How a string can be written: as it is (a C identifier that is no
// keyword), quoted, or not at all (empty, a control byte, a '"', bytes that
// are not UTF-8). One pass over its bytes, as most names are identifiers.
struct Form {
  bool held, plain;
};

Form FormOf(std::string_view s, bool dashes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return {false, false};
  const uint8_t part = dashes ? kPart | kDash : kPart;
  const uint8_t* of = kByteClasses.of;
  size_t i = 0;
  // Four bytes a step while all are identifier bytes (a dash of a module
  // name ends the steps, not the word).
  while (i + 4 <= n && (of[p[i]] & of[p[i + 1]] & of[p[i + 2]] & of[p[i + 3]] & part) != 0) i += 4;
  while (i < n && (of[p[i]] & part) != 0) ++i;
  if (i == n) return {true, (kByteClasses.of[p[0]] & kStart) != 0 && !IsKeyword(s)};
  while (i < n) {
    unsigned char c = p[i];
    if ((kByteClasses.of[c] & kQuotable) != 0) {
      ++i;
    } else if (c < 0x80) {
      return {false, false};
    } else {
      size_t sequence = WellFormedUtf8Length(p + i, n - i);
      if (sequence == 0) return {false, false};
      i += sequence;
    }
  }
  return {true, false};
}

// A C identifier that is no keyword: written as it is.
bool IsPlainWord(std::string_view s, bool dashes) { return FormOf(s, dashes).plain; }

// What a quoted string of a .def holds: printable, valid UTF-8, no '"'.
bool CanHold(std::string_view s) { return FormOf(s, false).held; }

template <class Out>
void AppendQuotedUnlessPlain(Out* out, std::string_view s, bool plain) {
  if (plain) {
    out->append(s);
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

// module.function with a plain module (dashes allowed: api-ms-win-...) and function.
bool IsPlainTarget(std::string_view t) {
  size_t dot = t.find('.');
  return dot != std::string_view::npos && IsPlainWord(t.substr(0, dot), true) && IsPlainWord(t.substr(dot + 1), false);
}

// A module name of dotted plain parts: kernel32.dll, api-ms-win-core-synch-l1-2-0.dll.
bool IsPlainModule(std::string_view m) {
  while (true) {
    size_t dot = m.find('.');
    if (!IsPlainWord(m.substr(0, dot), true)) return false;
    if (dot == std::string_view::npos) return true;
    m.remove_prefix(dot + 1);
  }
}

// ld and dlltool number exports 1 to 65535.
bool CanHoldOrdinal(uint32_t ordinal) { return ordinal >= 1 && ordinal <= 0xFFFF; }

template <class Out>
void AppendHex(Out* out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  }
}

template <class Out>
void AppendDecimal(Out* out, uint64_t value) {
  char digits[24];
  out->append(digits, json_text::FormatDecimal(digits, value));
}

template <class Out>
void AppendUnheld(Out* out, uint32_t ordinal, const char* what, const std::string_view* bytes) {
  out->append(kCannotHold);
  out->push_back('@');
  AppendDecimal(out, ordinal);
  out->push_back(' ');
  out->append(what);
  if (bytes != nullptr && !bytes->empty()) {  // an empty string: the word alone
    out->push_back(' ');
    AppendHex(out, *bytes);
  }
  out->push_back('\n');
}

// One export as the writer reads it, whatever holds the table: views into
// its strings, valid while the table is.
struct DefExport {
  uint32_t ordinal;
  bool data;
  bool forwarded;
  std::string_view forwarder;
  uint32_t nameCount;
};

// An ExportModel, read as the writer reads a table.
class ModelSource {
 public:
  explicit ModelSource(const ExportModel& m) : m_(m) {}
  std::optional<uint32_t> Machine() const { return m_.machine; }
  bool HaveDirectory() const { return m_.haveDirectory; }
  std::string_view Module() const { return m_.module ? std::string_view(*m_.module) : std::string_view(); }
  size_t Count() const { return m_.exports.size(); }
  DefExport At(size_t i) const {
    const ModelExport& e = m_.exports[i];
    return {e.ordinal, e.data, e.forwarder.has_value(),
            e.forwarder ? std::string_view(*e.forwarder) : std::string_view(),
            static_cast<uint32_t>(e.names.size())};
  }
  std::string_view Name(size_t i, uint32_t k) const { return m_.exports[i].names[k]; }

 private:
  const ExportModel& m_;
};

// A table recorded from a walk, its strings read where the recording keeps them.
class TableSource {
 public:
  explicit TableSource(const ExportTable& t) : t_(t) {}
  std::optional<uint32_t> Machine() const {
    return t_.image.haveMachine ? std::optional<uint32_t>(t_.image.machine) : std::nullopt;
  }
  bool HaveDirectory() const { return t_.haveDirectory; }
  std::string_view Module() const { return View(t_.moduleAt, t_.moduleLength); }
  size_t Count() const { return t_.exports.size(); }
  DefExport At(size_t i) const {
    const RecordedExport& e = t_.exports[i];
    return {e.ordinal, KindOf(e.forwarded, e.sectionCharacteristics) == ExportKind::kData, e.forwarded,
            e.forwarded ? View(e.forwarderAt, e.forwarderLength) : std::string_view(), e.nameCount};
  }
  std::string_view Name(size_t i, uint32_t k) const {
    const auto& name = t_.names[t_.exports[i].firstName + k];
    return View(name.first, name.second);
  }

 private:
  std::string_view View(size_t at, size_t length) const { return std::string_view(t_.pool).substr(at, length); }
  const ExportTable& t_;
};

// Spelt as a placeholder could be: "ord" and a digit on.
bool LikePlaceholder(std::string_view name) {
  return name.size() > 3 && name.compare(0, 3, "ord") == 0 && name[3] >= '0' && name[3] <= '9';
}

// The names of a table a placeholder could be spelt as ("ord" and a digit
// on), found once and only for a table with an export by ordinal alone.
class PlaceholderNames {
 public:
  template <class Source>
  void Take(const Source& source) {
    if (taken_) return;
    taken_ = true;
    for (size_t i = 0; i < source.Count(); ++i) {
      uint32_t n = source.At(i).nameCount;
      for (uint32_t k = 0; k < n; ++k) Add(source.Name(i, k));
    }
    Sort();
  }
  // The same, a name at a time, then sorted once.
  void Add(std::string_view name) {
    if (LikePlaceholder(name)) names_.push_back(name);
  }
  void Sort() {
    taken_ = true;
    std::sort(names_.begin(), names_.end());
  }
  bool sorted() const { return taken_; }

  // "ord" and the ordinal, with "_2", "_3" ... after it while a real name
  // of the table is spelt so.
  void Placeholder(uint32_t ordinal, std::string* name) const {
    name->assign("ord");
    AppendDecimal(name, ordinal);
    const size_t stem = name->size();
    for (unsigned k = 2; std::binary_search(names_.begin(), names_.end(), std::string_view(*name)); ++k) {
      name->resize(stem);
      name->push_back('_');
      AppendDecimal(name, k);
    }
  }

 private:
  bool taken_ = false;
  std::vector<std::string_view> names_;
};

// A record being written, taking what a std::string does.
class RecordText {
 public:
  explicit RecordText(RecordOutput* out) : out_(*out) {}
  void append(std::string_view s) { out_.Put(s.data(), s.size()); }
  template <size_t N>
  void append(const char (&s)[N]) {
    out_.Put(s, N - 1);
  }
  void append(const char* s) { out_.Put(s, std::char_traits<char>::length(s)); }
  void append(const char* s, size_t n) { out_.Put(s, n); }
  void push_back(char c) { out_.Put(c); }

 private:
  RecordOutput& out_;
};

// The lines before the exports: the machine, and LIBRARY and EXPORTS (or
// that there is no table).
template <class Out>
void WriteHead(Out* out, std::optional<uint32_t> machine, bool haveDirectory, std::string_view module,
               DefShortfall* unheld) {
  if (machine) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "; machine 0x%X", static_cast<unsigned>(*machine));
    out->append(line, static_cast<size_t>(length));
    if (const char* name = MachineName(*machine)) {
      out->append(" (");
      out->append(name);
      out->push_back(')');
    }
    out->push_back('\n');
  }
  if (!haveDirectory) {
    out->append(kNoExportTable);
    out->push_back('\n');
    return;
  }
  if (CanHold(module)) {
    out->append("LIBRARY ");
    AppendQuotedUnlessPlain(out, module, IsPlainModule(module));
    out->push_back('\n');
  } else if (!module.empty()) {
    out->append(kCannotHold);
    out->append("module ");
    AppendHex(out, module);
    out->push_back('\n');
    unheld->module = true;
  }
  out->append("EXPORTS\n");
}

// What the entries of one table share as they are written.
struct EntryWork {
  PlaceholderNames taken;
  std::string placeholder, symbol, note;
  DefShortfall unheld;
  DefDecorator* decorator = nullptr;
};

// One export's lines; `nameAt(k)` is its k-th name, and `takeNames()` readies
// work->taken with every name of the table, asked only of an export by
// ordinal alone.
template <class Out, class NameAt, class TakeNames>
void WriteExport(Out* out, const DefExport& e, NameAt nameAt, TakeNames takeNames, EntryWork* work) {
  DefShortfall& unheld = work->unheld;
  DefDecorator* const decorator = work->decorator;
  bool forwarderHeld = !e.forwarded || (CanHold(e.forwarder) && e.forwarder.find('.') != std::string_view::npos);
  bool ordinalHeld = CanHoldOrdinal(e.ordinal);
  bool entryHeld = forwarderHeld && ordinalHeld;
  // Each name in name-array order: an entry, or a comment with its bytes
  // that ReadDef takes back in its place (dlltool and ld pass over it).
  // ld gives no ordinal two names, so the names after the first are
  // aliases of it, each named by the comment line before it; ld gives
  // such an alias an ordinal of its own (the next after the highest),
  // with the same code: programs linked to the table find what they
  // found, but the table has an ordinal more.
  const bool isPlaceholder = e.nameCount == 0;
  if (isPlaceholder && entryHeld) {
    takeNames();
    work->taken.Placeholder(e.ordinal, &work->placeholder);
  }
  std::string_view primary;
  bool primaryPlain = false, anyEntry = false;
  const uint32_t entries = isPlaceholder ? 1 : e.nameCount;
  for (uint32_t k = 0; k < entries; ++k) {
    std::string_view name = isPlaceholder ? std::string_view(work->placeholder) : nameAt(k);
    const Form form = isPlaceholder ? Form{true, true} : FormOf(name, false);
    if (!isPlaceholder && !(entryHeld && form.held)) {
      AppendUnheld(out, e.ordinal, "name", &name);
      ++unheld.names;
      continue;
    }
    if (isPlaceholder && !entryHeld) continue;
    bool plain = form.plain;
    if (anyEntry) {
      ++unheld.aliases;
      out->append(kAliasOf);
      AppendDecimal(out, e.ordinal);
      out->push_back('\n');
    }
    if (decorator != nullptr) {
      decorator->Decorate(e.ordinal, e.data, name, &work->symbol, &work->note);
      // A comment line of its own, as ld's reader would take what follows
      // a ';' later in a line as more of the entry.
      if (!work->note.empty()) {
        out->append("; ");
        out->append(work->note);
        out->push_back('\n');
      }
    }
    out->append("  ");
    // Name@8 and @Name@8 as dlltool -k reads them: plain when the name is.
    AppendQuotedUnlessPlain(out, decorator != nullptr ? std::string_view(work->symbol) : name, plain);
    if (e.forwarded) {
      out->append(" = ");
      AppendQuotedUnlessPlain(out, e.forwarder, IsPlainTarget(e.forwarder));
    } else if (anyEntry) {
      out->append(" = ");
      AppendQuotedUnlessPlain(out, primary, primaryPlain);
    }
    if (!anyEntry) {
      out->append(" @");
      AppendDecimal(out, e.ordinal);
    }
    if (isPlaceholder) out->append(" NONAME");
    if (e.data && !e.forwarded) out->append(" DATA");
    out->push_back('\n');
    if (!anyEntry) {
      primary = name;
      primaryPlain = plain;
    }
    anyEntry = true;
  }
  if (!anyEntry) {
    if (isPlaceholder) {
      AppendUnheld(out, e.ordinal, "noname", nullptr);
      ++unheld.nonames;
    }
    if (e.forwarded) {
      AppendUnheld(out, e.ordinal, "forwarder", &e.forwarder);
      ++unheld.forwarders;
    }
    if (e.data && !e.forwarded) AppendUnheld(out, e.ordinal, "data", nullptr);
  }
}

template <class Source, class Out>
DefShortfall WriteDef(Out* out, const Source& source, DefDecorator* decorator) {
  EntryWork work;
  work.decorator = decorator;
  WriteHead(out, source.Machine(), source.HaveDirectory(), source.Module(), &work.unheld);
  if (!source.HaveDirectory()) return work.unheld;
  for (size_t i = 0; i < source.Count(); ++i) {
    WriteExport(
        out, source.At(i), [&](uint32_t k) { return source.Name(i, k); }, [&] { work.taken.Take(source); }, &work);
  }
  return work.unheld;
}

}  // namespace

std::string NonameName(const ExportModel& model, uint32_t ordinal) {
  PlaceholderNames taken;
  taken.Take(ModelSource(model));
  std::string name;
  taken.Placeholder(ordinal, &name);
  return name;
}

namespace {

// "1 name", "3 names"; nothing for none.
void AddCount(std::vector<std::string>* parts, size_t n, const char* one, const char* many) {
  if (n != 0) parts->push_back(std::to_string(n) + (n == 1 ? one : many));
}

}  // namespace

std::string DefShortfall::Text() const {
  std::vector<std::string> parts;
  AddCount(&parts, names, " name", " names");
  AddCount(&parts, nonames, " export by ordinal alone", " exports by ordinal alone");
  AddCount(&parts, forwarders, " forwarder", " forwarders");
  if (module) parts.push_back("the module name");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  if (!parts.empty()) text += " a .def cannot hold, written as comments";
  std::vector<std::string> alias;
  AddCount(&alias, aliases, " alias ld links on an ordinal of its own", " aliases ld links on ordinals of their own");
  if (!alias.empty()) text += (text.empty() ? "" : "; ") + alias[0];
  return text;
}

DefShortfall AppendDef(std::string* out, const ExportModel& model, DefDecorator* decorator) {
  return WriteDef(out, ModelSource(model), decorator);
}

DefShortfall AppendDef(std::string* out, const ExportTable& table, DefDecorator* decorator) {
  return WriteDef(out, TableSource(table), decorator);
}

DefShortfall PutDef(RecordOutput* out, const ExportTable& table, DefDecorator* decorator) {
  RecordText text(out);
  return WriteDef(&text, TableSource(table), decorator);
}

struct DefListing::Work {
  EntryWork entries;
  RecordText text;
  explicit Work(RecordOutput* out) : text(out) {}
};

DefListing::DefListing(RecordOutput* out, size_t mostBytes)
    : out_(*out), start_(out->Size()), most_(mostBytes), work_(std::make_shared<Work>(out)) {}

void DefListing::Image(const ImageFields& f) {
  if (f.haveMachine) machine_ = f.machine;
  if (f.haveMachine && f.machine == 0xAA64 && f.haveMagic && f.magic == 0x20B) declined_ = true;
}

void DefListing::Directory(const ExportDirectoryFields&, const ViewString& module) {
  haveDirectory_ = true;
  if (declined_) return;
  WriteHead(&work_->text, machine_, true, std::string_view(module.text, module.length), &work_->entries.unheld);
}

void DefListing::NameRow(const ExportNameRow& row) {
  if (!declined_) work_->entries.taken.Add(std::string_view(row.name.text, row.name.length));
}

void DefListing::Entry(const ExportEntry& entry) {
  if (declined_) return;
  // Most entries: one plain name of code or data, no forwarder; its line
  // formatted in place in one piece.
  if (entry.nameCount == 1 && !entry.forwarded && CanHoldOrdinal(entry.ordinal)) {
    const ViewString& name = entry.names[0].name;
    if (FormOf(std::string_view(name.text, name.length), false).plain) {
      if (char* p = out_.Room(name.length + 20)) {
        *p++ = ' ';
        *p++ = ' ';
        std::memcpy(p, name.text, name.length);
        p += name.length;
        *p++ = ' ';
        *p++ = '@';
        p += json_text::FormatDecimal(p, entry.ordinal);
        if (KindOf(false, entry.sectionCharacteristics) == ExportKind::kData) {
          std::memcpy(p, " DATA", 5);
          p += 5;
        }
        *p++ = '\n';
        out_.Advance(p);
        if (out_.Size() - start_ > most_) {
          declined_ = true;
          out_.Truncate(start_);
        }
        return;
      }
    }
  }
  const DefExport e{entry.ordinal, KindOf(entry.forwarded, entry.sectionCharacteristics) == ExportKind::kData,
                    entry.forwarded, std::string_view(entry.forwarder.text, entry.forwarder.length),
                    entry.nameCount};
  EntryWork& work = work_->entries;
  WriteExport(
      &work_->text, e, [&](uint32_t k) { return std::string_view(entry.names[k].name.text, entry.names[k].name.length); },
      [&] {
        if (!work.taken.sorted()) work.taken.Sort();
      },
      &work);
  // A forged table's .def past what a record is held for is written from
  // its recorded table instead, which a pipe can take in pieces.
  if (out_.Size() - start_ > most_) {
    declined_ = true;
    out_.Truncate(start_);
  }
}

DefShortfall DefListing::Finish() {
  if (declined_) return DefShortfall();
  if (!haveDirectory_) WriteHead(&work_->text, machine_, false, std::string_view(), &work_->entries.unheld);
  return work_->entries.unheld;
}

namespace {

// A word of a line, a view of the .def's text.
struct Token {
  std::string_view text;
  bool quoted;
};

// One line's tokens, up to a ';' outside quotes. False on a quote left open.
bool Tokenize(std::string_view line, std::vector<Token>* tokens) {
  tokens->clear();
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == ';') {
      break;
    } else if (c == '"' || c == '\'') {
      size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return false;
      tokens->push_back({line.substr(i + 1, end - i - 1), true});
      i = end + 1;
    } else if (c == '=') {
      tokens->push_back({line.substr(i, 1), false});
      ++i;
    } else {
      size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != ';' &&
             line[end] != '=' && line[end] != '"' && line[end] != '\'') {
        ++end;
      }
      tokens->push_back({line.substr(i, end - i), false});
      i = end;
    }
  }
  return true;
}

bool ParseNumber(std::string_view s, size_t from, uint32_t* value) {
  if (from >= s.size()) return false;
  uint64_t v = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// An unquoted keyword, in any case.
bool Is(const Token& t, const char* keyword) {
  if (t.quoted || t.text.size() != std::strlen(keyword)) return false;
  for (size_t i = 0; i < t.text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != keyword[i]) return false;
  }
  return true;
}

struct Reading {
  // The numbered exports, straight into the model, in the order the file
  // first names their ordinals: a .def lists them in ordinal order, and
  // they are found by a binary search then; a file out of that order gets
  // an index of them, and a sort at its end.
  std::vector<ModelExport>* exports = nullptr;
  std::vector<size_t> firstEntry;  // beside exports: the first name an entry gave (not a comment), for an alias's '= first'
  std::vector<uint8_t> noname;     // beside exports: an entry said NONAME
  bool inOrder = true;
  std::unordered_map<uint32_t, size_t> index;  // once out of order: ordinal to place
  std::vector<ModelExport> unnumbered;  // entries without @N, with withoutOrdinals
  bool withoutOrdinals = false;
  std::string error;
  size_t line = 0;
  std::optional<uint32_t> aliasOf;  // "; alias of @N" on the line before
  bool statement = false;           // LIBRARY, NAME or EXPORTS, or "; no export table"

  bool Fail(const std::string& why) {
    error = "line " + std::to_string(line) + ": " + why;
    return false;
  }

  // The place of the export at `ordinal`, made when it is new.
  size_t At(uint32_t ordinal) {
    std::vector<ModelExport>& e = *exports;
    if (inOrder) {
      if (e.empty() || e.back().ordinal < ordinal) return Add(ordinal);
      auto found = std::lower_bound(e.begin(), e.end(), ordinal,
                                    [](const ModelExport& x, uint32_t o) { return x.ordinal < o; });
      if (found->ordinal == ordinal) return static_cast<size_t>(found - e.begin());
      inOrder = false;
      index.reserve(e.size() * 2);
      for (size_t i = 0; i < e.size(); ++i) index.emplace(e[i].ordinal, i);
    }
    auto found = index.find(ordinal);
    if (found != index.end()) return found->second;
    size_t at = Add(ordinal);
    index.emplace(ordinal, at);
    return at;
  }

  size_t Add(uint32_t ordinal) {
    exports->emplace_back();
    exports->back().ordinal = ordinal;
    firstEntry.push_back(SIZE_MAX);
    noname.push_back(0);
    return exports->size() - 1;
  }

  // The exports in ordinal order, each beside its own NONAME.
  void Sort() {
    if (inOrder) return;
    std::vector<ModelExport>& e = *exports;
    std::vector<size_t> order(e.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&e](size_t a, size_t b) { return e[a].ordinal < e[b].ordinal; });
    std::vector<ModelExport> sorted;
    sorted.reserve(e.size());
    std::vector<uint8_t> flags(e.size());
    for (size_t i = 0; i < order.size(); ++i) {
      sorted.push_back(std::move(e[order[i]]));
      flags[i] = noname[order[i]];
    }
    e.swap(sorted);
    noname.swap(flags);
  }

  bool SetForwarder(ModelExport& e, std::string_view target) {
    if (e.forwarder && *e.forwarder != target) return Fail("two forwarders for @" + std::to_string(e.ordinal));
    e.forwarder = std::string(target);
    return true;
  }
};

}  // namespace

const char kDefNativeViewLine[] =
    "; the native view of an ARM64X image (lld-link /defArm64Native:); its EC view: --view=ec";
const char kDefEcViewLine[] = "; the EC view of an ARM64X image, for x64 and ARM64EC code (lld-link /def:)";

namespace {

// "; machine 0x14C (i386)" and "; cannot hold: @N WHAT [HEX]".
bool ReadComment(std::string_view line, Reading* r, ExportModel* model) {
  size_t semicolon = line.find_first_not_of(" \t");
  if (semicolon == std::string_view::npos || line[semicolon] != ';') return true;
  std::string_view rest = line.substr(semicolon);
  if (rest == kNoExportTable) r->statement = true;
  if (rest == kDefEcViewLine) model->ecViewOnly = true;
  if (rest.compare(0, sizeof kAliasOf - 1, kAliasOf) == 0) {
    uint32_t ordinal = 0;
    if (!ParseNumber(rest, sizeof kAliasOf - 1, &ordinal)) return r->Fail("an alias comment without its ordinal");
    r->aliasOf = ordinal;
    return true;
  }
  if (rest.compare(0, 12, "; machine 0x") == 0) {
    size_t end = rest.find_first_not_of("0123456789abcdefABCDEF", 12);
    std::string digits(rest.substr(12, end == std::string_view::npos ? std::string_view::npos : end - 12));
    if (digits.empty() || digits.size() > 8) return r->Fail("a machine comment without its number");
    model->machine = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    return true;
  }
  if (rest.compare(0, sizeof kCannotHold - 1, kCannotHold) != 0) return true;
  std::vector<Token> words;
  Tokenize(rest.substr(sizeof kCannotHold - 1), &words);
  std::string bytes;
  auto hex = [&bytes](std::string_view text) { return json_text::DecodeHex(std::string(text), &bytes); };
  if (words.size() == 2 && words[0].text == "module" && hex(words[1].text)) {
    model->module = bytes;
    return true;
  }
  uint32_t ordinal = 0;
  if (words.size() < 2 || words[0].text.empty() || words[0].text[0] != '@' || !ParseNumber(words[0].text, 1, &ordinal)) {
    return r->Fail("a \"cannot hold\" comment without its @ordinal");
  }
  std::string_view what = words[1].text;
  bytes.clear();
  bool withBytes = words.size() == 2 || (words.size() == 3 && hex(words[2].text));
  const size_t at = r->At(ordinal);
  ModelExport& e = (*r->exports)[at];
  if (what == "name" && withBytes) {
    e.names.push_back(bytes);
  } else if (what == "forwarder" && withBytes) {
    return r->SetForwarder(e, bytes);
  } else if (what == "noname" && words.size() == 2) {
    r->noname[at] = 1;
  } else if (what == "data" && words.size() == 2) {
    e.data = true;
  } else {
    return r->Fail("a \"cannot hold\" comment of no known kind");
  }
  return true;
}

bool ReadEntry(const std::vector<Token>& t, size_t at, Reading* r) {
  if (at >= t.size() || (t[at].text == "=" && !t[at].quoted)) return r->Fail("an entry without its name");
  std::string_view name = t[at++].text;
  std::optional<std::string_view> target;
  if (at < t.size() && t[at].text == "=" && !t[at].quoted) {
    if (++at >= t.size()) return r->Fail("'=' without a target");
    target = t[at++].text;
  }
  uint32_t ordinal = 0;
  bool haveOrdinal = false, noname = false, data = false;
  for (; at < t.size(); ++at) {
    const Token& w = t[at];
    if (!w.quoted && !w.text.empty() && w.text[0] == '@') {
      // "@12", or "@ 12"
      if (w.text.size() == 1 && at + 1 < t.size() && ParseNumber(t[at + 1].text, 0, &ordinal)) {
        ++at;
      } else if (!ParseNumber(w.text, 1, &ordinal)) {
        return r->Fail("'" + std::string(w.text) + "' is not an ordinal");
      }
      haveOrdinal = true;
    } else if (Is(w, "NONAME")) {
      noname = true;
    } else if (Is(w, "DATA")) {
      data = true;
    } else if (Is(w, "PRIVATE") || Is(w, "CONSTANT")) {
    } else {
      return r->Fail("'" + std::string(w.text) + "' after the entry of " + std::string(name));
    }
  }
  // An alias takes the ordinal its comment names, and forwards as the first
  // name does; its '= first' names code, which the table does not keep.
  bool alias = !haveOrdinal && r->aliasOf;
  if (alias) {
    ordinal = *r->aliasOf;
    haveOrdinal = true;
  }
  r->aliasOf.reset();
  if (!haveOrdinal && r->withoutOrdinals && !noname) {
    // Matched by its name alone; name = function renames code, as below.
    ModelExport e;
    e.ordinalKnown = false;
    e.names.emplace_back(name);
    e.data = data;
    if (target && target->find('.') != std::string_view::npos) e.forwarder = std::string(*target);
    r->unnumbered.push_back(std::move(e));
    return true;
  }
  if (!haveOrdinal && noname) return r->Fail(std::string(name) + " is NONAME without its @ordinal, all a program has of it");
  if (!haveOrdinal) {
    return r->Fail(std::string(name) +
                   " has no @ordinal: a baseline needs every export's ordinal (names alone: --ignore-ordinals)");
  }
  const size_t place = r->At(ordinal);
  ModelExport& e = (*r->exports)[place];
  size_t& first = r->firstEntry[place];
  // An alias's '= first' names the export's first name, dots and all.
  bool ofFirst = alias && target && first < e.names.size() && e.names[first] == *target;
  if (noname) {
    r->noname[place] = 1;
  } else {
    if (first == SIZE_MAX) first = e.names.size();
    e.names.emplace_back(name);
  }
  // name = module.function forwards; name = function only renames an
  // internal symbol, which the export table does not keep.
  if (target && !ofFirst && target->find('.') != std::string_view::npos && !r->SetForwarder(e, *target)) return false;
  if (data) e.data = true;
  return true;
}

}  // namespace

bool ReadDef(const char* text, size_t length, ExportModel* model, std::string* error, bool withoutOrdinals) {
  *model = ExportModel();
  Reading r;
  r.exports = &model->exports;
  r.withoutOrdinals = withoutOrdinals;
  // Read where it lies: lines and words are views of the text.
  const std::string_view all(text, length);
  // Room for an export a line, made once (only what is used is touched), so
  // that the table is not moved as it grows; up to a bound, past which it
  // grows as any vector does.
  model->exports.reserve(std::min<size_t>(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1,
                                          size_t{1} << 18));
  size_t start = all.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  enum { kHead, kExports, kOther } section = kHead;
  std::vector<Token> t;
  bool ok = true;
  while (ok && start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    ++r.line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) {
      ok = r.Fail("a NUL byte");
      break;
    }
    ok = ReadComment(line, &r, model);
    if (!ok) break;
    if (!Tokenize(line, &t)) {
      ok = r.Fail("a quote that does not end on its line");
      break;
    }
    if (t.empty()) continue;
    // An alias comment names the entry on the next line, and nothing else.
    std::optional<uint32_t> alias = std::exchange(r.aliasOf, std::nullopt);
    size_t at = 0;
    if (Is(t[0], "LIBRARY") || Is(t[0], "NAME")) {
      r.statement = true;
      model->haveDirectory = true;
      if (t.size() > 1 && !(t[1].text == "=" && !t[1].quoted) && !Is(t[1], "BASE")) model->module = std::string(t[1].text);
      section = kHead;
      continue;
    }
    if (Is(t[0], "EXPORTS")) {
      r.statement = true;
      model->haveDirectory = true;
      section = kExports;
      if (t.size() == 1) continue;
      at = 1;
    } else if (!t[0].quoted && IsKeyword(t[0].text)) {
      // DESCRIPTION, HEAPSIZE, SECTIONS, IMPORTS ...: nothing of the table.
      section = kOther;
      continue;
    }
    if (section == kOther) continue;
    if (section != kExports) {
      ok = r.Fail("'" + std::string(t[0].text) + "' before EXPORTS");
      break;
    }
    r.aliasOf = alias;
    ok = ReadEntry(t, at, &r);
  }
  if (ok && !r.statement) {
    r.error = "no LIBRARY, NAME or EXPORTS: not a .def";
    ok = false;
  }
  if (!ok) {
    *error = r.error;
    return false;
  }
  if (!model->exports.empty()) model->haveDirectory = true;
  r.Sort();
  for (size_t i = 0; i < model->exports.size(); ++i) {
    if (r.noname[i] != 0 && !model->exports[i].names.empty()) {
      *error = "@" + std::to_string(model->exports[i].ordinal) + " is NONAME and has a name";
      return false;
    }
  }
  if (!r.unnumbered.empty()) model->haveDirectory = true;
  for (ModelExport& e : r.unnumbered) model->exports.push_back(std::move(e));
  return true;
}
