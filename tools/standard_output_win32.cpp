#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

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
  _setmode(0, _O_BINARY);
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
    if (n <= 0) {
      // A pipe whose reader closed it: the system says so in its own words,
      // which the C runtime's errno does not keep apart (Windows gives
      // ERROR_NO_DATA or ERROR_BROKEN_PIPE; Wine, for a Unix pipe,
      // ERROR_PIPE_NOT_CONNECTED).
      DWORD error = GetLastError();
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) errno = EPIPE;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteStandardOutput(const char* bytes, size_t length) { return WriteAllTo(1, bytes, length); }

void WriteStandardError(const char* bytes, size_t length) { WriteAllTo(2, bytes, length); }

bool ReaderWentAway(int error) { return error == EPIPE; }

bool StandardOutputIsFile() {
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
  return out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK;
}

bool StandardOutputIsTerminal() { return gConsole; }

bool SendStandardOutputTo(const char* path) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  if (fd != 1) {
    int moved = _dup2(fd, 1);
    int error = errno;
    _close(fd);
    errno = error;
    if (moved != 0) return false;
  }
  gConsole = false;  // a file, whatever the console was
  return true;
}

bool ReadStandardInput(std::string* bytes) {
  char buffer[1 << 14];
  for (;;) {
    int n = _read(0, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    bytes->append(buffer, static_cast<size_t>(n));
  }
}
