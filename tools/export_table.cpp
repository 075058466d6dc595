#include "export_table.h"

#include <algorithm>
#include <map>
#include <set>

#include "format.h"
#include "utf8_repair.h"

void ExportTable::Clear() {
  result = ListResult::kFailed;
  message = nullptr;
  haveDirectory = false;
  moduleAt = moduleLength = 0;
  base = numberOfFunctions = numberOfNames = 0;
  addressOfFunctions = addressOfNames = addressOfNameOrdinals = 0;
  pool.clear();
  names.clear();
  exports.clear();
}

size_t TableRecorder::Copy(const ViewString& text) {
  std::string& pool = table_.pool;
  // Grown here, from the program's own bytes only; the copy out of the view
  // then fits without moving the pool.
  if (pool.capacity() - pool.size() < text.length) {
    pool.reserve(std::max(pool.size() + text.length, pool.capacity() * 2));
  }
  size_t at = pool.size();
  pool.append(text.text, text.length);
  return at;
}

void TableRecorder::Directory(const ExportDirectoryFields& d) {
  table_.moduleAt = Copy(d.module);
  table_.moduleLength = d.module.length;
  table_.base = d.base;
  table_.numberOfFunctions = d.numberOfFunctions;
  table_.numberOfNames = d.numberOfNames;
  table_.addressOfFunctions = d.addressOfFunctions;
  table_.addressOfNames = d.addressOfNames;
  table_.addressOfNameOrdinals = d.addressOfNameOrdinals;
  table_.haveDirectory = true;
}

void TableRecorder::Entry(const ExportEntry& entry) {
  RecordedExport e{entry.ordinal, entry.rva, static_cast<uint32_t>(table_.names.size()),
                   entry.nameCount, entry.forwarded, 0, 0};
  // The names' places are kept aside until all are copied: a fault halfway
  // leaves no half-recorded export behind.
  size_t firstName = table_.names.size();
  for (uint32_t i = 0; i < entry.nameCount; ++i) {
    const ViewString& name = entry.names[i].name;
    size_t at = Copy(name);
    table_.names.emplace_back(at, name.length);
  }
  if (entry.forwarded) {
    e.forwarderAt = Copy(entry.forwarder);
    e.forwarderLength = entry.forwarder.length;
  }
  e.firstName = static_cast<uint32_t>(firstName);
  table_.exports.push_back(e);
}

namespace {

void AppendEscape(std::string* out, unsigned code) {
  static const char kHex[] = "0123456789abcdef";
  char escape[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                    kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out->append(escape, 6);
}

void AppendNumber(std::string* out, uint32_t value) {
  char digits[kRowRoom + 1];
  // FormatRow's decimal digits, without its hexadecimal and tab.
  size_t length = FormatRow(digits, 0, value, "", 0);
  out->append(digits + 2, length - 3);
}

void AppendKey(std::string* out, const char* key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void AppendTableString(std::string* out, const ExportTable& t, size_t at, size_t length) {
  AppendJsonString(out, t.pool.data() + at, length);
}

void Drain(std::string* out, DrainFn drain) {
  if (drain != nullptr && out->size() >= (1 << 16)) drain(out);
}

const char* ResultName(ListResult result) {
  switch (result) {
    case ListResult::kListed:
      return "listed";
    case ListResult::kNoExports:
      return "no-exports";
    case ListResult::kFailed:
      break;
  }
  return "failed";
}

}  // namespace

void AppendJsonString(std::string* out, const char* bytes, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + length;
  out->push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: AppendEscape(out, c); break;
      }
      ++p;
      continue;
    }
    size_t sequence = WellFormedUtf8Length(p, static_cast<size_t>(end - p));
    if (sequence == 0) {
      AppendEscape(out, 0xDC00u + c);
      ++p;
    } else {
      out->append(reinterpret_cast<const char*>(p), sequence);
      p += sequence;
    }
  }
  out->push_back('"');
}

