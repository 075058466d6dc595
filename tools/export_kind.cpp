#include "export_kind.h"

#include <cstring>

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

const char* KindName(ExportKind kind) {
  switch (kind) {
    case ExportKind::kData: return "data";
    case ExportKind::kForwarder: return "forwarder";
    case ExportKind::kCode: break;
  }
  return "code";
}

ForwarderParts SplitForwarder(const char* bytes, size_t length) {
  ForwarderParts parts;
  size_t dot = length;
  while (dot > 0 && bytes[dot - 1] != '.') --dot;
  if (dot == 0) return parts;
  parts.split = true;
  parts.module = bytes;
  parts.moduleLength = dot - 1;
  const char* rest = bytes + dot;
  const size_t restLength = length - dot;
  if (restLength == 0 || rest[0] != '#') {
    parts.name = rest;
    parts.nameLength = restLength;
    return parts;
  }
  parts.byOrdinal = true;
  size_t i = 1;
  while (i < restLength && IsCSpace(rest[i])) ++i;
  bool negative = false;
  if (i < restLength && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  // Held at the ends of the int's range instead of wrapping, as strtol is.
  int64_t value = 0;
  for (; i < restLength && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (value <= INT64_C(0x80000000)) value = value * 10 + (rest[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  parts.ordinal = static_cast<int32_t>(value);
  return parts;
}
