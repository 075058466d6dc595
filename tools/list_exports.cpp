// list-exports: writes to standard output the text the output pane holds
// after inspecting each file named on the command line (the default format),
// or the whole export table of each as JSON Lines or CSV, or what changed
// between two files' tables (--diff). docs/list-exports.md describes the
// output; the usage text below is the summary a user gets.
//
// Text: one file gives its pane text and nothing else. Several files: before
// each file's text a line "==> FILE <==" (CR LF), and after a failure message
// a CR LF, so that every file's text ends in a line break and the next header
// starts a line. Exit code 0 when every file was listed, 1 when any failed.
//
// A file that loses pages while it is listed ends with the rows listed so far
// and then the message, exit code 1: the rows may have been written already,
// since the output goes out in large pieces.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export_table.h"
#include "inspection.h"
#include "standard_output.h"
#include "version.h"

namespace {

const char kUsage[] =
    "usage: list-exports [--format=text|json|csv] FILE...\n"
    "       list-exports --diff [--format=text|json] OLD NEW\n"
    "       list-exports --help | --version\n"
    "\n"
    "Lists the export table of each PE file (.dll, .exe).\n"
    "\n"
    "  --format=text   the text the export-lister programs show (the default)\n"
    "  --format=json   one JSON object per FILE per line: every export in\n"
    "                  ordinal order, with its names and forwarder\n"
    "  --format=csv    CSV with a header row: a row per name, a row per\n"
    "                  export without a name\n"
    "  --diff OLD NEW  the names removed, added and renumbered, and the\n"
    "                  exports by ordinal alone removed and added, from OLD to NEW\n"
    "  @LIST           the files named in LIST, one per line (UTF-8)\n"
    "  --              what follows is a FILE even when it starts with - or @\n"
    "  -h, --help      this text"
#ifdef _WIN32
    " (also /?)"
#endif
    "\n"
    "  --version       the version\n"
    "\n"
    "Exit code: 0 every file was read; 1 a file could not be read (text: or\n"
    "had no export table), or --diff found something removed or renumbered;\n"
    "2 usage error; 3 standard output could not be written; 4 --diff could\n"
    "not list OLD or NEW.\n";

enum class Format { kText, kJson, kCsv };

struct Options {
  Format format = Format::kText;
  bool diff = false;
  std::vector<std::string> files;
};

const char* gPath = nullptr;
const char* gFailure = nullptr;

// Lines are gathered here and written in large pieces: a listing has tens of
// thousands of short lines, and a system call per piece costs more than the
// listing itself.
char gOut[1 << 16];
size_t gOutUsed = 0;
bool gWriteFailed = false;
char gLastByte = '\n';  // of what went out; a terminal gets a line break after
bool gWroteAnything = false;

void WriteAll(const char* bytes, size_t length) {
  if (length == 0) return;
  gWroteAnything = true;
  gLastByte = bytes[length - 1];
  if (!gWriteFailed && !WriteStandardOutput(bytes, length)) gWriteFailed = true;
}

void Flush() {
  WriteAll(gOut, gOutUsed);
  gOutUsed = 0;
}

void Put(const char* bytes, size_t length) {
  if (length > sizeof gOut - gOutUsed) {
    Flush();
    if (length > sizeof gOut) {
      WriteAll(bytes, length);
      return;
    }
  }
  std::memcpy(gOut + gOutUsed, bytes, length);
  gOutUsed += length;
}

void Put(const char* text) { Put(text, std::strlen(text)); }
void Put(const std::string& text) { Put(text.data(), text.size()); }

void PutAndClear(std::string* text) {
  Put(*text);
  text->clear();
}

void Error(const std::string& text) {
  std::string line = "list-exports: " + text + "\n";
  WriteStandardError(line.data(), line.size());
}

int UsageError(const std::string& text) {
  Error(text + "\nTry 'list-exports --help'.");
  return 2;
}

bool TakePath() {
  std::strcpy(gInspection.FilePath, gPath);
  return true;
}

void Clear(void*) {}

void AppendLine(void*, const char* text, size_t length) {
  Put(text, length);
  Put("\r\n", 2);
}

void ShowFailure(void*, const char* message) { gFailure = message; }

void ShowFailureNow(void* dialog, const char* message) {
  ShowFailure(dialog, message);
  Put(message);
}

// One file as the programs inspect it; something that is not a file fails
// before anything opens it, with the message the Linux twin's open gives.
void Inspect(const char* path, OutputSink& sink) {
  gPath = path;
  gFailure = nullptr;
  if (IsSomethingElseThanAFile(path)) {
    sink.ShowFailure(sink.dialog, kCannotOpenForReading);
    return;
  }
  InspectFile(sink, &TakePath);
}

// The header line names FILE as given, except that a CR or LF in it shows
// as '?': a name cannot make a header line of its own.
void PutHeader(const char* path) {
  std::string header = "==> ";
  header += path;
  for (size_t i = 4; i < header.size(); ++i) {
    if (header[i] == '\r' || header[i] == '\n') header[i] = '?';
  }
  header += " <==\r\n";
  Put(header);
}

int ListAsText(const Options& options) {
  const bool several = options.files.size() > 1;
  bool anyFailed = false;
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailureNow};
  for (const std::string& file : options.files) {
    if (gWriteFailed) break;
    if (several) PutHeader(file.c_str());
    Inspect(file.c_str(), sink);
    if (gFailure && several) Put("\r\n", 2);
    anyFailed = anyFailed || gFailure;
  }
  return anyFailed ? 1 : 0;
}

