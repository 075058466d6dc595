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

#include "json_text.h"
#include "utf8_repair.h"

namespace {

// Words dlltool's and ld's .def readers take as keywords (in any case, to be
// safe): a name spelt so is quoted.
const char* const kKeywords[] = {
    "NAME", "LIBRARY", "DESCRIPTION", "STACKSIZE", "HEAPSIZE", "CODE", "DATA", "SECTIONS",
    "EXPORTS", "IMPORTS", "VERSION", "BASE", "CONSTANT", "NONAME", "PRIVATE", "READ", "WRITE",
    "EXECUTE", "SHARED", "NONSHARED", "SINGLE", "MULTIPLE", "INITINSTANCE", "INITGLOBAL",
    "TERMINSTANCE", "TERMGLOBAL", "EXPORTAS", "ALIGNCOMM"};

const char kCannotHold[] = "; cannot hold: ";
const char kAliasOf[] = "; alias of @";
const char kNoExportTable[] = "; no export table";

bool IsKeyword(std::string_view word) {
  for (const char* k : kKeywords) {
    if (word.size() != std::strlen(k)) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(word[i])) == k[i];
    }
    if (same) return true;
  }
  return false;
}

bool IsIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A C identifier that is no keyword: written as it is.
bool IsPlainWord(const std::string& s, size_t from, size_t to, bool dashes) {
  if (from >= to || !IsIdentifierStart(s[from])) return false;
  for (size_t i = from + 1; i < to; ++i) {
    if (!IsIdentifierPart(s[i]) && !(dashes && s[i] == '-')) return false;
  }
  return !IsKeyword(s.substr(from, to - from));
}

// What a quoted string of a .def holds: printable, valid UTF-8, no '"'.
bool CanHold(const std::string& s) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F || c == '"') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t sequence = WellFormedUtf8Length(p + i, n - i);
    if (sequence == 0) return false;
    i += sequence;
  }
  return true;
}

