// How --resolve says where a forwarder ends, in each format.
#pragma once

#include <string>

#include "forwarder_resolve.h"
#include "record_output.h"

// ,"resolved":{"module":...,"path":...,"rva":N,"hops":H}
// or ,"resolved":null,"unresolved":"REASON"
void PutResolutionJson(const Resolution& r, RecordOutput* out);

// After a text row: "\t=> FILE RVA (H hops)" or "\t=> unresolved: REASON".
std::string ResolutionText(const Resolution& r);

// The CSV columns --resolve adds, and their values (empty when the export
// does not forward: `r` null).
extern const char kCsvResolveColumns[];
void PutResolutionCsv(const Resolution* r, RecordOutput* out);
