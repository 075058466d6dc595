// list-exports: writes to standard output the text the output pane holds
// after inspecting each file named on the command line (the default format),
// or the whole export table of each as JSON Lines, CSV or TSV, or what changed
// between two files' tables (--diff). docs/list-exports.md describes the
// output; the usage text below is the summary a user gets.
//
// Text: one file gives its pane text and nothing else. Several files: before
// each file's text a line "==> FILE <==" (CR LF), and after a failure message
// a CR LF, so that every file's text ends in a line break and the next header
// starts a line. Exit code 0 when every file was listed, 1 when any failed.
//
// Each file's text block, JSON line, CSV or TSV rows goes out in one write
// (record_output.h). Standard output holds the pane's bytes only; each file
// that failed or was not read whole also gets one line on standard error
// naming it, with the system's reason where there is one (none with --quiet).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "csv_listing.h"
#include "def_file.h"
#include "demangle.h"
#include "export_diff.h"
#include "export_model.h"
#include "export_table.h"
#include "file_facts.h"
#include "file_kind.h"
#include "apiset_schema.h"
#include "consumer_outcome.h"
#include "file_list.h"
#include "format.h"
#include "forwarder_resolve.h"
#include "import_reader.h"
#include "inspection.h"
#include "json_listing.h"
#include "json_record.h"
#include "platform.h"
#ifdef _WIN32
#include "lone_console.h"
#endif
#include "record_output.h"
#include "resolve_output.h"
#include "standard_output.h"
#include "stdcall_resolve.h"
#include "table_result.h"
#include "version.h"
#include "view_hash.h"
#include "view_diff.h"

