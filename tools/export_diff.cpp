#include "export_diff.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "demangle.h"
#include "json_text.h"

namespace {

struct Summary {
  std::map<std::string_view, const ModelExport*> byName;  // a name listed twice: its lowest ordinal
  std::map<uint32_t, const ModelExport*> byOrdinal;
};

Summary Summarise(const ExportModel& m) {
  Summary s;
  for (const ModelExport& e : m.exports) {  // in ordinal order: the lowest first
    if (e.ordinalKnown) s.byOrdinal.emplace(e.ordinal, &e);
    for (const std::string& name : e.names) s.byName.emplace(name, &e);
  }
  return s;
}

// Code on one side and data on the other, where both sides say which.
bool KindChanged(const ModelExport& old, const ModelExport& now) {
  return !old.forwarder && !now.forwarder && old.kindKnown && now.kindKnown && old.data != now.data;
}

}  // namespace

ExportDiff DiffModels(const ExportModel& before, const ExportModel& after, bool ignoreOrdinals) {
  Summary a = Summarise(before), b = Summarise(after);
  ExportDiff d;
  d.ignoreOrdinals = ignoreOrdinals;
  if (before.machine && after.machine && *before.machine != *after.machine) {
    d.machine = std::make_pair(*before.machine, *after.machine);
  }
  if (before.module && after.module && *before.module != *after.module) {
    d.module = std::make_pair(*before.module, *after.module);
  }
  for (const auto& [name, old] : a.byName) {
    auto found = b.byName.find(name);
    if (found == b.byName.end()) {
      d.removed.push_back({std::string(name), old->ordinal, 0, old->ordinalKnown});
      continue;
    }
    const ModelExport& now = *found->second;
    // Without --ignore-ordinals both sides know every ordinal (ReadDef).
    if (now.ordinal != old->ordinal && !ignoreOrdinals) {
      d.renumbered.push_back({std::string(name), old->ordinal, now.ordinal});
    }
    if (now.forwarder != old->forwarder) {
      d.retargeted.push_back({std::string(name), old->ordinal, old->forwarder, now.forwarder});
    }
    if (KindChanged(*old, now)) d.rekinded.push_back({std::string(name), old->ordinal, old->ordinalKnown, old->data});
  }
  for (const auto& [name, now] : b.byName) {
    if (a.byName.count(name) == 0) d.added.push_back({std::string(name), now->ordinal, 0, now->ordinalKnown});
  }
  // An export by ordinal alone is gone when nothing is exported at that
  // ordinal any more; one given a name keeps working for programs linked to
  // it, as long as it is still what it forwarded to.
  for (const auto& [ordinal, old] : a.byOrdinal) {
    if (!old->names.empty()) continue;
    auto found = b.byOrdinal.find(ordinal);
    if (found == b.byOrdinal.end()) {
      d.removedOrdinals.push_back(ordinal);
    } else if (found->second->forwarder != old->forwarder) {
      d.retargetedOrdinals.push_back({std::string(), ordinal, old->forwarder, found->second->forwarder});
    } else if (KindChanged(*old, *found->second)) {
      d.rekindedOrdinals.push_back({std::string(), ordinal, true, old->data});
    }
  }
  for (const auto& [ordinal, now] : b.byOrdinal) {
    if (now->names.empty() && a.byOrdinal.count(ordinal) == 0) d.addedOrdinals.push_back(ordinal);
  }
  return d;
}

