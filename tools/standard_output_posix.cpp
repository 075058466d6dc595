#include <unistd.h>

#include <cerrno>

#include "standard_output.h"

void PrepareStandardOutput() {}

bool WriteStandardOutput(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
