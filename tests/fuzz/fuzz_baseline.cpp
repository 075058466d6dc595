// Any bytes as a --diff baseline: the JSON record reader and the .def reader
// either refuse them with a reason or give a table that the .def writer
// writes and the .def reader takes back as the same table, and that --diff
// finds no difference in from itself; the record reader gives --diff's flat
// table the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "def_file.h"
#include "export_diff.h"
#include "export_table.h"
#include "json_record.h"

namespace {

// What a .def keeps of a table: DATA only for what does not forward, and no
// LIBRARY line for an empty module name.
void Normalise(ExportModel* m) {
  if (m->module && m->module->empty()) m->module.reset();
  for (ModelExport& e : m->exports) {
    e.rva = 0;
    if (e.forwarder) e.data = false;
  }
}

bool Same(const ExportModel& a, const ExportModel& b) {
  if (a.haveDirectory != b.haveDirectory || a.module != b.module || a.machine != b.machine ||
      a.exports.size() != b.exports.size()) {
    return false;
  }
  for (size_t i = 0; i < a.exports.size(); ++i) {
    const ModelExport &x = a.exports[i], &y = b.exports[i];
    if (x.ordinal != y.ordinal || x.names != y.names || x.forwarder != y.forwarder || x.data != y.data) return false;
  }
  return true;
}

void CheckSelfDiff(const ExportModel& model, bool ignoreOrdinals) {
  ExportDiff self = DiffModels(model, model, ignoreOrdinals);
  std::string text;
  AppendDiffText(&text, self, false);
  if (text != "0 changes: 0 break programs linked to OLD, 0 do not\n" || self.Breaks()) std::abort();
}

void Check(ExportModel model) {
  CheckSelfDiff(model, false);
  Normalise(&model);
  std::string def;
  AppendDef(&def, model);
  ExportModel back;
  std::string error;
  if (!ReadDef(def.data(), def.size(), &back, &error)) std::abort();
  Normalise(&back);
  if (!Same(model, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  ExportModel model;
  RecordRead read;
  std::string error;
  const bool record = ReadJsonRecord(text, size, &model, &read, &error);
  // --diff's flat table comes from the same parser: it takes and refuses
  // the same records, with the same message, and holds the same table.
  {
    ExportTable table;
    RecordRead tableRead;
    std::string tableError;
    if (ReadJsonRecord(text, size, &table, &tableRead, &tableError) != record || tableError != error) std::abort();
    if (record && DiffSides(DiffSide(model), DiffSide(table), false).Changes() != 0) std::abort();
  }
  if (record) {
    Check(model);
  } else if (error.empty()) {
    std::abort();
  }
  error.clear();
  if (ReadDef(text, size, &model, &error)) {
    Check(model);
  } else if (error.empty()) {
    std::abort();
  }
  // For --ignore-ordinals, entries without @N too: matched by name alone,
  // which no .def writes back, so only the diff with itself is checked.
  error.clear();
  if (ReadDef(text, size, &model, &error, true)) {
    CheckSelfDiff(model, true);
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
