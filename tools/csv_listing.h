// list-exports' CSV (RFC 4180) and TSV for one file, written as the walk
// goes: a row per exported name and one per export without a name. Every row
// carries the file's result, which only the end of a walk tells. The rows
// are written as the walk goes with the result the walk gives before its
// first entry (listed, or partial where the names or the function array are
// cut), for an image of one view; they go out as any record does, except
// that an ARM64 image's, which may have an EC view, is held back whole. Where
// the end proves that result wrong (an ARM64X image, whose rows say their
// view; forwarders past the walk's budget; a page lost) and the record is
// still held, it is taken back and the file walked again knowing how the
// first walk ended. Every field is valid UTF-8: bytes that are not are written as
// the pane shows them (U+FFFD each), and CSV gives their exact bytes in hex
// columns of their own; TSV is for shell tools, which want no escapes, so it
// keeps a field on its line and leaves exact bytes to CSV and JSON.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <utility>

#include "export_walk.h"
#include "file_facts.h"
#include "name_demangler.h"
#include "name_order.h"
#include "record_output.h"
#include "table_result.h"

enum class Delimited {
  kCsv,  // RFC 4180: CR LF, fields quoted when they hold a comma, a quote or a line break
  kTsv,  // LF lines, tab-separated; a tab, CR or LF in a field shows as '?'
};

// The header row of each, line end included.
const char* DelimitedHeader(Delimited dialect);

class CsvListing final : public ExportVisitor {
 public:
  explicit CsvListing(RecordOutput* out, Delimited dialect = Delimited::kCsv) : out_(*out), dialect_(dialect) {}

  // With a demangler, each decorated name as people read it, in the
  // demangled column; the name column keeps the name.
  void DemangleNames(NameDemangler demangler) { demangler_ = demangler; }

  // Columns after the listing's own on every CSV row (--resolve); `entry`
  // is null on a row without an export.
  using RowFields = std::function<void(const ExportEntry* entry, RecordOutput*)>;
  void AddToRows(RowFields fields) { rowFields_ = std::move(fields); }

  // A new file, whose walk is expected to end as `expected`; its size and
  // hash as `facts` say (the walk that learned `expected` learned them).
  // For an ARM64X image (`ecExpected` set) the rows say which view they are
  // of, and the EC view's rows follow the native view's with their own result.
  void Start(const char* path, const TableResult& expected, const FileFacts& facts,
             const EcResult* ecExpected = nullptr);
  // A new file walked once: its rows say what the walk tells before its
  // first entry, and no view; `facts` is read once the view is mapped.
  void StartGuessing(const char* path, const FileFacts* facts);
  // The walk ended as `actual` (and the EC view's as `ecActual`): a file
  // or view without rows gets its one row, and a walk that ended otherwise
  // than the first (the file changed in between) a last row that says how.
  // False when the file was started with StartGuessing and rows were
  // written with a result the walk's end proved wrong: they are taken back,
  // and the file is to be walked again after a Start with what this walk
  // learned. Where some of them went out already (the record was not held,
  // or was past the most memory a record is held for), they stay, and a
  // last row says how the walk ended, as for a file that changed.
  bool Finish(const TableResult& actual, const EcResult* ecActual = nullptr);

  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override { order_.Row(row); }
  NameOrder* OrderOnlyNameRows() override { return &order_; }
  void Entry(const ExportEntry& entry) override;
  void Entries(WalkEnd soFar) override;
  ExportVisitor* EcView(const EcViewFields& fields) override;

 private:
  void StartOfRow(const TableResult& result);
  void EndOfRow(const TableResult& result, bool nameValid, const ViewString* name, bool forwarderValid,
                const ExportEntry* entry);
  void EmptyRow(const TableResult& result);  // a row without an export, for a file or view without rows
  void Row(const ViewString* name, const ExportEntry* entry);
  bool PlainRow(const ViewString& name, const ExportEntry& entry);  // false: Row writes it piece by piece
  bool Text(const char* bytes, size_t length);  // one field's text; false when not UTF-8
  // Between two of a row's export columns, counted.
  void Separator() {
    out_.Put(dialect_ == Delimited::kCsv ? ',' : '\t');
    ++separators_;
  }

  RecordOutput& out_;
  Delimited dialect_;
  std::string path_, module_, tail_;  // tail_: CSV's file columns after the export's
  std::string entry_;                 // the last of them: the export entry's two
  std::string fileHex_;               // CSV: ,path_hex,module_hex
  std::string start_, end_;           // the columns before and after the export's, with the expected result
  std::string facts_;                 // CSV: ,size,sha256
  size_t whole_ = 0;                  // the record's length after its last whole row
  TableResult expected_;
  bool haveDirectory_ = false;
  bool anyRow_ = false;
  bool inRow_ = false;  // a row's export columns are going out ...
  int separators_ = 0;  // ... with this many separators out so far
  NameDemangler demangler_ = nullptr;
  std::string name_, demangled_, scratch_;
  const char* view_ = "";  // the view column: empty for an image of one view
  std::string rawPath_;
  FileFacts fileFacts_;
  const FileFacts* factsFrom_ = &fileFacts_;  // facts_ is made of these
  void SayFacts();
  bool guessing_ = false;     // started with StartGuessing ...
  bool guessUsed_ = false;    // ... and some row went out with the guess
  bool hybridSeen_ = false;   // ... and the image proved an ARM64X one
  size_t recordStart_ = 0;    // the record's length when the file started
  // The EC view's walk while guessing, which writes nothing: the file is
  // walked again, and this walk only learns how the view ends.
  WalkOnly unwritten_;
  TableResult ecExpected_;
  std::vector<CsvListing> ec_;  // the EC view's rows, once its walk starts
  NameOrder order_;
  RowFields rowFields_;
  std::string sorted_;      // CSV: ,names_sorted
  // CSV: the file's columns of every row, around the row's hex columns:
  // tail_ facts_ fileHex_ ',', and sorted_ ',' view_; made anew whenever
  // one of them changes.
  std::string rowHead_, rowTail_;
  bool rowEndsSaid_ = false;
  bool orderSaid_ = false;  // sorted_ is the walk's
  void SayOrder();
};