namespace {

const char kUsage[] =
    "usage: list-exports [--format=text|json|csv|tsv] [--demangle] [--no-header]\n"
    "                    [--quiet] [--ec-view] [--output FILE]\n"
    "                    [--resolve [--search=DIR]... [--apiset-schema=FILE]]\n"
    "                    FILE...\n"
    "       list-exports --format=json|csv --sha256 [--demangle] [--no-header]\n"
    "                    [--quiet] [--output FILE] FILE...\n"
    "       list-exports --format=def [--view=native|ec] [--decorate [--search=DIR]...]\n"
    "                    [--quiet] [--output FILE] FILE\n"
    "       list-exports --diff [--ignore-ordinals] [--format=text|json] [--demangle]\n"
    "                    [--quiet] [--output FILE]\n"
    "                    [--consumer=FILE|@LIST]... [--search=DIR]... OLD NEW\n"
    "       list-exports --help | --version\n"
    "\n"
    "Lists the export table of each PE file (.dll, .exe).\n"
    "\n"
    "  --format=text   the text the export-lister programs show (the default)\n"
    "  --format=json   one JSON object per FILE per line: every export in\n"
    "                  ordinal order, with its names, kind and forwarder\n"
    "  --format=csv    CSV with a header row: a row per name, a row per\n"
    "                  export without a name, each with its kind (code, data,\n"
    "                  forwarder) and its forwarder's module and name or\n"
    "                  ordinal; always UTF-8, exact bytes in the _hex columns\n"
    "  --format=tsv    rows for shell tools: LF lines, tab-separated, a tab, CR\n"
    "                  or LF in a field as ?\n"
    "  --format=def    a module-definition file (.def) that rebuilds FILE's\n"
    "                  table with dlltool or ld: ordinals, NONAME, DATA,\n"
    "                  forwarders; exit 1 when it cannot: what a .def cannot\n"
    "                  hold as comments, aliases on ordinals of their own\n"
    "  --sha256        with json or csv: the SHA-256 of each file's bytes beside\n"
    "                  its size\n"
    "  --decorate      with --format=def, for a 32-bit (i386) FILE: each function\n"
    "                  as Name@N (stdcall), @Name@N (fastcall) or Name (cdecl),\n"
    "                  worked out from its code, for dlltool -k; a function it\n"
    "                  cannot decide keeps its name, after a comment saying why\n"
    "  --search=DIR    with --decorate: where to look for the DLLs that\n"
    "                  forwarders and imports name, after FILE's folder\n"
    "  --view=ec       with --format=def: the EC view of an ARM64X image (what\n"
    "                  x64 and ARM64EC code sees; lld-link's /def:), rather than\n"
    "                  its native view (--view=native, /defArm64Native:)\n"
    "  --ec-view       with the text: after an ARM64X image's listing, its EC\n"
    "                  view's under a line that says so (JSON, CSV and TSV\n"
    "                  always hold both views)\n"
    "  --demangle      C++ names (MSVC ?..., GNU _Z...) as people read them: in\n"
    "                  place of the name in text, beside it in JSON, CSV, TSV\n"
    "  --no-header     CSV and TSV without their header row (for batches\n"
    "                  appended to one file)\n"
    "  --quiet         no line on standard error for each file that failed or\n"
    "                  was read in part; the exit code still says so\n"
    "  --diff OLD NEW  what changed from OLD to NEW: names removed, added,\n"
    "                  renumbered, retargeted (another forwarder) or turned\n"
    "                  from code into data or back, exports by ordinal alone\n"
    "                  likewise, the machine and the module name; a line that\n"
    "                  breaks programs linked to OLD starts with '! ', and the\n"
    "                  last line counts them; OLD and NEW are PE files, or\n"
    "                  baselines: a JSON record of --format=json or a .def of\n"
    "                  --format=def\n"
    "  --ignore-ordinals  with --diff: a name on another ordinal is no change;\n"
    "                  a .def baseline may leave out its names' ordinals\n"
    "  --consumer=FILE  with --diff: a program (or DLL) that imports from OLD;\n"
    "                  for each, what it meets with NEW in OLD's place: ok,\n"
    "                  load-fails, call-fails (delay-loaded), wrong-function\n"
    "                  (by ordinal), retargeted; --consumer=@LIST names\n"
    "                  several; exit 1 when one breaks, 0 when none does\n"
    "  --resolve       for each forwarded export, where the loader ends it:\n"
    "                  the module file, its path, the RVA and the forwarders\n"
    "                  followed, or why the loader would fail\n"
    "  --search=DIR    with --resolve, --consumer or --decorate: a folder where\n"
    "                  the modules that forwarders and imports name (and\n"
    "                  apisetschema.dll) are looked for, after the file's own\n"
    "                  (repeatable)\n"
    "  --apiset-schema=FILE  with --resolve or --consumer: the API-set schema\n"
    "                  (the .apiset section of an apisetschema.dll; versions 2,\n"
    "                  4, 6) instead of the apisetschema.dll found where modules\n"
    "                  are\n"
    "  --output FILE   write to FILE (created or emptied) instead of standard\n"
    "                  output, with exactly the bytes listed; a FILE that is one\n"
    "                  of the inputs is a usage error\n"
    "  @LIST           the files named in LIST: one per line (each name its\n"
    "                  bytes, or UTF-16), or each ended by a NUL byte; @- reads\n"
    "                  the list from standard input\n"
    "  --              what follows is a FILE even when it starts with - or @\n"
    "  -h, --help      this text"
#ifdef _WIN32
    " (also /?)"
#endif
    "\n"
    "  --version       the version\n"
    "\n"
    "Exit code: 0 every file was read; 1 a file could not be read whole (text:\n"
    "or had no export table), the .def of --format=def does not rebuild the\n"
    "table as it is, or --diff found what can break a program linked to OLD\n"
    "(something removed, renumbered, retargeted or of another kind, another\n"
    "machine; with --consumer: a consumer that breaks); 2 usage error; 3 the\n"
    "output could not be written; 4 --diff could not read OLD, NEW or a\n"
    "consumer whole (or a baseline says its table was not).\n";

enum class Format { kText, kJson, kCsv, kTsv, kDef };

struct Options {
  Format format = Format::kText;
  bool diff = false;
  bool ignoreOrdinals = false;
  bool demangle = false;
  bool noHeader = false;
  bool quiet = false;
  bool sha256 = false;
  bool decorate = false;
  bool resolve = false;
  std::vector<std::string> search;     // --search folders, in order (--resolve, --consumer, --decorate)
  std::string apisetSchema;            // --apiset-schema
  std::vector<std::string> consumers;  // --diff's --consumer files
  bool ecView = false;  // --view=ec
  bool viewGiven = false;
  bool ecViewText = false;  // --ec-view
  std::string output;  // empty: standard output
  std::vector<std::string> files;
  std::vector<std::string> lists;  // the @LIST files read (not standard input)
};

RecordOutput gOut(&WriteStandardOutput);
bool gQuiet = false;  // --quiet: no line on standard error for a file
// --ec-view: the text goes on with an ARM64X image's EC view; without it the
// text is the pane's, byte for byte.
bool gEcViewText = false;

void Error(const std::string& text) {
  std::string line = "list-exports: " + text + "\n";
  WriteStandardError(line.data(), line.size());
}

int UsageError(const std::string& text) {
  Error(text + "\nTry 'list-exports --help'.");
  return 2;
}

// A path as a line of its own: a CR or LF in it shows as '?', so a name
// cannot make a line of its own.
std::string OneLine(const std::string& path) {
  std::string line = path;
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return line;
}

// One file's inspection, as the sink and the walk saw it.
struct FileOutcome {
  const char* failure = nullptr;
  std::string reason;  // the system's words, or ours, for the failure
  InspectionEnd end = InspectionEnd::kDone;
};

const char* gPath = nullptr;
FileOutcome* gOutcome = nullptr;

// --diff: a file that is no PE may be a baseline kept as text (a JSON record,
// a .def). Its bytes are copied while the view is mapped, so that they are
// read through the same open and mapping as every file.
struct TextCapture {
  bool wanted = false;
  bool taken = false;
  bool noMemory = false;
  std::string bytes;
};
TextCapture gText;
// Larger than any baseline: the JSON of the largest real table is 13 MiB.
constexpr uint64_t kBaselineLimit = uint64_t{256} << 20;

// The text once: a file being read goes straight into the copy.
void CopyView(void* bytes) {
  auto& text = *static_cast<std::string*>(bytes);
  CopyViewBytes(View{gInspection.ViewBase, gInspection.ViewSize}, 0, text.size(), reinterpret_cast<uint8_t*>(&text[0]));
}

void CaptureText() {
  uint64_t size = gInspection.ViewSize;
  if (gInspection.ViewBase == nullptr || size == 0 || size > kBaselineLimit) return;
  try {
    gText.bytes.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    gText.noMemory = true;
    return;
  }
  // A page lost under the mapping leaves the file what it was: no baseline.
  gText.taken = GuardedViewReads(&CopyView, &gText.bytes);
}

// The demangled names of --demangle, in the text's rows.
bool gDemangle = false;
size_t gListingLines = 0;  // lines of the current listing given so far

// The path goes to the core by pointer: on Linux it may be longer than the
// record's field, and on Windows Inspect has seen that it fits.
bool TakePath() {
  gPathBeyondRecord = gPath;
  return true;
}

// The file's size and hash, for the record of the file being inspected.
FileFacts* gFacts = nullptr;

// With the view mapped: its size is the file's, and its bytes are hashed
// through the same guard as every read of the view, so that a page the file
// lost ends the hash, not the program, and the record says so.
void TakeFacts() {
  if (gFacts == nullptr) return;
  gFacts->sized = true;
  gFacts->size = gInspection.ViewSize;
  if (!gFacts->hashWanted) return;
  gFacts->hashed = HashCurrentView(gFacts->sha256);
  gFacts->hashLost = !gFacts->hashed;
}

// A file opened and never mapped: its size from the open handle; an empty
// one's hash is that of no bytes.
void TakeFactsOfOpenFile() {
  if (gFacts == nullptr || gFacts->sized || !OpenFileSize(&gFacts->size)) return;
  gFacts->sized = true;
  if (gFacts->hashWanted && gFacts->size == 0) {
    HashOfNothing(gFacts->sha256);
    gFacts->hashed = true;
  }
}

// Why a failure happened, asked of the system before anything else is called.
std::string ReasonFor(const char* message) {
  if (message == kCannotOpenForReading) {
    std::string system = LastSystemError();
    switch (KindOfPath(gPath)) {
      case PathKind::kFolder:
        return "it is a folder";
      case PathKind::kOtherThanFile:
        return "it is not a regular file";
      case PathKind::kFileOrMissing:
        break;
    }
    return system;
  }
  if (message == kCannotCreateMapping) {
    std::string system = LastSystemError();
    uint64_t size = 0;
    return OpenFileSize(&size) && size == 0 ? "the file is empty" : system;
  }
  if (message == kCannotMapView) {
    std::string system = LastSystemError();
    // Mapped already: the view itself could not be read any more.
    return gInspection.ViewBase != nullptr ? "a page of the file could not be read" : system;
  }
  return std::string();
}

void NoteFailure(void*, const char* message) {
  gOutcome->failure = message;
  gOutcome->reason = ReasonFor(message);
  if (message != kCannotOpenForReading) TakeFactsOfOpenFile();  // the file is open still
  if (message == kNotValidPe && gText.wanted) CaptureText();
}

void Clear(void*) { gListingLines = 0; }

// A row of the listing with its name demangled: "RVA\tOrdinal\tName",
// where RVA and ordinal hold no tab.
void PutRowDemangled(const char* text, size_t length) {
  const char* end = text + length;
  const char* first = static_cast<const char*>(std::memchr(text, '\t', length));
  const char* second = first ? static_cast<const char*>(std::memchr(first + 1, '\t', end - first - 1)) : nullptr;
  std::string demangled;
  if (second == nullptr || !Demangle(second + 1, static_cast<size_t>(end - second - 1), &demangled)) {
    gOut.Put(text, length);
    return;
  }
  gOut.Put(text, static_cast<size_t>(second + 1 - text));
  gOut.Put(demangled);
}

// --resolve: where each forwarded export of the file being listed ends, by ordinal.
std::unique_ptr<ForwarderResolver> gResolver;
std::map<uint32_t, Resolution> gResolved;
bool gResolvedView = true;  // the rows being listed are those gResolved is of

// The ordinal of a row "RVA\tOrdinal\tName".
bool RowOrdinal(const char* text, size_t length, uint32_t* ordinal) {
  const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
  if (tab == nullptr) return false;
  uint64_t value = 0;
  const char* at = tab + 1;
  for (; at < text + length && *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<unsigned>(*at - '0');
  if (at == tab + 1 || at == text + length || *at != '\t' || value > UINT32_MAX) return false;
  *ordinal = static_cast<uint32_t>(value);
  return true;
}

void AppendLine(void*, const char* text, size_t length) {
  // A listing gives the path, the header block and the column header, and
  // then its rows, a line each.
  const bool row = gListingLines++ >= 3;
  if (gDemangle && row) {
    PutRowDemangled(text, length);
  } else {
    gOut.Put(text, length);
  }
  // The forwarders followed are the native view's: an EC view's rows,
  // which follow its header, have ordinals of their own table.
  if (length == std::strlen(kEcViewHeader) && std::memcmp(text, kEcViewHeader, length) == 0) gResolvedView = false;
  uint32_t ordinal = 0;
  if (gResolver && gResolvedView && row && !gResolved.empty() && RowOrdinal(text, length, &ordinal)) {
    auto at = gResolved.find(ordinal);
    if (at != gResolved.end()) gOut.Put(ResolutionText(at->second));
  }
  gOut.Put("\r\n", 2);
}

// What --resolve adds to a row, and the line break.
__attribute__((noinline)) void EndRowResolved(char* end, uint32_t ordinal) {
  gOut.Advance(end);
  auto at = gResolved.find(ordinal);
  if (at != gResolved.end()) gOut.Put(ResolutionText(at->second));
  gOut.Put("\r\n", 2);
}

// A row formatted straight into the record, as AppendLine would put its
// line. Demangled rows, and a name longer than the record can take at once,
// go through AppendLine instead.
RunningDecimal gRowOrdinal;
bool AppendRow(void*, uint32_t functionRva, uint32_t ordinal, const char* name, size_t length) {
  if (gDemangle) return false;
  char* room = gOut.Room(kRunningRowRoom + 1 + length);
  if (room == nullptr) return false;
  gRowOrdinal.Take(ordinal);
  char* end = room + FormatRow(room, functionRva, gRowOrdinal, name, length);
  ++gListingLines;
  if (gResolver && gResolvedView && !gResolved.empty()) {
    EndRowResolved(end, ordinal);
    return true;
  }
  end[0] = '\r';
  end[1] = '\n';
  gOut.Advance(end + 2);
  return true;
}

void ShowFailureInText(void* dialog, const char* message) {
  NoteFailure(dialog, message);
  gOut.Put(message);
}

// One file as the programs inspect it. A path the platform cannot take, and
// something that is not a file, fail before anything opens them.
FileOutcome Inspect(const std::string& path, const OutputSink& sink, ExportVisitor* table) {
  FileOutcome outcome;
  gOutcome = &outcome;
  gPath = path.c_str();
  gInspection.ViewBase = nullptr;
  const char* refusal = nullptr;
  if (PathTooLong(path.size())) {
    refusal = "the path is longer than 511 bytes";
  } else if (PathCannotBeName(gPath)) {
    refusal = "the path is not UTF-8";
#ifdef _WIN32
  } else if (PathKind kind = KindOfPath(gPath); kind != PathKind::kFileOrMissing) {
    // Decided before the core's open, which would open a device.
    refusal = kind == PathKind::kFolder ? "it is a folder" : "it is not a regular file";
#endif
  }
  if (refusal != nullptr) {
    sink.ShowFailure(sink.dialog, kCannotOpenForReading);
    outcome.reason = refusal;
    return outcome;
  }
  outcome.end = InspectFileWith(sink, &TakePath, table, &TakeFacts, table == nullptr && gEcViewText);
  gPathBeyondRecord = nullptr;  // `path` is the caller's, for this inspection only
  return outcome;
}

// list-exports: PATH: MESSAGE (REASON)
void Diagnose(const std::string& path, const std::string& message, const std::string& reason) {
  if (gQuiet) return;
  std::string line = OneLine(path) + ": " + message;
  if (!reason.empty()) line += " (" + OneLine(reason) + ")";
  Error(line);
}

void PutHeader(const std::string& path) {
  gOut.Put("==> ");
  gOut.Put(OneLine(path));
  gOut.Put(" <==\r\n");
}

// A walk of the whole table that keeps nothing: how it ends is all.
class EndOnly final : public WalkOnly {
 public:
  ExportVisitor* EcView(const EcViewFields&) override { return this; }
};

TableResult Examine(const std::string& path, ExportVisitor* table, TableWitness* witness,
                    std::string* reasonOut = nullptr);

// Why the pane said "No export information in this file" where the headers
// name a directory the file does not hold; empty for a file without one.
// Asked of the file once more, and only of such a file.
std::string DirectoryReason(const std::string& path) {
  EndOnly probe;
  TableWitness witness;
  std::string unsaid;
  Examine(path, &probe, &witness, &unsaid);
  const char* problem = witness.imaged ? DirectoryProblem(witness.image.exportDirectory) : nullptr;
  if (problem == nullptr) return std::string();
  std::string reason = problem;
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

void ResolveForwarders(const std::string& file);

int ListAsText(const Options& options) {
  const bool several = options.files.size() > 1;
  bool anyFailed = false;
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailureInText, &AppendRow};
  for (const std::string& file : options.files) {
    if (gOut.failed()) break;
    ResolveForwarders(file);
    if (several) PutHeader(file);
    FileOutcome outcome = Inspect(file, sink, nullptr);
    if (outcome.failure && several) gOut.Put("\r\n", 2);
    gOut.EndRecord();
    if (outcome.failure == kNoExportInformation) {
      Diagnose(file, outcome.failure, DirectoryReason(file));
      anyFailed = true;
    } else if (outcome.failure) {
      Diagnose(file, outcome.failure, outcome.reason);
      anyFailed = true;
    } else if (outcome.end == InspectionEnd::kOutOfMemory) {
      Diagnose(file, "Not enough memory for the whole listing", "");
      anyFailed = true;
    }
  }
  return anyFailed ? 1 : 0;
}

void DiagnoseResult(const std::string& path, const TableResult& result, const std::string& reason) {
  if (result.result == ListResult::kFailed || result.result == ListResult::kPartial) {
    Diagnose(path, result.message, result.result == ListResult::kFailed ? reason : "");
  }
}

// What the walk and the sink saw of one file's whole table, and its result.
// A failed or partial file gets its line on standard error, unless the
// caller takes the system's reason, to say it itself or not at all.
TableResult Examine(const std::string& path, ExportVisitor* table, TableWitness* witness,
                    std::string* reasonOut) {
  WitnessingVisitor watched(table, witness);
  OutputSink sink{nullptr, &Clear, &AppendLine, &NoteFailure};
  FileOutcome outcome = Inspect(path, sink, &watched);
  witness->failure = outcome.failure;
  witness->inspection = outcome.end;
  TableResult result = Classify(*witness);
  if (reasonOut != nullptr) {
    *reasonOut = outcome.reason;
  } else {
    DiagnoseResult(path, result, outcome.reason);
  }
  return result;
}

bool Whole(ListResult r) { return r == ListResult::kListed || r == ListResult::kNoExports; }
bool Whole(const TableResult& r) { return Whole(r.result); }

// An EC view not read whole gets its line on standard error, as a table does.
void DiagnoseEc(const std::string& path, const EcResult& ec) {
  if (!Whole(ec.result)) Diagnose(path, std::string("the EC view: ") + ec.message, ec.stopped ? ec.stopped : "");
}

// A module's table for the resolver: read whole or in part, it is what the
// loader would look in; a file that fails is no module.
bool ReadModule(const std::string& path, ModuleExports* out) {
  ModuleRecorder recorder(out);
  TableWitness witness;
  std::string unsaid;
  return Examine(path, &recorder, &witness, &unsaid).result != ListResult::kFailed;
}

// An image's .apiset section, copied while the view is mapped.
class ApiSetSectionCopy final : public ExportVisitor {
 public:
  explicit ApiSetSectionCopy(std::vector<uint8_t>* out) : out_(*out) {}
  bool found() const { return found_; }
  bool WantsEntries() const override { return false; }
  void Image(const ImageFields&) override {
    const View view{gInspection.ViewBase, gInspection.ViewSize};
    ViewHas(view, 0, view.size);  // a file being read: all of it, for the section's raw reads
    found_ = CopyApiSetSection(view, &out_);
  }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString&) override {}
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry&) override {}

