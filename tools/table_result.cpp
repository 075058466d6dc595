#include "table_result.h"

namespace {

const char* StopMessage(TableStop stop) {
  switch (stop) {
    case TableStop::kNamesCut:
      return "The name array ends before its NumberOfNames rows";
    case TableStop::kFunctionsCut:
      return "The function array ends before its NumberOfFunctions entries";
    case TableStop::kStrings:
      return "The names and forwarders pass 128 times the file's size; the listing stops there";
    case TableStop::kMemory:
      return "Not enough memory for the whole table";
    case TableStop::kPageLost:
      return kCannotMapView;
    case TableStop::kNone:
      break;
  }
  return nullptr;
}

TableStop StopOf(WalkEnd end) {
  switch (end) {
    case WalkEnd::kNamesCut:
      return TableStop::kNamesCut;
    case WalkEnd::kFunctionsCut:
      return TableStop::kFunctionsCut;
    case WalkEnd::kStrings:
      return TableStop::kStrings;
    case WalkEnd::kWhole:
      break;
  }
  return TableStop::kNone;
}

TableResult Partial(TableStop stop) { return {ListResult::kPartial, StopMessage(stop), stop}; }

}  // namespace

const char* DirectoryProblem(ExportDirectoryPlace place) {
  switch (place) {
    case ExportDirectoryPlace::kEntryCut:
      return "The file ends before the export directory entry of the headers";
    case ExportDirectoryPlace::kInNoSection:
      return "No section holds the export directory";
    case ExportDirectoryPlace::kPastEnd:
      return "The export directory lies past the end of the file";
    case ExportDirectoryPlace::kCut:
      return "The export directory is cut by the end of the file";
    case ExportDirectoryPlace::kInFile:
    case ExportDirectoryPlace::kNone:
      break;
  }
  return nullptr;
}

TableResult Classify(const TableWitness& w) {
  if (w.inspection == InspectionEnd::kOutOfMemory) return Partial(TableStop::kMemory);
  if (w.failure == kNoExportInformation) {
    // The pane says the same of both; only an entry of RVA 0 is no exports.
    const char* problem = w.imaged ? DirectoryProblem(w.image.exportDirectory) : nullptr;
    if (problem != nullptr) return {ListResult::kFailed, problem, TableStop::kNone};
    return {ListResult::kNoExports, nullptr, TableStop::kNone};
  }
  // The view was mapped and read when the headers were: a failure to read
  // it after that is a page the file lost while it was walked.
  if (w.failure == kCannotMapView && w.imaged) return Partial(TableStop::kPageLost);
  if (w.failure != nullptr) return {ListResult::kFailed, w.failure, TableStop::kNone};
  if (!w.walked) return Partial(TableStop::kPageLost);  // no other way out of a walk
  TableStop stop = StopOf(w.end);
  if (stop != TableStop::kNone) return Partial(stop);
  return {ListResult::kListed, nullptr, TableStop::kNone};
}

const char kEcViewCannotBeFollowed[] = "The ARM64X relocations cannot be followed";

EcResult ClassifyEc(const TableWitness& w) {
  const EcWitness& ec = w.ec;
  if (ec.fields.stop == EcViewStop::kMemory) return {ListResult::kPartial, StopMessage(TableStop::kMemory), "memory"};
  if (ec.fields.stop != EcViewStop::kNone) {
    return {ListResult::kPartial, kEcViewCannotBeFollowed, EcViewStopName(ec.fields.stop)};
  }
  if (ec.noDirectory) {
    // As for the native view: only an entry of RVA 0 is no exports.
    const char* problem = ec.imaged ? DirectoryProblem(ec.image.exportDirectory) : nullptr;
    if (problem != nullptr) return {ListResult::kFailed, problem, nullptr};
    return {ListResult::kNoExports, nullptr, nullptr};
  }
  TableStop stop = TableStop::kPageLost;  // the EC walk can end early no other way ...
  if (w.inspection == InspectionEnd::kOutOfMemory) {
    stop = TableStop::kMemory;  // ... but this
  } else if (ec.walked) {
    stop = StopOf(ec.end);
  }
  if (stop != TableStop::kNone) return {ListResult::kPartial, StopMessage(stop), StopName(stop)};
  return {ListResult::kListed, nullptr, nullptr};
}

ExportVisitor* WitnessingVisitor::EcView(const EcViewFields& fields) {
  witness_.ec.hybrid = true;
  witness_.ec.fields = fields;
  ExportVisitor* inner = inner_.EcView(fields);
  if (inner == nullptr) return nullptr;
  ec_.clear();
  ec_.emplace_back(inner, &witness_.ec);
  return &ec_.back();
}

const char* ResultName(ListResult result) {
  switch (result) {
    case ListResult::kListed:
      return "listed";
    case ListResult::kNoExports:
      return "no-exports";
    case ListResult::kPartial:
      return "partial";
    case ListResult::kFailed:
      break;
  }
  return "failed";
}

const char* StopName(TableStop stop) {
  switch (stop) {
    case TableStop::kNamesCut:
      return "names-cut";
    case TableStop::kFunctionsCut:
      return "functions-cut";
    case TableStop::kStrings:
      return "strings";
    case TableStop::kMemory:
      return "memory";
    case TableStop::kPageLost:
      return "page-lost";
    case TableStop::kNone:
      break;
  }
  return nullptr;
}

TableResult WithHash(const TableResult& result, const FileFacts& facts) {
  if (!facts.hashLost || (result.result != ListResult::kListed && result.result != ListResult::kNoExports)) {
    return result;
  }
  TableWitness lost;
  lost.failure = kCannotMapView;
  lost.imaged = true;
  return Classify(lost);
}
