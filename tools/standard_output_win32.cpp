#include <fcntl.h>
#include <io.h>

#include <climits>

#include "standard_output.h"

// The command line's wildcards are expanded by the C runtime, since no
// Windows shell does it: `list-exports C:\windows\system32\*.dll` lists each
// file, as the same command does in a Unix shell.
extern "C" {
int _dowildcard = -1;
}

// In text mode the C runtime would turn each LF of the listing's CR LF into
// a second CR LF.
void PrepareStandardOutput() { _setmode(1, _O_BINARY); }

bool WriteStandardOutput(const char* bytes, size_t length) {
  while (length > 0) {
    unsigned piece = length > INT_MAX ? INT_MAX : static_cast<unsigned>(length);
    int n = _write(1, bytes, piece);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