 private:
  std::vector<uint8_t>& out_;
  bool found_ = false;
};

bool ReadApiSetSection(const std::string& path, std::vector<uint8_t>* out) {
  ApiSetSectionCopy copy(out);
  TableWitness witness;
  std::string unsaid;
  Examine(path, &copy, &witness, &unsaid);
  // A page lost while it was copied leaves no schema.
  return copy.found() && witness.inspection == InspectionEnd::kDone;
}

// Before a file is listed with --resolve: where each of its forwarders ends.
void ResolveForwarders(const std::string& file) {
  gResolved.clear();
  gResolvedView = true;
  if (!gResolver) return;
  const ModuleExports* own = gResolver->Load(file);
  if (own == nullptr) return;
  for (const auto& f : own->functions) {
    if (!f.second.forwarded) continue;
    gResolved[f.first + own->base] = gResolver->Resolve(file, *own, f.second.forwarder);
  }
}

// CSV: every row says the file's result, which the walk tells only at its
// end. One walk writes the rows as "listed", held in the record; where the
// file proves otherwise (damaged, or an ARM64X image, whose rows say their
// view), they are taken back and a second walk writes them knowing how the
// first ended, and the file's size and hash as it learned them.
TableResult ListCsv(const std::string& path, CsvListing* csv, bool hash) {
  FileFacts facts;
  facts.hashWanted = hash;
  gFacts = &facts;
  csv->StartGuessing(path.c_str(), &facts);
  TableWitness first;
  std::string reason;
  TableResult actual = WithHash(Examine(path, csv, &first, &reason), facts);
  gFacts = nullptr;
  EcResult ec;
  if (first.ec.hybrid) ec = ClassifyEc(first);
  if (!csv->Finish(actual, first.ec.hybrid ? &ec : nullptr)) {
    csv->Start(path.c_str(), actual, facts, first.ec.hybrid ? &ec : nullptr);
    TableWitness second;
    actual = WithHash(Examine(path, csv, &second, &reason), facts);
    ec = EcResult();
    if (second.ec.hybrid) ec = ClassifyEc(second);
    csv->Finish(actual, second.ec.hybrid ? &ec : nullptr);
    first = second;
  }
  DiagnoseResult(path, actual, reason);
  if (first.ec.hybrid) DiagnoseEc(path, ec);
  if (first.ec.hybrid && !Whole(ec.result)) return {ListResult::kPartial, ec.message, TableStop::kNone};
  return actual;
}