void AppendJsonListing(std::string* out, const char* path, const ExportTable& t, DrainFn drain) {
  out->append("{\"path\":");
  AppendJsonString(out, path, std::char_traits<char>::length(path));
  out->append(",\"result\":\"");
  out->append(ResultName(t.result));
  out->append("\",\"message\":");
  if (t.message) {
    AppendJsonString(out, t.message, std::char_traits<char>::length(t.message));
  } else {
    out->append("null");
  }
  out->append(",\"module\":");
  if (t.haveDirectory) {
    AppendTableString(out, t, t.moduleAt, t.moduleLength);
  } else {
    out->append("null");
  }
  const std::pair<const char*, uint32_t> numbers[] = {
      {"base", t.base},
      {"number_of_functions", t.numberOfFunctions},
      {"number_of_names", t.numberOfNames},
      {"address_of_functions", t.addressOfFunctions},
      {"address_of_names", t.addressOfNames},
      {"address_of_name_ordinals", t.addressOfNameOrdinals}};
  for (const auto& field : numbers) {
    out->push_back(',');
    AppendKey(out, field.first);
    if (t.haveDirectory) {
      AppendNumber(out, field.second);
    } else {
      out->append("null");
    }
  }
  out->append(",\"exports\":[");
  bool first = true;
  for (const RecordedExport& e : t.exports) {
    if (!first) out->push_back(',');
    first = false;
    out->append("{\"ordinal\":");
    AppendNumber(out, e.ordinal);
    out->append(",\"rva\":");
    AppendNumber(out, e.rva);
    out->append(",\"names\":[");
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      if (i) out->push_back(',');
      const auto& name = t.names[e.firstName + i];
      AppendTableString(out, t, name.first, name.second);
    }
    out->append("],\"forwarder\":");
    if (e.forwarded) {
      AppendTableString(out, t, e.forwarderAt, e.forwarderLength);
    } else {
      out->append("null");
    }
    out->push_back('}');
    Drain(out, drain);
  }
  out->append("]}\n");
}

namespace {

// RFC 4180: quoted when it holds a comma, a quote or a line break, with
// each quote doubled. The bytes are the file's, as they are.
void AppendCsvField(std::string* out, const char* bytes, size_t length) {
  bool quote = false;
  for (size_t i = 0; i < length && !quote; ++i) {
    char c = bytes[i];
    quote = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    out->append(bytes, length);
    return;
  }
  out->push_back('"');
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '"') out->push_back('"');
    out->push_back(bytes[i]);
  }
  out->push_back('"');
}

void AppendCsvRowStart(std::string* out, const char* path, const ExportTable& t) {
  AppendCsvField(out, path, std::char_traits<char>::length(path));
  out->push_back(',');
  out->append(ResultName(t.result));
  out->push_back(',');
  if (t.message) AppendCsvField(out, t.message, std::char_traits<char>::length(t.message));
  out->push_back(',');
  if (t.haveDirectory) AppendCsvField(out, t.pool.data() + t.moduleAt, t.moduleLength);
  out->push_back(',');
}

}  // namespace

const char kCsvHeader[] = "path,result,message,module,ordinal,rva,name,forwarder\r\n";

void AppendCsvListing(std::string* out, const char* path, const ExportTable& t, DrainFn drain) {
  if (t.exports.empty()) {
    AppendCsvRowStart(out, path, t);
    out->append(",,,\r\n");
    return;
  }
  for (const RecordedExport& e : t.exports) {
    uint32_t rows = e.nameCount ? e.nameCount : 1;
    for (uint32_t i = 0; i < rows; ++i) {
      AppendCsvRowStart(out, path, t);
      AppendNumber(out, e.ordinal);
      out->push_back(',');
      AppendNumber(out, e.rva);
      out->push_back(',');
      if (e.nameCount) {
        const auto& name = t.names[e.firstName + i];
        AppendCsvField(out, t.pool.data() + name.first, name.second);
      }
      out->push_back(',');
      if (e.forwarded) AppendCsvField(out, t.pool.data() + e.forwarderAt, e.forwarderLength);
      out->append("\r\n");
    }
    Drain(out, drain);
  }
}

namespace {

struct Summary {
  std::map<std::string, uint32_t> byName;  // a name listed twice: its lowest ordinal
  std::set<uint32_t> ordinalOnly, every;
};

Summary Summarise(const ExportTable& t) {
  Summary s;
  for (const RecordedExport& e : t.exports) {
    s.every.insert(e.ordinal);
    if (e.nameCount == 0) s.ordinalOnly.insert(e.ordinal);
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const auto& name = t.names[e.firstName + i];
      s.byName.emplace(t.String(name.first, name.second), e.ordinal);  // ordinal order: lowest first
    }
  }
  return s;
}

