// Headless lister: writes to standard output exactly the text the output pane
// holds after inspecting the file named on the command line, the listing with
// its CR LF line ends, or the one failure message. Exit code 0 for a listing.
#include <cstdio>
#include <cstring>

#include "inspection.h"

namespace {

const char* gPath = nullptr;
bool gFailed = false;

bool TakePathFromCommandLine() {
  std::strcpy(gInspection.FilePath, gPath);
  return true;
}

void Clear(void*) {}

void AppendLine(void*, const char* text, size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fwrite("\r\n", 1, 2, stdout);
}

void ShowFailure(void*, const char* message) {
  std::fputs(message, stdout);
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
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  OutputSink sink{nullptr, &Clear, &AppendLine, &ShowFailure};
  InspectFile(sink, &TakePathFromCommandLine);
  if (std::fflush(stdout) != 0) return 3;
  return gFailed ? 1 : 0;
}
