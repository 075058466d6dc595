// A JSON record that `list-exports --format=json` wrote (schema 2 or 3), read back
// as a --diff baseline, so that a repository can keep its export contract as
// text. Strings come back as the file's bytes: a field's `_hex` companion,
// where the record has one, holds the exact bytes that the string shows with
// U+FFFD in their place.
#pragma once

#include <cstddef>
#include <string>

#include "export_model.h"
#include "table_result.h"

struct RecordRead {
  ListResult result = ListResult::kFailed;  // what the record says of its table
  std::string message;                      // its message, when it has one
};

// Reads one record (pretty-printed or one line, a UTF-8 byte order mark
// allowed) into *model. False with *error ("byte 120: ...", or what is
// missing) when the text is not such a record, or holds more than one.
bool ReadJsonRecord(const char* text, size_t length, ExportModel* model, RecordRead* read, std::string* error);
// The same record, strict alike, into the flat table --diff compares (its
// strings pooled), with no model made of it.
struct ExportTable;
bool ReadJsonRecord(const char* text, size_t length, ExportTable* table, RecordRead* read, std::string* error);
