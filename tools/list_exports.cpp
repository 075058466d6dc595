// Headless lister: writes to standard output exactly the text the output pane
// holds after inspecting the file named on the command line, the listing with
// its CR LF line ends, or the one failure message. Exit code 0 for a listing.
// A file that loses pages while it is listed ends with the rows listed so far
// and then the message, exit code 1: the rows may have been written already,
// since the output goes out in large pieces.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inspection.h"

namespace {

const char* gPath = nullptr;
bool gFailed = false;

// Lines are gathered here and written in large pieces: a listing has tens of
// thousands of short lines, and a stdio call per piece costs more than the
// listing itself.
char gOut[1 << 16];
size_t gOutUsed = 0;
bool gWriteFailed = false;

void WriteAll(const char* bytes, size_t length) {
  while (length > 0 && !gWriteFailed) {
    ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      gWriteFailed = true;
      return;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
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
  Put(message, std::strlen(message));
  gFailed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: list-exports FILE\n");
    return 2;
  }
  if (std::strlen(argv[1]) >= kFilePathSize) {
    std::fprintf(stderr, "list-exports: the path is longer than %u bytes\n", kFilePathSize - 1);
    return 2;
  }
  gPath = argv[1];
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailure};
  InspectFile(sink, &TakePathFromCommandLine);
  Flush();
  if (gWriteFailed) return 3;
  return gFailed ? 1 : 0;
}
