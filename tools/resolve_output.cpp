#include "resolve_output.h"

#include "json_text.h"

namespace {

void PutJsonString(RecordOutput* out, const char* key, const std::string& value) {
  auto emit = [out](const char* b, size_t n) { out->Put(b, n); };
  out->Put('"');
  out->Put(key);
  out->Put("\":", 2);
  if (json_text::EncodeString(value.data(), value.size(), emit)) return;
  out->Put(",\"");
  out->Put(key);
  out->Put("_hex\":");
  json_text::EncodeHex(value.data(), value.size(), emit);
}

std::string Hex(uint32_t value) {
  const char digits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// RFC 4180, as the listing's other fields.
void PutCsvField(RecordOutput* out, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out->Put(value);
    return;
  }
  out->Put('"');
  for (char c : value) {
    if (c == '"') out->Put('"');
    out->Put(c);
  }
  out->Put('"');
}

}  // namespace

void PutResolutionJson(const Resolution& r, RecordOutput* out) {
  if (!r.resolved) {
    out->Put(",\"resolved\":null,\"unresolved\":\"");
    out->Put(r.reason);
    out->Put('"');
    return;
  }
  out->Put(",\"resolved\":{");
  PutJsonString(out, "module", r.module);
  out->Put(',');
  PutJsonString(out, "path", r.path);
  std::string numbers = ",\"rva\":";
  json_text::AppendNumber(&numbers, r.rva);
  numbers += ",\"hops\":";
  json_text::AppendNumber(&numbers, r.hops);
  out->Put(numbers);
  out->Put('}');
}

std::string ResolutionText(const Resolution& r) {
  if (!r.resolved) return std::string("\t=> unresolved: ") + r.reason;
  return "\t=> " + r.module + " " + Hex(r.rva) + " (" + std::to_string(r.hops) + (r.hops == 1 ? " hop)" : " hops)");
}

const char kCsvResolveColumns[] = ",resolved_module,resolved_path,resolved_rva,resolved_hops,unresolved";

void PutResolutionCsv(const Resolution* r, RecordOutput* out) {
  if (r == nullptr) {
    out->Put(",,,,,");
    return;
  }
  if (!r->resolved) {
    out->Put(",,,,,");
    out->Put(r->reason);
    return;
  }
  out->Put(',');
  PutCsvField(out, r->module);
  out->Put(',');
  PutCsvField(out, r->path);
  std::string numbers = ",";
  json_text::AppendNumber(&numbers, r->rva);
  numbers += ',';
  json_text::AppendNumber(&numbers, r->hops);
  numbers += ',';
  out->Put(numbers);
}