// The table of one file, with its result.
void Record(const char* path, ExportTable* table) {
  table->Clear();
  TableRecorder recorder(table);
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailure};
  sink.exports = &recorder;
  Inspect(path, sink);
  table->message = gFailure;
  if (gFailure == nullptr) {
    table->result = ListResult::kListed;
  } else if (gFailure == kNoExportInformation && !table->haveDirectory) {
    table->result = ListResult::kNoExports;
  } else {
    table->result = ListResult::kFailed;
  }
}

int ListStructured(const Options& options) {
  bool anyFailed = false;
  ExportTable table;
  std::string out;
  if (options.format == Format::kCsv) Put(kCsvHeader);
  for (const std::string& file : options.files) {
    if (gWriteFailed) break;
    Record(file.c_str(), &table);
    out.clear();
    if (options.format == Format::kJson) {
      AppendJsonListing(&out, file.c_str(), table, &PutAndClear);
    } else {
      AppendCsvListing(&out, file.c_str(), table, &PutAndClear);
    }
    Put(out);
    anyFailed = anyFailed || table.result == ListResult::kFailed;
  }
  return anyFailed ? 1 : 0;
}

int Diff(const Options& options) {
  ExportTable before, after;
  Record(options.files[0].c_str(), &before);
  Record(options.files[1].c_str(), &after);
  bool failed = false;
  for (const auto* t : {&before, &after}) {
    if (t->result != ListResult::kFailed) continue;
    Error((t == &before ? options.files[0] : options.files[1]) + ": " + t->message);
    failed = true;
  }
  if (failed) return 4;
  ExportDiff diff = DiffTables(before, after);
  std::string out;
  if (options.format == Format::kJson) {
    AppendDiffJson(&out, options.files[0].c_str(), options.files[1].c_str(), diff);
  } else {
    AppendDiffText(&out, diff);
  }
  Put(out);
  return diff.Breaks() ? 1 : 0;
}

// @LIST: one path per line, LF or CR LF, empty lines left out; a UTF-8 byte
// order mark at its start (as Notepad writes one) is not part of the path.
bool ReadList(const char* listPath, std::vector<std::string>* files) {
  std::FILE* f = std::fopen(listPath, "rb");
  if (f == nullptr) return false;
  std::string text;
  char buffer[1 << 14];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return false;
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) files->push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return true;
}

// Returns -1 to go on, or the exit code.
int ParseArguments(int argc, char** argv, Options* options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded) {
      options->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h"
#ifdef _WIN32
               || arg == "/?"
#endif
    ) {
      Put(kUsage);
      return 0;
    } else if (arg == "--version") {
      Put("list-exports " EXPORT_LISTER_VERSION "\n");
      return 0;
    } else if (arg == "--diff") {
      options->diff = true;
    } else if (arg.compare(0, 9, "--format=") == 0 || arg == "--format") {
      std::string value;
      if (arg == "--format") {
        if (i + 1 == argc) return UsageError("--format needs a value: text, json or csv");
        value = argv[++i];
      } else {
        value = arg.substr(9);
      }
      if (value == "text") {
        options->format = Format::kText;
      } else if (value == "json") {
        options->format = Format::kJson;
      } else if (value == "csv") {
        options->format = Format::kCsv;
      } else {
        return UsageError("unknown format '" + value + "': text, json or csv");
      }
    } else if (arg == "-") {
      return UsageError("standard input cannot be listed: name the file (./- for a file named -)");
    } else if (arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (arg[0] == '@') {
      if (!ReadList(arg.c_str() + 1, &options->files)) return UsageError("cannot read the list " + arg);
    } else {
      options->files.push_back(arg);
    }
  }
  if (options->diff) {
    if (options->files.size() != 2) return UsageError("--diff compares two files: OLD NEW");
    if (options->format == Format::kCsv) return UsageError("--diff writes text or json");
  }
  if (options->files.empty()) return UsageError("no FILE given");
  // Every path is checked before anything is listed, so a usage error
  // never comes after part of the output.
  for (const std::string& file : options->files) {
    if (file.size() >= kFilePathSize) {
      return UsageError("the path is longer than " + std::to_string(kFilePathSize - 1) + " bytes");
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareStandardOutput();
  Options options;
  int code = ParseArguments(argc, argv, &options);
  if (code < 0) {
    if (options.diff) {
      code = Diff(options);
    } else if (options.format == Format::kText) {
      code = ListAsText(options);
    } else {
      code = ListStructured(options);
    }
  }
  Flush();
  // On a terminal the prompt starts a line of its own; into a pipe or a
  // file the bytes stay exactly the pane's.
  if (gWroteAnything && gLastByte != '\n' && !gWriteFailed && StandardOutputIsTerminal()) {
    WriteAll(kTerminalLineBreak, std::strlen(kTerminalLineBreak));
  }
  return gWriteFailed ? 3 : code;
}