void Record(const std::string& path, ExportTable* table, std::string* reasonOut = nullptr) {
  table->Clear();
  TableRecorder recorder(table);
  table->result = Examine(path, &recorder, &table->witness, reasonOut);
  if (table->ec) table->ecResult = ClassifyEc(table->witness);
}

// A DLL that a forwarder or an import of --decorate names: its walk, quietly.
bool ExamineForDecorations(const std::string& path, ExportVisitor* visitor) {
  TableWitness witness;
  std::string reason;
  return Whole(Examine(path, visitor, &witness, &reason));
}

int ListStructured(const Options& options) {
  bool anyFailed = false;
  const Delimited dialect = options.format == Format::kTsv ? Delimited::kTsv : Delimited::kCsv;
  if (options.format != Format::kJson && !options.noHeader) {
    const char* header = DelimitedHeader(dialect);
    if (options.resolve) {
      // --resolve is CSV's alone among the delimited formats.
      gOut.Put(header, std::strlen(header) - 2);  // before its CR LF
      gOut.Put(kCsvResolveColumns);
      gOut.Put("\r\n", 2);
    } else {
      gOut.Put(header);
    }
    gOut.EndRecord();
  }
  CsvListing csv(&gOut, dialect);
  JsonListing json(&gOut);
  if (options.resolve) {
    json.AddToForwarders([](const ExportEntry& e, RecordOutput* out) {
      auto at = gResolved.find(e.ordinal);
      if (at != gResolved.end()) PutResolutionJson(at->second, out);
    });
    csv.AddToRows([](const ExportEntry* e, RecordOutput* out) {
      auto at = e != nullptr && e->forwarded ? gResolved.find(e->ordinal) : gResolved.end();
      PutResolutionCsv(at != gResolved.end() ? &at->second : nullptr, out);
    });
  }
  if (options.demangle) {
    json.DemangleNames(&Demangle);
    csv.DemangleNames(&Demangle);
  }
  for (const std::string& file : options.files) {
    if (gOut.failed()) break;
    TableResult result;
    ResolveForwarders(file);
    if (options.format == Format::kJson) {
      FileFacts facts;
      facts.hashWanted = options.sha256;
      gFacts = &facts;
      json.Start(file.c_str(), &facts);
      TableWitness witness;
      std::string reason;
      TableResult walked = Examine(file, &json, &witness, &reason);
      gFacts = nullptr;
      result = WithHash(walked, facts);
      DiagnoseResult(file, result, reason);
      EcResult ec;
      if (witness.ec.hybrid) {
        ec = ClassifyEc(witness);
        DiagnoseEc(file, ec);
      }
      json.Finish(result, witness.ec.hybrid ? &ec : nullptr);
      anyFailed = anyFailed || (witness.ec.hybrid && !Whole(ec.result));
    } else {
      result = ListCsv(file, &csv, options.sha256);
    }
    gOut.EndRecord();
    anyFailed = anyFailed || !Whole(result);
  }
  return anyFailed ? 1 : 0;
}