namespace {

// Strings in the text of --diff: control bytes as \xHH, so that no name can
// make a line of its own.
void AppendShown(std::string* out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out->append(escape, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

void AppendShownName(std::string* out, const std::string& name, bool demangle) {
  std::string text;
  AppendShown(out, demangle && Demangle(name.data(), name.size(), &text) ? text : name);
}

// What a side forwards to, in the text.
void AppendTarget(std::string* out, const std::optional<std::string>& forwarder) {
  if (forwarder) {
    AppendShown(out, *forwarder);
  } else {
    out->append("(not forwarded)");
  }
}

void AppendMachine(std::string* out, uint32_t machine) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(machine));
  out->append(number);
  if (const char* name = MachineName(machine)) {
    out->append(" (");
    out->append(name);
    out->push_back(')');
  }
}

// Before each line of a change that breaks: what `grep '^!'` finds.
const char kBreaks[] = "! ";

// "WORD NAME @N", or "WORD NAME @N -> @M" for a renumbered name; "WORD NAME"
// for a name of a .def without its ordinal.
void AppendNameLines(std::string* out, const char* word, const std::vector<ExportDiff::Name>& names,
                     bool renumbered, bool demangle, bool breaks) {
  for (const auto& n : names) {
    if (breaks) out->append(kBreaks);
    out->append(word);
    AppendShownName(out, n.name, demangle);
    if (n.ordinalKnown) {
      out->append(" @");
      json_text::AppendNumber(out, n.ordinal);
    }
    if (renumbered) {
      out->append(" -> @");
      json_text::AppendNumber(out, n.newOrdinal);
    }
    out->push_back('\n');
  }
}

void AppendOrdinalLines(std::string* out, const char* word, const std::vector<uint32_t>& ordinals, bool breaks) {
  for (uint32_t ordinal : ordinals) {
    if (breaks) out->append(kBreaks);
    out->append(word);
    json_text::AppendNumber(out, ordinal);
    out->push_back('\n');
  }
}

void AppendRetargetLines(std::string* out, const std::vector<ExportDiff::Retarget>& changes, bool demangle) {
  for (const auto& r : changes) {
    out->append(kBreaks);
    if (r.name.empty()) {
      out->append("retargeted ordinal-only @");
      json_text::AppendNumber(out, r.ordinal);
    } else {
      out->append("retargeted ");
      AppendShownName(out, r.name, demangle);
    }
    out->push_back(' ');
    AppendTarget(out, r.before);
    out->append(" -> ");
    AppendTarget(out, r.after);
    out->push_back('\n');
  }
}

const char* KindName(bool data) { return data ? "data" : "code"; }

// "kind NAME code -> data", "kind ordinal-only @N data -> code".
void AppendKindLines(std::string* out, const std::vector<ExportDiff::Rekind>& changes, bool demangle) {
  for (const auto& k : changes) {
    out->append(kBreaks);
    if (k.name.empty()) {
      out->append("kind ordinal-only @");
      json_text::AppendNumber(out, k.ordinal);
    } else {
      out->append("kind ");
      AppendShownName(out, k.name, demangle);
    }
    out->push_back(' ');
    out->append(KindName(k.wasData));
    out->append(" -> ");
    out->append(KindName(!k.wasData));
    out->push_back('\n');
  }
}

void AppendCount(std::string* out, size_t n, const char* one, const char* many) {
  json_text::AppendNumber(out, n);
  out->append(n == 1 ? one : many);
}

}  // namespace

void AppendDiffText(std::string* out, const ExportDiff& d, bool demangle) {
  AppendDiffLines(out, d, demangle);
  AppendDiffSummary(out, d.Changes(), d.Breaking());
}

void AppendDiffSummary(std::string* out, size_t changes, size_t breaking) {
  AppendCount(out, changes, " change: ", " changes: ");
  AppendCount(out, breaking, " breaks programs linked to OLD, ", " break programs linked to OLD, ");
  AppendCount(out, changes - breaking, " does not\n", " do not\n");
}

void AppendDiffLines(std::string* out, const ExportDiff& d, bool demangle) {
  if (d.machine) {
    out->append(kBreaks);
    out->append("machine ");
    AppendMachine(out, d.machine->first);
    out->append(" -> ");
    AppendMachine(out, d.machine->second);
    out->push_back('\n');
  }
  if (d.module) {
    out->append("module ");
    AppendShown(out, d.module->first);
    out->append(" -> ");
    AppendShown(out, d.module->second);
    out->push_back('\n');
  }
  AppendNameLines(out, "removed ", d.removed, false, demangle, true);
  AppendOrdinalLines(out, "removed ordinal-only @", d.removedOrdinals, true);
  AppendNameLines(out, "renumbered ", d.renumbered, true, demangle, true);
  AppendRetargetLines(out, d.retargeted, demangle);
  AppendRetargetLines(out, d.retargetedOrdinals, demangle);
  AppendKindLines(out, d.rekinded, demangle);
  AppendKindLines(out, d.rekindedOrdinals, demangle);
  AppendNameLines(out, "added ", d.added, false, demangle, false);
  AppendOrdinalLines(out, "added ordinal-only @", d.addedOrdinals, false);
}

namespace {

void AppendKey(std::string* out, const char* key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

// "key":"..." and, when the bytes are not UTF-8, ,"key_hex":"...".
void AppendStringField(std::string* out, const char* key, const std::string& bytes) {
  AppendKey(out, key);
  if (json_text::AppendString(out, bytes.data(), bytes.size())) return;
  out->push_back(',');
  AppendKey(out, (std::string(key) + "_hex").c_str());
  json_text::EncodeHex(bytes.data(), bytes.size(), [out](const char* b, size_t n) { out->append(b, n); });
}

void AppendOptionalStringField(std::string* out, const char* key, const std::optional<std::string>& bytes) {
  if (bytes) {
    AppendStringField(out, key, *bytes);
  } else {
    AppendKey(out, key);
    out->append("null");
  }
}

// "name":... and, with `demangle`, "demangled": the text, or null.
void AppendNameFields(std::string* out, const std::string& name, bool demangle) {
  AppendStringField(out, "name", name);
  if (!demangle) return;
  std::string text;
  out->push_back(',');
  if (Demangle(name.data(), name.size(), &text)) {
    AppendStringField(out, "demangled", text);
  } else {
    AppendKey(out, "demangled");
    out->append("null");
  }
}

void AppendNames(std::string* out, const char* key, const std::vector<ExportDiff::Name>& names,
                 bool renumbered, bool demangle) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out->push_back(',');
    out->push_back('{');
    AppendNameFields(out, names[i].name, demangle);
    out->append(renumbered ? ",\"old_ordinal\":" : ",\"ordinal\":");
    if (names[i].ordinalKnown) {
      json_text::AppendNumber(out, names[i].ordinal);
    } else {
      out->append("null");
    }
    if (renumbered) {
      out->append(",\"new_ordinal\":");
      json_text::AppendNumber(out, names[i].newOrdinal);
    }
    out->push_back('}');
  }
  out->push_back(']');
}