void AppendQuotedUnlessPlain(std::string* out, const std::string& s, bool plain) {
  if (plain) {
    out->append(s);
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

// module.function with a plain module (dashes allowed: api-ms-win-...) and function.
bool IsPlainTarget(const std::string& t) {
  size_t dot = t.find('.');
  return dot != std::string::npos && IsPlainWord(t, 0, dot, true) && IsPlainWord(t, dot + 1, t.size(), false);
}

// A module name of dotted plain parts: kernel32.dll, api-ms-win-core-synch-l1-2-0.dll.
bool IsPlainModule(const std::string& m) {
  size_t from = 0;
  while (true) {
    size_t dot = m.find('.', from);
    size_t to = dot == std::string::npos ? m.size() : dot;
    if (!IsPlainWord(m, from, to, true)) return false;
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

// ld and dlltool number exports 1 to 65535.
bool CanHoldOrdinal(uint32_t ordinal) { return ordinal >= 1 && ordinal <= 0xFFFF; }

void AppendHex(std::string* out, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  }
}

void AppendDecimal(std::string* out, uint64_t value) { out->append(std::to_string(value)); }

void AppendUnheld(std::string* out, uint32_t ordinal, const char* what, const std::string* bytes) {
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

}  // namespace

namespace {

std::set<std::string> NamesOf(const ExportModel& model) {
  std::set<std::string> taken;
  for (const ModelExport& e : model.exports) taken.insert(e.names.begin(), e.names.end());
  return taken;
}

std::string Placeholder(const std::set<std::string>& taken, uint32_t ordinal) {
  std::string name = "ord" + std::to_string(ordinal);
  for (unsigned k = 2; taken.count(name) != 0; ++k) name = "ord" + std::to_string(ordinal) + "_" + std::to_string(k);
  return name;
}

}  // namespace

std::string NonameName(const ExportModel& model, uint32_t ordinal) { return Placeholder(NamesOf(model), ordinal); }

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
  DefShortfall unheld;
  if (model.machine) {
    char line[64];
    std::snprintf(line, sizeof line, "; machine 0x%X", static_cast<unsigned>(*model.machine));
    out->append(line);
    if (const char* name = MachineName(*model.machine)) {
      out->append(" (");
      out->append(name);
      out->push_back(')');
    }
    out->push_back('\n');
  }
  if (!model.haveDirectory) {
    out->append(kNoExportTable);
    out->push_back('\n');
    return unheld;
  }
  const std::string module = model.module.value_or(std::string());
  if (CanHold(module)) {
    out->append("LIBRARY ");
    AppendQuotedUnlessPlain(out, module, IsPlainModule(module));
    out->push_back('\n');
  } else if (!module.empty()) {
    out->append(kCannotHold);
    out->append("module ");
    AppendHex(out, module);
    out->push_back('\n');
    unheld.module = true;
  }
  out->append("EXPORTS\n");
  const std::set<std::string> taken = NamesOf(model);
  for (const ModelExport& e : model.exports) {
    bool forwarderHeld = !e.forwarder || (CanHold(*e.forwarder) && e.forwarder->find('.') != std::string::npos);
    bool ordinalHeld = CanHoldOrdinal(e.ordinal);
    bool entryHeld = forwarderHeld && ordinalHeld;
    // Each name in name-array order: an entry, or a comment with its bytes
    // that ReadDef takes back in its place (dlltool and ld pass over it).
    // ld gives no ordinal two names, so the names after the first are
    // aliases of it, each named by the comment line before it; ld gives
    // such an alias an ordinal of its own (the next after the highest),
    // with the same code: programs linked to the table find what they
    // found, but the table has an ordinal more.
    const std::string* primary = nullptr;
    std::string placeholder;
    if (e.names.empty() && entryHeld) placeholder = Placeholder(taken, e.ordinal);
    const std::vector<std::string> one{placeholder};
    for (const std::string& name : e.names.empty() ? one : e.names) {
      bool isPlaceholder = e.names.empty();
      if (!isPlaceholder && !(entryHeld && CanHold(name))) {
        AppendUnheld(out, e.ordinal, "name", &name);
        ++unheld.names;
        continue;
      }
      if (isPlaceholder && !entryHeld) continue;
      bool plain = isPlaceholder || IsPlainWord(name, 0, name.size(), false);
      if (primary != nullptr) {
        ++unheld.aliases;
        out->append(kAliasOf);
        AppendDecimal(out, e.ordinal);
        out->push_back('\n');
      }
      std::string symbol, note;
      if (decorator != nullptr) decorator->Decorate(e, name, &symbol, &note);
      // A comment line of its own, as ld's reader would take what follows a
      // ';' later in a line as more of the entry.
      if (!note.empty()) {
        out->append("; ");
        out->append(note);
        out->push_back('\n');
      }
      out->append("  ");
      // Name@8 and @Name@8 as dlltool -k reads them: plain when the name is.
      AppendQuotedUnlessPlain(out, decorator != nullptr ? symbol : name, plain);
      if (e.forwarder) {
        out->append(" = ");
        AppendQuotedUnlessPlain(out, *e.forwarder, IsPlainTarget(*e.forwarder));
      } else if (primary != nullptr) {
        out->append(" = ");
        AppendQuotedUnlessPlain(out, *primary, IsPlainWord(*primary, 0, primary->size(), false));
      }
      if (primary == nullptr) {
        out->append(" @");
        AppendDecimal(out, e.ordinal);
      }
      if (isPlaceholder) out->append(" NONAME");
      if (e.data && !e.forwarder) out->append(" DATA");
      out->push_back('\n');
      if (primary == nullptr) primary = &name;
    }
    bool anyEntry = primary != nullptr;
    if (!anyEntry) {
      if (e.names.empty()) {
        AppendUnheld(out, e.ordinal, "noname", nullptr);
        ++unheld.nonames;
      }
      if (e.forwarder) {
        AppendUnheld(out, e.ordinal, "forwarder", &*e.forwarder);
        ++unheld.forwarders;
      }
      if (e.data && !e.forwarder) AppendUnheld(out, e.ordinal, "data", nullptr);
    }
  }
  return unheld;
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