// Exit 0 says that dlltool and ld rebuild the table from it as it is.
int SayShortfall(const std::string& path, const DefShortfall& unheld) {
  if (unheld.Rebuilds()) return 0;
  if (!gQuiet) Error(OneLine(path) + ": " + unheld.Text());
  return 1;
}

// The most of a .def written as its walk goes: past it (a forged table's
// shared strings), the .def is written from the recorded table, in pieces
// where the output takes them so.
constexpr size_t kMostDefInOneWalk = size_t{32} << 20;

// The .def of an image of one view, written as its one walk goes, into the
// record held whole until the walk ends; false, with nothing written or
// said, where the file's .def is to be written from its recorded table.
bool ListAsDefInOneWalk(const std::string& path, int* code) {
  DefListing def(&gOut, kMostDefInOneWalk);
  const size_t start = gOut.Size();
  gOut.HoldThisRecord();
  TableWitness witness;
  std::string reason;
  TableResult result = Examine(path, &def, &witness, &reason);
  if (def.declined() || witness.ec.hybrid) {
    gOut.Truncate(start);
    return false;
  }
  DiagnoseResult(path, result, reason);
  if (!Whole(result)) {
    gOut.Truncate(start);
    gOut.EndRecord();
    *code = 1;
    return true;
  }
  DefShortfall unheld = def.Finish();
  gOut.EndRecord();
  *code = SayShortfall(path, unheld);
  return true;
}

// One file's .def; nothing of it when its table was not read whole, since a
// .def missing exports would rebuild a smaller table without a word.
int ListAsDef(const Options& options) {
  int code = 0;
  if (!options.decorate && !options.ecView && ListAsDefInOneWalk(options.files[0], &code)) return code;
  ExportTable table;
  std::unique_ptr<StdcallResolver> decorations;
  if (options.decorate) {
    decorations = std::make_unique<StdcallResolver>(options.files[0], options.search, &ExamineForDecorations);
    table.Clear();
    CodeFactsRecorder recorder(&table, decorations->main(), decorations->work());
    table.result = Examine(options.files[0], &recorder, &table.witness);
  } else {
    Record(options.files[0], &table);
  }
  if (!Whole(table.result)) return 1;
  if (options.ecView && !table.ec) {
    Diagnose(options.files[0], "no EC view: the file is not an ARM64X image", "");
    return 1;
  }
  if (table.ec) {
    DiagnoseEc(options.files[0], table.ecResult);
    if (options.ecView && !Whole(table.ecResult.result)) return 1;
  }
  DefShortfall unheld;
  // Written straight into the record, which holds it whole into a file and
  // lets it out in pieces into a pipe.
  const size_t start = gOut.Size();
  try {
    // An ARM64X image's .def says which of its two views it holds.
    if (table.ec) {
      gOut.Put(options.ecView ? kDefEcViewLine : kDefNativeViewLine);
      gOut.Put('\n');
    }
    bool decorate = decorations && decorations->main()->analysed;
    unheld = PutDef(&gOut, options.ecView ? *table.ec : table, decorate ? decorations.get() : nullptr);
  } catch (const std::bad_alloc&) {
    gOut.Truncate(start);  // of a .def that went out in part, that part stays
    gOut.EndRecord();
    Diagnose(options.files[0], "Not enough memory for the whole table", "");
    return 1;
  }
  gOut.EndRecord();
  if (decorations && table.haveDirectory && !decorations->main()->analysed) {
    if (!gQuiet) Error(OneLine(options.files[0]) + ": not an i386 image: --decorate leaves the names as they are");
  } else if (decorations && decorations->undecided() != 0 && !gQuiet) {
    size_t all = decorations->undecided() + decorations->decided();
    Error(OneLine(options.files[0]) + ": " + std::to_string(decorations->undecided()) + " of " + std::to_string(all) +
          " functions left undecorated, each with a comment saying why");
  }
  return SayShortfall(options.files[0], unheld);
}