void AppendRetargets(std::string* out, const char* key, const std::vector<ExportDiff::Retarget>& changes,
                     bool demangle) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < changes.size(); ++i) {
    const ExportDiff::Retarget& r = changes[i];
    if (i) out->push_back(',');
    out->push_back('{');
    if (r.name.empty()) {
      AppendKey(out, "ordinal");
    } else {
      AppendNameFields(out, r.name, demangle);
      out->push_back(',');
      AppendKey(out, "ordinal");
    }
    json_text::AppendNumber(out, r.ordinal);
    out->push_back(',');
    AppendOptionalStringField(out, "old_forwarder", r.before);
    out->push_back(',');
    AppendOptionalStringField(out, "new_forwarder", r.after);
    out->push_back('}');
  }
  out->push_back(']');
}

void AppendKinds(std::string* out, const char* key, const std::vector<ExportDiff::Rekind>& changes, bool demangle) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < changes.size(); ++i) {
    const ExportDiff::Rekind& k = changes[i];
    if (i) out->push_back(',');
    out->push_back('{');
    if (!k.name.empty()) {
      AppendNameFields(out, k.name, demangle);
      out->push_back(',');
    }
    AppendKey(out, "ordinal");
    if (k.ordinalKnown) {
      json_text::AppendNumber(out, k.ordinal);
    } else {
      out->append("null");
    }
    out->append(",\"old_kind\":\"");
    out->append(KindName(k.wasData));
    out->append("\",\"new_kind\":\"");
    out->append(KindName(!k.wasData));
    out->append("\"}");
  }
  out->push_back(']');
}

void AppendOrdinals(std::string* out, const char* key, const std::vector<uint32_t>& ordinals) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < ordinals.size(); ++i) {
    if (i) out->push_back(',');
    json_text::AppendNumber(out, ordinals[i]);
  }
  out->push_back(']');
}

}  // namespace

void AppendDiffJson(std::string* out, const char* oldPath, const char* newPath, const ExportDiff& d,
                    bool demangle, const ExportDiff* countedWith) {
  const size_t changes = d.Changes() + (countedWith != nullptr ? countedWith->Changes() : 0);
  const size_t breaking = d.Breaking() + (countedWith != nullptr ? countedWith->Breaking() : 0);
  out->push_back('{');
  AppendStringField(out, "old", oldPath);
  out->push_back(',');
  AppendStringField(out, "new", newPath);
  out->append(",\"ignore_ordinals\":");
  out->append(d.ignoreOrdinals ? "true" : "false");
  out->append(",\"breaks\":");
  out->append(breaking != 0 ? "true" : "false");
  out->append(",\"machine\":");
  if (d.machine) {
    out->append("{\"old\":");
    json_text::AppendNumber(out, d.machine->first);
    out->append(",\"new\":");
    json_text::AppendNumber(out, d.machine->second);
    out->push_back('}');
  } else {
    out->append("null");
  }
  out->append(",\"module\":");
  if (d.module) {
    out->push_back('{');
    AppendStringField(out, "old", d.module->first);
    out->push_back(',');
    AppendStringField(out, "new", d.module->second);
    out->push_back('}');
  } else {
    out->append("null");
  }
  AppendNames(out, "removed", d.removed, false, demangle);
  AppendNames(out, "added", d.added, false, demangle);
  AppendNames(out, "renumbered", d.renumbered, true, demangle);
  AppendRetargets(out, "retargeted", d.retargeted, demangle);
  AppendOrdinals(out, "removed_ordinal_only", d.removedOrdinals);
  AppendOrdinals(out, "added_ordinal_only", d.addedOrdinals);
  AppendRetargets(out, "retargeted_ordinal_only", d.retargetedOrdinals, demangle);
  AppendKinds(out, "kind_changed", d.rekinded, demangle);
  AppendKinds(out, "kind_changed_ordinal_only", d.rekindedOrdinals, demangle);
  out->append(",\"changes\":");
  json_text::AppendNumber(out, changes);
  out->append(",\"breaking\":");
  json_text::AppendNumber(out, breaking);
  out->append("}\n");
}
