// list-exports' CSV (RFC 4180) for one file, written as the walk goes: a row
// per exported name and one per export without a name. Every row carries
// the file's result, which only the end of a walk tells, so the lister walks
// the table once to learn it (Expect) and then again to write the rows.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "export_walk.h"
#include "name_demangler.h"
#include "name_order.h"
#include "record_output.h"
#include "table_result.h"

extern const char kCsvHeader[];

class CsvListing final : public ExportVisitor {
 public:
  explicit CsvListing(RecordOutput* out) : out_(*out) {}

  // With a demangler, each decorated name as people read it, in its place.
  void DemangleNames(NameDemangler demangler) { demangler_ = demangler; }

  // Columns after the listing's own on every row (--resolve); `entry` is
  // null on a row without an export.
  using RowFields = std::function<void(const ExportEntry* entry, RecordOutput*)>;
  void AddToRows(RowFields fields) { rowFields_ = std::move(fields); }

  // A new file, whose walk is expected to end as `expected`.
  void Start(const char* path, const TableResult& expected);
  // The walk ended as `actual`: a file without rows gets its one row, and a
  // walk that ended otherwise than the first (the file changed in between)
  // a last row that says how.
  void Finish(const TableResult& actual);

  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override { order_.Row(row); }
  void Entry(const ExportEntry& entry) override;

 private:
  void StartOfRow(const TableResult& result);
  void Row(const char* name, size_t nameLength, const ExportEntry* entry);

  RecordOutput& out_;
  std::string path_, module_, tail_;  // tail_: the columns after the export's
  std::string start_;                 // the columns before it, with the expected result
  size_t whole_ = 0;                  // the record's length after its last whole row
  TableResult expected_;
  bool haveDirectory_ = false;
  bool anyRow_ = false;
  NameDemangler demangler_ = nullptr;
  std::string name_, demangled_;
  NameOrder order_;
  RowFields rowFields_;
  bool orderSaid_ = false;  // tail_ ends with names_sorted
  void SayOrder();
};