// A baseline kept as text: a JSON record of --format=json, read into the
// flat table a PE file's walk records, or a .def, read into a model.
bool ReadBaseline(const std::string& path, const std::string& bytes, ExportTable* table, ExportModel* model,
                  bool ignoreOrdinals) {
  size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  at = bytes.find_first_not_of(" \t\r\n", at);
  std::string error;
  if (at != std::string::npos && bytes[at] == '{') {
    RecordRead read;
    if (!ReadJsonRecord(bytes.data(), bytes.size(), table, &read, &error)) {
      Diagnose(path, "not a record of list-exports --format=json", error);
      return false;
    }
    // A record of a table not read whole would show differences that are not there.
    if (read.result == ListResult::kFailed || read.result == ListResult::kPartial) {
      bool failed = read.result == ListResult::kFailed;
      Diagnose(path, std::string("the baseline's table ") + (failed ? "failed" : "is partial"), read.message);
      return false;
    }
    return true;
  }
  if (!ReadDef(bytes.data(), bytes.size(), model, &error, ignoreOrdinals)) {
    Diagnose(path, std::string(kNotValidPe) + ", nor a .def", error);
    return false;
  }
  return true;
}

// One side of --diff: a PE file's table as the walk recorded it, or a
// baseline: a record read into such a table, a .def into a model; compared
// where it lies, with no copy of its names.
struct DiffInput {
  bool pe = false;
  ExportTable table;
  ExportModel model;  // a baseline's
  DiffSide Side() const { return pe || table.fromRecord ? DiffSide(table) : DiffSide(model); }
};

// One side of --diff: a PE file, or a baseline kept as text. False, with
// its line on standard error, when it was not read whole.
bool ReadSide(const std::string& path, DiffInput* in, bool ignoreOrdinals) {
  ExportTable& table = in->table;
  table.keepRows = true;
  ExportModel* model = &in->model;
  std::string reason;
  gText = TextCapture();
  gText.wanted = true;
  Record(path, &table, &reason);
  gText.wanted = false;
  // A file that starts as a PE does is a damaged PE, not a baseline.
  bool text = table.result.result == ListResult::kFailed && table.witness.failure == kNotValidPe &&
              (gText.noMemory || (gText.taken && gText.bytes.compare(0, 2, "MZ") != 0));
  if (text) {
    table.Clear();
    if (gText.noMemory) {
      Diagnose(path, "Not enough memory for the whole table", "");
      return false;
    }
    bool read = false;
    try {
      read = ReadBaseline(path, gText.bytes, &table, model, ignoreOrdinals);
    } catch (const std::bad_alloc&) {
      Diagnose(path, "Not enough memory for the whole table", "");
    }
    gText = TextCapture();
    return read;
  }
  DiagnoseResult(path, table.result, reason);
  if (table.ec) DiagnoseEc(path, table.ecResult);
  // Either side not read whole would make a difference that is not there.
  if (!Whole(table.result) || (table.ec && !Whole(table.ecResult.result))) return false;
  in->pe = true;
  return true;
}

// A consumer's imports, read while the view is mapped.
class ImportCopy final : public ExportVisitor {
 public:
  explicit ImportCopy(ImportList* out) : out_(*out) {}
  bool pe() const { return pe_; }
  bool WantsEntries() const override { return false; }
  void Image(const ImageFields&) override { pe_ = ReadImports(View{gInspection.ViewBase, gInspection.ViewSize}, &out_); }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString&) override {}
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry&) override {}

 private:
  ImportList& out_;
  bool pe_ = false;
};

// False, with its line on standard error, when the consumer's imports could
// not be read whole: an outcome drawn from part of them could miss a break.
bool ReadConsumer(const std::string& path, ImportList* imports) {
  ImportCopy copy(imports);
  TableWitness witness;
  std::string reason;
  TableResult r = Examine(path, &copy, &witness, &reason);
  if (witness.failure != nullptr && witness.failure != kNoExportInformation) {
    Diagnose(path, witness.failure, reason);
    return false;
  }
  if (witness.inspection != InspectionEnd::kDone || !copy.pe()) {
    Diagnose(path, "the imports could not be read", r.message != nullptr ? r.message : "");
    return false;
  }
  if (!imports->problem.empty()) {
    Diagnose(path, "the imports could not be read whole", imports->problem);
    return false;
  }
  return true;
}

// The names a program imports the DLL by: OLD's and NEW's file names and
// their export directories' module names.
std::vector<std::string> NamesOfTheDll(const Options& options, const DiffSide& before, const DiffSide& after) {
  std::vector<std::string> names;
  for (const std::string& side : {options.files[0], options.files[1]}) names.push_back(ModuleKey(FileNameOf(side)));
  for (const DiffSide* m : {&before, &after}) {
    std::optional<std::string_view> module = m->Module();
    if (module && !module->empty()) names.push_back(ModuleKey(std::string(*module)));
  }
  return names;
}

