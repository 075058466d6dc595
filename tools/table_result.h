// What list-exports says of one file's table: listed whole, no export
// directory (the headers name none), failed with one of the five messages
// or because the file does not hold the directory the headers name, or
// partial, with why it stopped. The structured formats never present a table as whole unless the
// walk got to its end.
#pragma once

#include <vector>

#include "export_walk.h"
#include "file_facts.h"
#include "inspection.h"

enum class ListResult { kListed, kNoExports, kFailed, kPartial };

enum class TableStop { kNone, kNamesCut, kFunctionsCut, kStrings, kMemory, kPageLost };

struct TableResult {
  ListResult result = ListResult::kFailed;
  const char* message = nullptr;  // null when listed or no-exports
  TableStop stopped = TableStop::kNone;
};

// What the walk saw of an ARM64X image's EC view.
struct EcWitness {
  bool hybrid = false;  // the image is one: EcView was called
  EcViewFields fields{EcViewStop::kNone, 0};
  bool imaged = false, walked = false, noDirectory = false;
  ImageFields image{};  // what the view's headers said, once `imaged`
  WalkEnd end = WalkEnd::kWhole;
};

// What one inspection of a whole table saw, filled in as it goes.
struct TableWitness {
  const char* failure = nullptr;  // the message the sink was shown, if any
  bool imaged = false;            // the headers were read: the view was there ...
  ImageFields image{};            // ... and said this
  bool walked = false;            // the walk got to its end ...
  WalkEnd end = WalkEnd::kWhole;  // ... this way
  InspectionEnd inspection = InspectionEnd::kDone;
  EcWitness ec;
};

TableResult Classify(const TableWitness& witness);

// A file whose bytes could not all be read for its hash was not read whole,
// however its table came out: a page it lost, as for a walk.
TableResult WithHash(const TableResult& result, const FileFacts& facts);

// Why the export directory the headers name could not be read, as a
// sentence of its own; null for kInFile and kNone.
const char* DirectoryProblem(ExportDirectoryPlace place);
// The EC view's own result, for an image that has one (witness.ec.hybrid).
struct EcResult {
  ListResult result = ListResult::kFailed;
  const char* message = nullptr;
  const char* stopped = nullptr;  // a TableStop's or an EcViewStop's name
};
EcResult ClassifyEc(const TableWitness& witness);
extern const char kEcViewCannotBeFollowed[];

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
  void Entries(WalkEnd end) override { inner_.Entries(end); }
  void End(WalkEnd end) override {
    witness_.walked = true;
    witness_.end = end;
    inner_.End(end);
  }
  ExportVisitor* EcView(const EcViewFields& fields) override;
  ExportVisitor* Walker() override { return inner_.Walker(); }

 private:
  // Passes the EC view's walk on, noting it in the witness's `ec`.
  class EcWitnessing final : public ExportVisitor {
   public:
    EcWitnessing(ExportVisitor* inner, EcWitness* witness) : inner_(inner), witness_(*witness) {}
    bool WantsEntries() const override { return inner_->WantsEntries(); }
    void Image(const ImageFields& fields) override {
      witness_.imaged = true;
      witness_.image = fields;
      inner_->Image(fields);
    }
    void Begin() override { inner_->Begin(); }
    void Directory(const ExportDirectoryFields& fields, const ViewString& module) override {
      inner_->Directory(fields, module);
    }
    void NameRow(const ExportNameRow& row) override { inner_->NameRow(row); }
    void Entry(const ExportEntry& entry) override { inner_->Entry(entry); }
    void Entries(WalkEnd end) override { inner_->Entries(end); }
    void End(WalkEnd end) override {
      witness_.walked = true;
      witness_.end = end;
      inner_->End(end);
    }
    void NoDirectory() override {
      witness_.noDirectory = true;
      inner_->NoDirectory();
    }
    ExportVisitor* Walker() override { return inner_->Walker(); }

   private:
    ExportVisitor* inner_;
    EcWitness& witness_;
  };

  ExportVisitor& inner_;
  TableWitness& witness_;
  std::vector<EcWitnessing> ec_;  // the one EC view's, once there is one
};