// Names in the text of --diff: control bytes as \xHH, so that no name can
// make a line of its own.
void AppendShownName(std::string* out, const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out->append(escape, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

ExportDiff DiffTables(const ExportTable& before, const ExportTable& after) {
  Summary a = Summarise(before), b = Summarise(after);
  ExportDiff d;
  for (const auto& [name, ordinal] : a.byName) {
    auto found = b.byName.find(name);
    if (found == b.byName.end()) {
      d.removed.push_back({name, ordinal, 0});
    } else if (found->second != ordinal) {
      d.renumbered.push_back({name, ordinal, found->second});
    }
  }
  for (const auto& [name, ordinal] : b.byName) {
    if (a.byName.count(name) == 0) d.added.push_back({name, ordinal, 0});
  }
  // An export by ordinal alone is gone when nothing is exported at that
  // ordinal any more; one given a name keeps working for programs linked to it.
  for (uint32_t ordinal : a.ordinalOnly) {
    if (b.every.count(ordinal) == 0) d.removedOrdinals.push_back(ordinal);
  }
  for (uint32_t ordinal : b.ordinalOnly) {
    if (a.every.count(ordinal) == 0) d.addedOrdinals.push_back(ordinal);
  }
  return d;
}

namespace {

// "WORD NAME @N", or "WORD NAME @N -> @M" for a renumbered name.
void AppendNameLines(std::string* out, const char* word, const std::vector<ExportDiff::Name>& names,
                     bool renumbered) {
  for (const auto& n : names) {
    out->append(word);
    AppendShownName(out, n.name);
    out->append(" @");
    AppendNumber(out, n.ordinal);
    if (renumbered) {
      out->append(" -> @");
      AppendNumber(out, n.newOrdinal);
    }
    out->push_back('\n');
  }
}

void AppendOrdinalLines(std::string* out, const char* word, const std::vector<uint32_t>& ordinals) {
  for (uint32_t ordinal : ordinals) {
    out->append(word);
    AppendNumber(out, ordinal);
    out->push_back('\n');
  }
}

}  // namespace

void AppendDiffText(std::string* out, const ExportDiff& d) {
  AppendNameLines(out, "removed ", d.removed, false);
  AppendOrdinalLines(out, "removed ordinal-only @", d.removedOrdinals);
  AppendNameLines(out, "renumbered ", d.renumbered, true);
  AppendNameLines(out, "added ", d.added, false);
  AppendOrdinalLines(out, "added ordinal-only @", d.addedOrdinals);
}

namespace {

void AppendNames(std::string* out, const char* key, const std::vector<ExportDiff::Name>& names,
                 bool renumbered) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out->push_back(',');
    out->append("{\"name\":");
    AppendJsonString(out, names[i].name.data(), names[i].name.size());
    out->append(renumbered ? ",\"old_ordinal\":" : ",\"ordinal\":");
    AppendNumber(out, names[i].ordinal);
    if (renumbered) {
      out->append(",\"new_ordinal\":");
      AppendNumber(out, names[i].newOrdinal);
    }
    out->push_back('}');
  }
  out->push_back(']');
}

void AppendOrdinals(std::string* out, const char* key, const std::vector<uint32_t>& ordinals) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < ordinals.size(); ++i) {
    if (i) out->push_back(',');
    AppendNumber(out, ordinals[i]);
  }
  out->push_back(']');
}

}  // namespace

void AppendDiffJson(std::string* out, const char* oldPath, const char* newPath, const ExportDiff& d) {
  out->append("{\"old\":");
  AppendJsonString(out, oldPath, std::char_traits<char>::length(oldPath));
  out->append(",\"new\":");
  AppendJsonString(out, newPath, std::char_traits<char>::length(newPath));
  out->append(",\"breaks\":");
  out->append(d.Breaks() ? "true" : "false");
  AppendNames(out, "removed", d.removed, false);
  AppendNames(out, "added", d.added, false);
  AppendNames(out, "renumbered", d.renumbered, true);
  AppendOrdinals(out, "removed_ordinal_only", d.removedOrdinals);
  AppendOrdinals(out, "added_ordinal_only", d.addedOrdinals);
  out->append("}\n");
}
