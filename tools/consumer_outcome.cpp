#include "consumer_outcome.h"

#include <algorithm>
#include <map>

#include "json_text.h"

namespace {

struct Side {
  std::map<std::string, const ModelExport*> byName;
  std::map<uint32_t, const ModelExport*> byOrdinal;
};

Side Index(const ExportModel& model) {
  Side side;
  for (const ModelExport& e : model.exports) {
    side.byOrdinal.emplace(e.ordinal, &e);
    for (const std::string& n : e.names) side.byName.emplace(n, &e);
  }
  return side;
}

std::string Names(const ModelExport* e) {
  if (e == nullptr) return "(nothing)";
  if (e->names.empty()) return "(ordinal-only)";
  std::string text;
  for (const std::string& n : e->names) text += (text.empty() ? "" : " ") + n;
  return text;
}

std::string Forwarder(const ModelExport* e) { return e->forwarder ? *e->forwarder : "(not forwarded)"; }

bool ShareAName(const ModelExport* a, const ModelExport* b) {
  for (const std::string& n : a->names) {
    if (std::find(b->names.begin(), b->names.end(), n) != b->names.end()) return true;
  }
  return false;
}

// Control bytes as \xHH, as --diff's lines show names.
std::string Shown(const std::string& text) {
  std::string out;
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
  if (key.find('.') == std::string::npos) key += ".dll";
  return key;
}

ConsumerReport JudgeConsumer(const std::string& path, const std::string& consumerName, const ImportList& imports,
                             const ExportModel& before, const ExportModel& after,
                             const std::vector<std::string>& dllNames, const ApiSetSchema* schema) {
  ConsumerReport report;
  report.path = path;
  const Side old = Index(before), now = Index(after);
  for (const ImportedModule& module : imports.modules) {
    std::string key = ModuleKey(module.name);
    if (schema != nullptr && IsApiSetName(module.name)) {
      std::string host;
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
      const ModelExport *was = nullptr, *is = nullptr;
      if (f.byOrdinal) {
        auto a = old.byOrdinal.find(f.ordinal);
        auto b = now.byOrdinal.find(f.ordinal);
        was = a == old.byOrdinal.end() ? nullptr : a->second;
        is = b == now.byOrdinal.end() ? nullptr : b->second;
      } else {
        auto a = old.byName.find(f.name);
        auto b = now.byName.find(f.name);
        was = a == old.byName.end() ? nullptr : a->second;
        is = b == now.byName.end() ? nullptr : b->second;
      }
      if (is == nullptr) {
        o.outcome = missing;
      } else if (f.byOrdinal && was != nullptr && !was->names.empty() && !ShareAName(was, is)) {
        // Nothing fails: the program calls whatever NEW has at the ordinal.
        o.outcome = Outcome::kWrongFunction;
        o.was = Names(was);
        o.now = Names(is);
      } else if (was != nullptr && was->forwarder != is->forwarder) {
        o.outcome = Outcome::kRetargeted;
        o.was = Forwarder(was);
        o.now = Forwarder(is);
      }
      if (o.outcome == Outcome::kOk) continue;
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
