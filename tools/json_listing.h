// list-exports' JSON line for one file, written as the walk goes: no
// container of the whole table, the record's bytes only. The fields are
// described in docs/list-exports.md and schema/; "result" comes last, since
// only the end of the walk tells it, so a record is whole only with it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "export_walk.h"
#include "file_facts.h"
#include "format.h"
#include "name_demangler.h"
#include "name_order.h"
#include "record_output.h"
#include "table_result.h"

class JsonListing final : public ExportVisitor {
 public:
  explicit JsonListing(RecordOutput* out) : out_(*out) {}

  // With a demangler, each export gets "demangled" beside its "names".
  void DemangleNames(NameDemangler demangler) { demangler_ = demangler; }

  // Fields a forwarded export gets after its "forwarder" and its parts (--resolve).
  using ForwarderFields = std::function<void(const ExportEntry&, RecordOutput*)>;
  void AddToForwarders(ForwarderFields fields) { forwarderFields_ = std::move(fields); }

  // A new record for the file at `path`. Its "size" (and "sha256") come
  // from `facts` as they are when the first field after them is written:
  // whoever inspects the file fills them in before the walk begins.
  void Start(const char* path, const FileFacts* facts);
  // The record's last fields; the record is then complete (not yet written).
  // An ARM64X image's record holds its EC view's result too (`ec`, which
  // the witness of its walk gives).
  void Finish(const TableResult& result, const EcResult* ec = nullptr);

  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override { order_.Row(row); }
  NameOrder* OrderOnlyNameRows() override { return &order_; }
  void Entry(const ExportEntry& entry) override;
  // An ARM64X image: "ec_view" follows "exports", an object in the record's
  // own shape, written by a listing of its own into the same record.
  ExportVisitor* EcView(const EcViewFields& fields) override;

 private:
  void StartEcView(uint32_t fixups);
  void FinishEcView(const EcResult& result);
  void CloseExports();  // ],"names_sorted":...
  void EndExports();  // what the walk left: a part cut short closed or left out, then the exports' end
  enum class Stage { kPath, kFacts, kImage, kDirectory, kExports };
  void StringField(const char* key, const char* bytes, size_t length);
  void Number(uint64_t value);
  void NumberOrNull(bool have, uint64_t value);
  void NullsUpTo(Stage stage);
  void CloseCutPart();
  void Done(Stage stage);
  inline char* EntryHead(char* at, const ExportEntry& entry);
  __attribute__((noinline)) void EntryInParts(const ExportEntry& entry);
  template <class Emit>
  void EntryNames(const ExportEntry& entry, Emit&& emit);

  void Facts();

  RecordOutput& out_;
  const FileFacts* facts_ = nullptr;
  Stage stage_ = Stage::kPath;
  size_t whole_ = 0;  // the record's length at the end of the last whole part
  // Where a part that went out in pieces stands, should the walk stop in it:
  // inside a string of the file's, and what closes the part after that.
  bool openString_ = false;
  const char* closer_ = nullptr;
  bool firstExport_ = true;
  RunningDecimal ordinal_;  // the last export's ordinal in decimal
  void PutDemangled(const ExportEntry& entry);
  void PutForwarderParts(const ViewString& forwarder);

  std::vector<uint32_t> notUtf8_;  // an entry's names that need their bytes beside them
  NameDemangler demangler_ = nullptr;
  std::vector<std::string> demangled_;  // an entry's names as the demangler gave them
  std::vector<bool> haveDemangled_;
  std::string name_;
  std::vector<JsonListing> ec_;  // the EC view's listing, while the record has one
  NameOrder order_;
  ForwarderFields forwarderFields_;
};
