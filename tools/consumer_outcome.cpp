/*
 * Judges how a program's imports fare when one version of a DLL replaces another, and writes the
 * verdict as text or JSON. JudgeConsumer keeps the imports whose module resolves to the DLL, looks
 * each one up in both export tables and compares the two hits. Imports that come out unharmed are
 * counted but not kept; the rest go into the report in import order. Both writers append to the
 * caller's string and read only the finished report.
 */
#include "consumer_outcome.h"

#include <algorithm>

#include "json_text.h"

namespace {

// The export's names, space-separated, in its own order.
std::string Names(const DiffSide& side, int64_t e) {
  if (e < 0) return "(nothing)";
  const size_t i = static_cast<size_t>(e);
  if (side.NameCount(i) == 0) return "(ordinal-only)";
  std::string text;
  for (uint32_t k = 0; k < side.NameCount(i); ++k) {
    if (k != 0) text += ' ';
    text += side.Name(i, k);
  }
  return text;
}

std::string Forwarder(const DiffSide& side, size_t e) {
  return side.Forwarded(e) ? std::string(side.Forwarder(e)) : "(not forwarded)";
}

// Exports can have several names, so one in common is enough. An export without names shares none,
// which makes a named OLD export differ from a nameless NEW one.
bool ShareAName(const DiffSide& a, size_t i, const DiffSide& b, size_t j) {
  for (uint32_t k = 0; k < a.NameCount(i); ++k) {
    for (uint32_t l = 0; l < b.NameCount(j); ++l) {
      if (a.Name(i, k) == b.Name(j, l)) return true;
    }
  }
  return false;
}

// Control bytes as \xHH, as --diff's lines show names.
std::string Shown(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are not negative: they fail the test below 0x20 and pass
  // through unchanged. Byte 0x1B becomes \x1B, from digits[1] and digits[11].
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The key goes out unescaped, so it must be a plain literal. When EncodeString returns false, a
// second member with the suffix _hex carries the exact bytes; a name can thus yield two members.
void JsonString(std::string* out, const char* key, const std::string& value) {
  auto emit = [out](const char* b, size_t n) { out->append(b, n); };
  *out += '"';
  *out += key;
  *out += "\":";
  if (json_text::EncodeString(value.data(), value.size(), emit)) return;
  *out += ",\"";
  *out += key;
  *out += "_hex\":";
  json_text::EncodeHex(value.data(), value.size(), emit);
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kRetargeted: return "retargeted";
    case Outcome::kWrongFunction: return "wrong-function";
    case Outcome::kCallFails: return "call-fails";
    case Outcome::kLoadFails: return "load-fails";
  }
  return "ok";
}

std::string ModuleKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  // Any dot counts, so "KERNEL32" becomes "kernel32.dll" while "driver.drv" keeps its extension.
  if (key.find('.') == std::string::npos) key += ".dll";
  return key;
}