int Diff(const Options& options) {
  DiffInput old, now;
  // Both are read, so that each side not read whole gets its line.
  bool whole = ReadSide(options.files[0], &old, options.ignoreOrdinals);
  whole = ReadSide(options.files[1], &now, options.ignoreOrdinals) && whole;
  std::vector<ConsumerReport> reports;
  bool anyBreaks = false;
  if (!options.consumers.empty()) {
    const std::vector<std::string> names = NamesOfTheDll(options, old.Side(), now.Side());
    std::unique_ptr<JudgedTables> tables;
    try {
      tables = std::make_unique<JudgedTables>(old.Side(), now.Side());
    } catch (const std::bad_alloc&) {
      Error("not enough memory to judge the consumers");
      return 4;
    }
    for (const std::string& consumer : options.consumers) {
      ImportList imports;
      if (!ReadConsumer(consumer, &imports)) {
        whole = false;
        continue;
      }
      const ApiSetSchema* schema = gResolver ? gResolver->Schema(FolderOf(consumer)) : nullptr;
      try {
        reports.push_back(JudgeConsumer(consumer, FileNameOf(consumer), imports, *tables, names, schema));
      } catch (const std::bad_alloc&) {
        Error("not enough memory to judge the consumers");
        return 4;
      }
      anyBreaks = anyBreaks || reports.back().worst != Outcome::kOk;
    }
  }
  if (!whole) return 4;
  std::string out;
  ViewDiff diff;
  try {
    diff = DiffViews(old.Side(), now.Side(), options.ignoreOrdinals);
    if (options.format == Format::kJson) {
      AppendViewDiffJson(&out, options.files[0].c_str(), options.files[1].c_str(), diff, options.demangle);
      for (const ConsumerReport& r : reports) AppendConsumerJson(&out, r);
    } else {
      AppendViewDiffText(&out, diff, options.demangle);
      for (const ConsumerReport& r : reports) AppendConsumerText(&out, r);
    }
  } catch (const std::bad_alloc&) {
    Error("not enough memory to compare the tables");
    return 4;
  }
  gOut.Put(out);
  gOut.EndRecord();
  // With consumers, what breaks is what breaks them.
  if (!options.consumers.empty()) return anyBreaks ? 1 : 0;
  return diff.Breaks() ? 1 : 0;
}

// @LIST, or @- for standard input.
bool ReadList(const std::string& list, std::vector<std::string>* files, std::string* error) {
  std::string bytes;
  if (list == "-") {
    if (!ReadStandardInput(&bytes)) {
      *error = "cannot read the list from standard input (" + LastSystemError() + ")";
      return false;
    }
  } else {
    std::FILE* f = std::fopen(list.c_str(), "rb");
    if (f == nullptr) {
      *error = "cannot read the list " + list + " (" + RuntimeErrorText(errno) + ")";
      return false;
    }
    char buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
      *error = "cannot read the list " + list;
      return false;
    }
  }
  std::string why;
  if (!ParseFileList(bytes, files, &why)) {
    *error = "the list " + (list == "-" ? std::string("on standard input") : list) + ": " + why;
    return false;
  }
  return true;
}

// The input, if any, that is the file at `output`, by identity: hard links,
// symbolic links and other spellings of one path are one file. Asked before
// the output is opened, and without opening it for writing; a file that does
// not exist yet, or a device, is no input, and neither is a FILE that Inspect
// turns away unopened.
const std::string* InputAt(const std::string& output, const Options& options) {
  FileIdentity out;
  if (!IdentityOfFile(output.c_str(), &out)) return nullptr;
  FileIdentity in;
  for (const std::string& name : options.files) {
    if (PathTooLong(name.size()) || PathCannotBeName(name.c_str())) continue;
    if (IdentityOfFile(name.c_str(), &in) && in == out) return &name;
  }
  for (const std::string& name : options.lists) {
    if (IdentityOfFile(name.c_str(), &in) && in == out) return &name;
  }
  return nullptr;
}

bool IsHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h"
#ifdef _WIN32
         || arg == "/?"
#endif
      ;
}

