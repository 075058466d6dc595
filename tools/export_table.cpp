#include "export_table.h"

#include <algorithm>

#include "json_text.h"


void ExportTable::Clear() {
  const bool rows = keepRows;
  result = TableResult{};
  witness = TableWitness{};
  image = ImageFields{};
  haveDirectory = false;
  directory = ExportDirectoryFields{};
  moduleAt = moduleLength = 0;
  pool.clear();
  names.clear();
  nameRows.clear();
  exports.clear();
  fromRecord = moduleKnown = viewsKnown = false;
  ecFields = EcViewFields{EcViewStop::kNone, 0};
  ec.reset();
  ecResult = EcResult{};
  keepRows = rows;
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

void TableRecorder::NameRow(const ExportNameRow& row) {
  // A row whose copy a fault cut short is named by no entry: the walk ends there.
  if (row.row != rowAt_.size()) return;
  size_t at = Copy(row.name);
  rowAt_.emplace_back(at, row.name.length);
}

void TableRecorder::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  rowAt_.clear();
  table_.moduleAt = Copy(module);
  table_.moduleLength = module.length;
  table_.directory = d;
  table_.haveDirectory = true;
}


void TableRecorder::Entry(const ExportEntry& entry) {
  RecordedExport e{entry.ordinal, entry.rva, static_cast<uint32_t>(table_.names.size()),
                   entry.nameCount, 0, 0, entry.sectionCharacteristics, entry.forwarded};
  // The names' places are kept aside until all are copied: a fault halfway
  // leaves no half-recorded export behind.
  size_t firstName = table_.names.size();
  for (uint32_t i = 0; i < entry.nameCount; ++i) {
    const ExportNameRow& row = entry.names[i];
    const ViewString& name = row.name;
    // The row's copy, made when the name array was read; a copy of its own
    // for a name no row gave.
    const bool copied = row.row < rowAt_.size() && rowAt_[row.row].second == name.length;
    size_t at = copied ? rowAt_[row.row].first : Copy(name);
    table_.names.emplace_back(at, name.length);
    if (table_.keepRows) table_.nameRows.push_back(entry.names[i].row);
  }
  if (entry.forwarded) {
    e.forwarderAt = Copy(entry.forwarder);
    e.forwarderLength = entry.forwarder.length;
  }
  e.firstName = static_cast<uint32_t>(firstName);
  table_.exports.push_back(e);
}

ExportVisitor* TableRecorder::EcView(const EcViewFields& fields) {
  table_.ecFields = fields;
  table_.ec = std::make_unique<ExportTable>();
  table_.ec->keepRows = table_.keepRows;
  ec_ = std::make_unique<TableRecorder>(table_.ec.get());
  return ec_.get();
}