ConsumerReport JudgeConsumer(const std::string& path, const std::string& consumerName, const ImportList& imports,
                             const JudgedTables& tables, const std::vector<std::string>& dllNames,
                             const ApiSetSchema* schema) {
  ConsumerReport report;
  report.path = path;
  const DiffSide &before = tables.before, &after = tables.after;
  for (const ImportedModule& module : imports.modules) {
    std::string key = ModuleKey(module.name);
    if (schema != nullptr && IsApiSetName(module.name)) {
      std::string host;
      // Without a host the key stays the API-set name itself, which can still match an entry of
      // dllNames.
      if (schema->Find(module.name, consumerName, &host) == ApiSetSchema::Found::kHost) key = ModuleKey(host);
    }
    if (std::find(dllNames.begin(), dllNames.end(), key) == dllNames.end()) continue;
    for (const ImportedFunction& f : module.functions) {
      ++report.imports;
      ImportOutcome o;
      o.module = module.name;
      o.delay = module.delay;
      o.byOrdinal = f.byOrdinal;
      o.ordinal = f.ordinal;
      o.name = f.name;
      const Outcome missing = module.delay ? Outcome::kCallFails : Outcome::kLoadFails;
      // The exports OLD and NEW give the import; -1 where one has none.
      const int64_t was = f.byOrdinal ? tables.was.FindOrdinal(f.ordinal) : tables.was.FindName(f.name);
      const int64_t is = f.byOrdinal ? tables.is.FindOrdinal(f.ordinal) : tables.is.FindName(f.name);
      // A -1 turns into a huge index here, so w may be used only after a check that was >= 0, and
      // i only once is < 0 has been ruled out.
      const size_t w = static_cast<size_t>(was), i = static_cast<size_t>(is);
      // The first match wins. A missing export counts even if OLD lacked it too. An ordinal whose
      // OLD export has no names cannot be compared by name, so only its forwarder is checked. An
      // import found in NEW alone stays ok.
      if (is < 0) {
        o.outcome = missing;
      } else if (f.byOrdinal && was >= 0 && before.NameCount(w) != 0 && !ShareAName(before, w, after, i)) {
        // Nothing fails: the program calls whatever NEW has at the ordinal.
        o.outcome = Outcome::kWrongFunction;
        o.was = Names(before, was);
        o.now = Names(after, is);
      } else if (was >= 0 && (before.Forwarded(w) != after.Forwarded(i) ||
                              (before.Forwarded(w) && before.Forwarder(w) != after.Forwarder(i)))) {
        o.outcome = Outcome::kRetargeted;
        o.was = Forwarder(before, w);
        o.now = Forwarder(after, i);
      }
      if (o.outcome == Outcome::kOk) continue;
      // Works because the enumerators are declared from mildest to worst.
      report.worst = std::max(report.worst, o.outcome);
      report.affected.push_back(std::move(o));
    }
  }
  return report;
}

void AppendConsumerText(std::string* out, const ConsumerReport& r) {
  *out += "consumer " + Shown(r.path) + ": " + OutcomeName(r.worst) + "\n";
  for (const ImportOutcome& o : r.affected) {
    *out += "  ";
    *out += OutcomeName(o.outcome);
    *out += ' ';
    *out += o.byOrdinal ? "@" + std::to_string(o.ordinal) : Shown(o.name);
    // JudgeConsumer fills was and now for these two outcomes only.
    if (o.outcome == Outcome::kWrongFunction || o.outcome == Outcome::kRetargeted) {
      *out += " (" + Shown(o.was) + " -> " + Shown(o.now) + ")";
    }
    if (o.delay) *out += " [delay-loaded]";
    *out += "\n";
  }
}

void AppendConsumerJson(std::string* out, const ConsumerReport& r) {
  *out += '{';
  JsonString(out, "consumer", r.path);
  *out += ",\"outcome\":\"";
  *out += OutcomeName(r.worst);
  *out += "\",\"imports\":[";
  for (size_t i = 0; i < r.affected.size(); ++i) {
    const ImportOutcome& o = r.affected[i];
    if (i) *out += ',';
    *out += '{';
    JsonString(out, "module", o.module);
    *out += ',';
    // Exactly one of name and ordinal is non-null, which tells a reader how the import was made.
    if (o.byOrdinal) {
      *out += "\"name\":null";
    } else {
      JsonString(out, "name", o.name);
    }
    *out += ",\"ordinal\":";
    if (o.byOrdinal) {
      json_text::AppendNumber(out, o.ordinal);
    } else {
      *out += "null";
    }
    *out += ",\"delay\":";
    *out += o.delay ? "true" : "false";
    *out += ",\"outcome\":\"";
    *out += OutcomeName(o.outcome);
    *out += '"';
    // These members are absent for the other outcomes, not null.
    if (o.outcome == Outcome::kWrongFunction || o.outcome == Outcome::kRetargeted) {
      *out += ',';
      JsonString(out, "was", o.was);
      *out += ',';
      JsonString(out, "now", o.now);
    }
    *out += '}';
  }
  *out += "]}\n";
}