// Returns -1 to go on, or the exit code.
int ParseArguments(int argc, char** argv, Options* options) {
  // Help wins wherever it is among the options, whatever else is wrong.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (IsHelp(argv[i])) {
      gOut.Put(kUsage);
      return 0;
    }
  }
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded) {
      options->files.push_back(arg);
      continue;
    }
    auto value = [&](const char* name, std::string* out) {
      size_t n = std::strlen(name);
      if (arg.compare(0, n, name) == 0 && arg.size() > n && arg[n] == '=') {
        *out = arg.substr(n + 1);
        return 1;
      }
      if (arg != name) return 0;
      if (i + 1 == argc) return -1;
      *out = argv[++i];
      return 1;
    };
    std::string format, given;
    int got = 0;
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--version") {
      gOut.Put("list-exports " EXPORT_LISTER_VERSION "\n");
      return 0;
    } else if (arg == "--diff") {
      options->diff = true;
    } else if (arg == "--ignore-ordinals") {
      options->ignoreOrdinals = true;
    } else if (arg == "--demangle") {
      options->demangle = true;
    } else if (arg == "--no-header") {
      options->noHeader = true;
    } else if (arg == "--ec-view") {
      options->ecViewText = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--sha256") {
      options->sha256 = true;
    } else if (arg == "--decorate") {
      options->decorate = true;
    } else if ((got = value("--search", &given)) != 0) {
      if (got < 0 || given.empty()) return UsageError("--search needs a DIR");
      options->search.push_back(given);
    } else if (arg == "--resolve") {
      options->resolve = true;
    } else if ((got = value("--apiset-schema", &options->apisetSchema)) != 0) {
      if (got < 0 || options->apisetSchema.empty()) return UsageError("--apiset-schema needs a FILE");
    } else if ((got = value("--consumer", &given)) != 0) {
      if (got < 0 || given.empty()) return UsageError("--consumer needs a FILE or @LIST");
      if (given[0] == '@') {
        std::string error;
        if (!ReadList(given.substr(1), &options->consumers, &error)) return UsageError(error);
      } else {
        options->consumers.push_back(given);
      }
    } else if ((got = value("--format", &format)) != 0) {
      if (got < 0) return UsageError("--format needs a value: text, json, csv, tsv or def");
      if (format == "text") {
        options->format = Format::kText;
      } else if (format == "json") {
        options->format = Format::kJson;
      } else if (format == "csv") {
        options->format = Format::kCsv;
      } else if (format == "tsv") {
        options->format = Format::kTsv;
      } else if (format == "def") {
        options->format = Format::kDef;
      } else {
        return UsageError("unknown format '" + format + "': text, json, csv, tsv or def");
      }
    } else if ((got = value("--view", &format)) != 0) {
      if (got < 0 || (format != "native" && format != "ec")) {
        return UsageError("--view needs a value: native or ec");
      }
      options->ecView = format == "ec";
      options->viewGiven = true;
    } else if ((got = value("--output", &options->output)) != 0) {
      if (got < 0 || options->output.empty()) return UsageError("--output needs a FILE");
    } else if (arg == "-") {
      return UsageError("standard input cannot be listed: name the file (./- for a file named -)");
    } else if (arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (arg[0] == '@') {
      std::string error;
      if (!ReadList(arg.substr(1), &options->files, &error)) return UsageError(error);
      if (arg != "@-") options->lists.push_back(arg.substr(1));
    } else {
      options->files.push_back(arg);
    }
  }
  if (options->diff) {
    if (options->files.size() != 2) return UsageError("--diff compares two files: OLD NEW");
    if (options->format == Format::kCsv || options->format == Format::kTsv || options->format == Format::kDef) {
      return UsageError("--diff writes text or json");
    }
  } else if (options->format == Format::kDef && options->files.size() > 1) {
    return UsageError("--format=def writes one module's .def: give one FILE");
  }
  if (options->ignoreOrdinals && !options->diff) return UsageError("--ignore-ordinals is an option of --diff");
  if (options->ecViewText && (options->diff || options->format != Format::kText)) {
    return UsageError("--ec-view is an option of the text: JSON, CSV and TSV always hold the EC view");
  }
  if (options->noHeader && (options->diff || (options->format != Format::kCsv && options->format != Format::kTsv))) {
    return UsageError("--no-header is an option of --format=csv and --format=tsv");
  }
  if (options->viewGiven && (options->diff || options->format != Format::kDef)) {
    return UsageError("--view is an option of --format=def");
  }
  if (options->resolve && (options->diff || options->format == Format::kDef || options->format == Format::kTsv)) {
    return UsageError("--resolve lists tables as text, json or csv: not with --diff, --format=tsv or --format=def");
  }
  if (!options->consumers.empty() && !options->diff) return UsageError("--consumer is an option of --diff");
  if (!options->apisetSchema.empty() && !options->resolve && options->consumers.empty()) {
    return UsageError("--apiset-schema is an option of --resolve and --consumer");
  }
  if (options->demangle && options->format == Format::kDef && !options->diff) {
    return UsageError("--format=def keeps the names as the linker needs them: no --demangle");
  }
  if (options->sha256 && (options->diff || options->format == Format::kText || options->format == Format::kDef ||
                          options->format == Format::kTsv)) {
    return UsageError("--sha256 is a field of the records: with --format=json or --format=csv");
  }
  if (options->decorate && (options->format != Format::kDef || options->diff)) {
    return UsageError("--decorate is an option of --format=def");
  }
  if (!options->search.empty() && !options->decorate && !options->resolve && options->consumers.empty()) {
    return UsageError("--search is an option of --resolve, --consumer or --decorate");
  }
  if (options->files.empty()) return UsageError("no FILE given");
  if (!options->output.empty()) {
    if (const std::string* input = InputAt(options->output, *options)) {
      return UsageError("--output=" + OneLine(options->output) + " is the input " + OneLine(*input) +
                        ": writing it would destroy what is to be read");
    }
  }
  if (!options->output.empty() && !SendStandardOutputTo(options->output.c_str())) {
    return UsageError("cannot write to " + OneLine(options->output) + " (" + RuntimeErrorText(errno) + ")");
  }
  gOut.HoldWholeRecords(StandardOutputIsFile());
  return -1;
}

}  // namespace

// --resolve's resolver, and the schema --apiset-schema names, which must be
// one it reads: -1 to go on, or the exit code.
int PrepareResolver(const Options& options) {
  gResolver = std::make_unique<ForwarderResolver>(
      &ReadModule, options.search, &ReadApiSetSection,
      [](const std::string& path, const std::string& why) { Diagnose(path, "API-set schema not used", why); });
  std::string error;
  if (!options.apisetSchema.empty() && !gResolver->UseSchema(options.apisetSchema, &error)) {
    Diagnose(options.apisetSchema, "cannot be the API-set schema", error);
    return 2;
  }
  return -1;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  // A double-click gives the program a console of its own that closes as it
  // ends: it says how it is run instead of flashing a usage error.
  if (argc == 1 && ExplainToLoneConsole()) return 2;
#endif
  PrepareStandardOutput();
#ifndef _WIN32
  // Many files in one process: reading the bytes a listing needs costs a
  // fraction of mapping each file, and the fault handlers are set once.
  ReadFilesInsteadOfMapping(true);
  KeepFaultHandlersInstalled(true);
#endif
  Options options;
  int code = ParseArguments(argc, argv, &options);
  if (code < 0) {
    gDemangle = options.demangle;
    gQuiet = options.quiet;
    gEcViewText = options.ecViewText;
    if (options.resolve || !options.consumers.empty()) code = PrepareResolver(options);
  }
  if (code < 0) {
    if (options.diff) {
      code = Diff(options);
    } else if (options.format == Format::kText) {
      code = ListAsText(options);
    } else if (options.format == Format::kDef) {
      code = ListAsDef(options);
    } else {
      code = ListStructured(options);
    }
  }
  gOut.EndRecord();
  // On a terminal the prompt starts a line of its own; into a pipe or a
  // file the bytes stay exactly the pane's.
  if (gOut.wroteAnything() && gOut.lastByte() != '\n' && !gOut.failed() && StandardOutputIsTerminal()) {
    gOut.Put(kTerminalLineBreak);
    gOut.EndRecord();
  }
  if (gOut.failed()) {
    // A reader that went away wanted no more: no word of it, as the
    // system's tools say none (exit 3 still tells a script the output stopped).
    if (!ReaderWentAway(gOut.error())) Error("write error: " + RuntimeErrorText(gOut.error()));
    return 3;
  }
  return code;
}
