#include "export_table.h"

#include <algorithm>

#include "json_text.h"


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

void PutCsvListing(RecordOutput* out, const char* path, const ExportTable& t, NameDemangler demangle) {
  std::string demangled;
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
        const char* bytes = t.pool.data() + name.first;
        if (demangle != nullptr && demangle(bytes, name.second, &demangled)) {
          PutCsvField(out, demangled.data(), demangled.size());
        } else {
          PutCsvField(out, bytes, name.second);
        }
      }
      out->Put(',');
      if (e.forwarded) PutCsvField(out, t.pool.data() + e.forwarderAt, e.forwarderLength);
      out->Put("\r\n");
    }
  }
}
