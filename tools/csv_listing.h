// list-exports' CSV (RFC 4180) for one file, written as the walk goes: a row
// per exported name and one per export without a name. Every row carries
// the file's result, which only the end of a walk tells, so the lister walks
// the table once to learn it (Expect) and then again to write the rows.
#pragma once

#include <string>
#include <vector>

#include "export_walk.h"
#include "name_demangler.h"
#include "record_output.h"
#include "table_result.h"

extern const char kCsvHeader[];

class CsvListing final : public ExportVisitor {
 public:
  explicit CsvListing(RecordOutput* out) : out_(*out) {}

  // With a demangler, each decorated name as people read it, in its place.
  void DemangleNames(NameDemangler demangler) { demangler_ = demangler; }

  // A new file, whose walk is expected to end as `expected`; for an ARM64X
  // image (`ecExpected` set) the rows say which view they are of, and the
  // EC view's rows follow the native view's with their own result.
  void Start(const char* path, const TableResult& expected, const EcResult* ecExpected = nullptr);
  // The walk ended as `actual` (and the EC view's as `ecActual`): a file
  // or view without rows gets its one row, and a walk that ended otherwise
  // than the first (the file changed in between) a last row that says how.
  void Finish(const TableResult& actual, const EcResult* ecActual = nullptr);

  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry& entry) override;
  ExportVisitor* EcView(const EcViewFields& fields) override;

 private:
  void StartOfRow(const TableResult& result);
  void EndOfRow();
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
  const char* view_ = "";             // the view column: empty for an image of one view
  std::string rawPath_;
  bool hybrid_ = false;
  TableResult ecExpected_;
  std::vector<CsvListing> ec_;        // the EC view's rows, once its walk starts
};
