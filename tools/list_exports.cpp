// Headless lister: writes to standard output exactly the text the output pane
// holds after inspecting each file named on the command line, the listing
// with its CR LF line ends, or the one failure message.
//
// One file: that text and nothing else. Several files: before each file's
// text a line "==> FILE <==" (CR LF), and after a failure message a CR LF, so
// that every file's text ends in a line break and the next header starts a
// line. Exit code 0 when every file was listed, 1 when any failed.
//
// A file that loses pages while it is listed ends with the rows listed so far
// and then the message, exit code 1: the rows may have been written already,
// since the output goes out in large pieces.
#include <cstdio>
#include <cstring>

#include "inspection.h"
#include "standard_output.h"
#include "version.h"

namespace {

const char* gPath = nullptr;
bool gFailed = false;

// Lines are gathered here and written in large pieces: a listing has tens of
// thousands of short lines, and a system call per piece costs more than the
// listing itself.
char gOut[1 << 16];
size_t gOutUsed = 0;
bool gWriteFailed = false;

void WriteAll(const char* bytes, size_t length) {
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

bool TakePathFromCommandLine() {
  std::strcpy(gInspection.FilePath, gPath);
  return true;
}

void Clear(void*) {}

void AppendLine(void*, const char* text, size_t length) {
  Put(text, length);
  Put("\r\n", 2);
}

void ShowFailure(void*, const char* message) {
  Put(message);
  gFailed = true;
}

int Usage() {
  std::fprintf(stderr, "usage: list-exports FILE...\n       list-exports --version\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareStandardOutput();
  if (argc < 2) return Usage();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    Put("list-exports " EXPORT_LISTER_VERSION "\n");
    Flush();
    return gWriteFailed ? 3 : 0;
  }
  // Every path is checked before anything is listed, so a usage error
  // never comes after part of the output.
  for (int i = 1; i < argc; ++i) {
    if (std::strlen(argv[i]) >= kFilePathSize) {
      std::fprintf(stderr, "list-exports: the path is longer than %u bytes\n", kFilePathSize - 1);
      return 2;
    }
  }
  const bool several = argc > 2;
  bool anyFailed = false;
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailure};
  for (int i = 1; i < argc && !gWriteFailed; ++i) {
    gPath = argv[i];
    gFailed = false;
    if (several) {
      Put("==> ");
      Put(gPath);
      Put(" <==\r\n");
    }
    InspectFile(sink, &TakePathFromCommandLine);
    if (gFailed && several) Put("\r\n", 2);
    anyFailed = anyFailed || gFailed;
  }
  Flush();
  if (gWriteFailed) return 3;
  return anyFailed ? 1 : 0;
}
