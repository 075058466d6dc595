// What list-exports says of one file's table: listed whole, no export
// directory (the headers name none), failed with one of the five messages
// or because the file does not hold the directory the headers name, or
// partial, with why it stopped. The structured formats never present a table as whole unless the
// walk got to its end.
#pragma once

#include "export_walk.h"
#include "inspection.h"

enum class ListResult { kListed, kNoExports, kFailed, kPartial };

enum class TableStop { kNone, kNamesCut, kFunctionsCut, kStrings, kMemory, kPageLost };

struct TableResult {
  ListResult result = ListResult::kFailed;
  const char* message = nullptr;  // null when listed or no-exports
  TableStop stopped = TableStop::kNone;
};

// What one inspection of a whole table saw, filled in as it goes.
struct TableWitness {
  const char* failure = nullptr;  // the message the sink was shown, if any
  bool imaged = false;            // the headers were read: the view was there ...
  ImageFields image{};            // ... and said this
  bool walked = false;            // the walk got to its end ...
  WalkEnd end = WalkEnd::kWhole;  // ... this way
  InspectionEnd inspection = InspectionEnd::kDone;
};

TableResult Classify(const TableWitness& witness);

// Why the export directory the headers name could not be read, as a
// sentence of its own; null for kInFile and kNone.
const char* DirectoryProblem(ExportDirectoryPlace place);

const char* ResultName(ListResult result);
const char* StopName(TableStop stop);  // null for kNone

// Passes the walk on to `inner` and notes in `witness` what it saw of it.
class WitnessingVisitor final : public ExportVisitor {
 public:
  WitnessingVisitor(ExportVisitor* inner, TableWitness* witness) : inner_(*inner), witness_(*witness) {}
  bool WantsEntries() const override { return inner_.WantsEntries(); }
  void Image(const ImageFields& fields) override {
    witness_.imaged = true;
    witness_.image = fields;
    inner_.Image(fields);
  }
  void Begin() override { inner_.Begin(); }
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override {
    inner_.Directory(fields, module);
  }
  void NameRow(const ExportNameRow& row) override { inner_.NameRow(row); }
  void Entry(const ExportEntry& entry) override { inner_.Entry(entry); }
  void End(WalkEnd end) override {
    witness_.walked = true;
    witness_.end = end;
    inner_.End(end);
  }

 private:
  ExportVisitor& inner_;
  TableWitness& witness_;
};
