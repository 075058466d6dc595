#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "standard_output.h"

// The command line's wildcards are expanded by the C runtime, since no
// Windows shell does it: `list-exports C:\windows\system32\*.dll` lists each
// file, as the same command does in a Unix shell.
extern "C" {
int _dowildcard = -1;
}

const char kTerminalLineBreak[] = "\r\n";

namespace {

bool gConsole = false;
UINT gConsoleCodePage = 0;

void RestoreConsoleCodePage() { SetConsoleOutputCP(gConsoleCodePage); }

// Ctrl-C, Ctrl-Break or a closed window end the process without running
// atexit: the console gets its code page back here, and the system then ends
// the process as it would have.
BOOL WINAPI RestoreOnInterrupt(DWORD) {
  RestoreConsoleCodePage();
  return FALSE;
}

}  // namespace

// In text mode the C runtime would turn each LF of the listing's CR LF into
// a second CR LF. A console shows the UTF-8 of paths and names only with its
// output code page set to UTF-8; it gets its own back at the end.
void PrepareStandardOutput() {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  gConsole = out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode);
  if (gConsole) {
    gConsoleCodePage = GetConsoleOutputCP();
    if (gConsoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(&RestoreConsoleCodePage);
      SetConsoleCtrlHandler(&RestoreOnInterrupt, TRUE);
    }
  }
}

namespace {

bool WriteAllTo(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    unsigned piece = length > INT_MAX ? INT_MAX : static_cast<unsigned>(length);
    int n = _write(fd, bytes, piece);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool IsSlash(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool WriteStandardOutput(const char* bytes, size_t length) { return WriteAllTo(1, bytes, length); }

void WriteStandardError(const char* bytes, size_t length) { WriteAllTo(2, bytes, length); }

bool StandardOutputIsTerminal() { return gConsole; }

// Devices are never opened to find out: opening COM1 or a pipe's name can
// change the device or wait for it. A name in the device namespace (\\.\NUL,
// \\.\COM1, but not \\.\C:\... or \\?\UNC\...), a name the system takes as
// a device (NUL, COM1, CON.txt: GetFullPathNameA makes it \\.\NUL and so on)
// and a folder are something else than a file. What is left is a file
// system's path. Wine has no attributes for a Unix device or FIFO there
// (GetFileAttributesA fails on Z:\dev\zero) but opens it, so such a path is
// opened for no access at all, which reads nothing, and asked its type.
bool IsSomethingElseThanAFile(const char* path) {
  if (IsSlash(path[0]) && IsSlash(path[1]) && (path[2] == '.' || path[2] == '?') && IsSlash(path[3])) {
    const char* rest = path + 4;
    bool drive = std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' && IsSlash(rest[2]);
    bool unc = _strnicmp(rest, "UNC", 3) == 0 && IsSlash(rest[3]);
    if (!drive && !unc) return true;
  } else {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full && IsSlash(full[0]) && IsSlash(full[1]) && full[2] == '.' && IsSlash(full[3])) {
      return true;
    }
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
  }
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // the lister's own open says why
  DWORD type = GetFileType(h);
  CloseHandle(h);
  return type != FILE_TYPE_DISK;
}
