#include "export_table.h"

#include <algorithm>
#include <map>
#include <set>

#include "json_text.h"

using json_text::AppendNumber;

void ExportTable::Clear() {
  result = TableResult{};
  witness = TableWitness{};
  image = ImageFields{};
  haveDirectory = false;
  directory = ExportDirectoryFields{};
  moduleAt = moduleLength = 0;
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

void TableRecorder::Image(const ImageFields& fields) { table_.image = fields; }

void TableRecorder::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  table_.moduleAt = Copy(module);
  table_.moduleLength = module.length;
  table_.directory = d;
  table_.haveDirectory = true;
}


void TableRecorder::Entry(const ExportEntry& entry) {
  RecordedExport e{entry.ordinal, entry.rva, static_cast<uint32_t>(table_.names.size()),
                   entry.nameCount, entry.forwarded, 0, 0, entry.sectionCharacteristics};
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

// RFC 4180: quoted when it holds a comma, a quote or a line break, with
// each quote doubled. The bytes are the file's, as they are.
void PutCsvField(RecordOutput* out, const char* bytes, size_t length) {
  bool quote = false;
  for (size_t i = 0; i < length && !quote; ++i) {
    char c = bytes[i];
    quote = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    out->Put(bytes, length);
    return;
  }
  out->Put('"');
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '"') continue;
    out->Put(bytes + run, i + 1 - run);
    out->Put('"');
    run = i + 1;
  }
  out->Put(bytes + run, length - run);
  out->Put('"');
}

void PutCsvNumber(RecordOutput* out, uint32_t value) {
  char digits[20];
  out->Put(digits, json_text::FormatDecimal(digits, value));
}

void PutCsvRowStart(RecordOutput* out, const char* path, const ExportTable& t) {
  PutCsvField(out, path, std::char_traits<char>::length(path));
  out->Put(',');
  out->Put(ResultName(t.result.result));
  out->Put(',');
  if (t.result.message) PutCsvField(out, t.result.message, std::char_traits<char>::length(t.result.message));
  out->Put(',');
  if (t.haveDirectory) PutCsvField(out, t.pool.data() + t.moduleAt, t.moduleLength);
  out->Put(',');
}

}  // namespace

const char kCsvHeader[] = "path,result,message,module,ordinal,rva,name,forwarder\r\n";

void PutCsvListing(RecordOutput* out, const char* path, const ExportTable& t) {
  if (t.exports.empty()) {
    PutCsvRowStart(out, path, t);
    out->Put(",,,\r\n");
    return;
  }
  for (const RecordedExport& e : t.exports) {
    uint32_t rows = e.nameCount ? e.nameCount : 1;
    for (uint32_t i = 0; i < rows; ++i) {
      PutCsvRowStart(out, path, t);
      PutCsvNumber(out, e.ordinal);
      out->Put(',');
      PutCsvNumber(out, e.rva);
      out->Put(',');
      if (e.nameCount) {
        const auto& name = t.names[e.firstName + i];
        PutCsvField(out, t.pool.data() + name.first, name.second);
      }
      out->Put(',');
      if (e.forwarded) PutCsvField(out, t.pool.data() + e.forwarderAt, e.forwarderLength);
      out->Put("\r\n");
    }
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

void AppendKey(std::string* out, const char* key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void AppendNames(std::string* out, const char* key, const std::vector<ExportDiff::Name>& names,
                 bool renumbered) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out->push_back(',');
    out->append("{\"name\":");
    if (!json_text::AppendString(out, names[i].name.data(), names[i].name.size())) {
      out->append(",\"name_hex\":");
      json_text::EncodeHex(names[i].name.data(), names[i].name.size(),
                           [out](const char* b, size_t n) { out->append(b, n); });
    }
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
  auto path = [out](const char* key, const char* p) {
    out->append(key);
    size_t length = std::char_traits<char>::length(p);
    if (!json_text::AppendString(out, p, length)) {
      out->append(std::string(key, std::strlen(key) - 2) + "_hex\":");
      json_text::EncodeHex(p, length, [out](const char* b, size_t n) { out->append(b, n); });
    }
  };
  path("{\"old\":", oldPath);
  path(",\"new\":", newPath);
  out->append(",\"breaks\":");
  out->append(d.Breaks() ? "true" : "false");
  AppendNames(out, "removed", d.removed, false);
  AppendNames(out, "added", d.added, false);
  AppendNames(out, "renumbered", d.renumbered, true);
  AppendOrdinals(out, "removed_ordinal_only", d.removedOrdinals);
  AppendOrdinals(out, "added_ordinal_only", d.addedOrdinals);
  out->append("}\n");
}
