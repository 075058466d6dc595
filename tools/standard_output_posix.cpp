#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "standard_output.h"

const char kTerminalLineBreak[] = "\n";

// A reader that went away (`list-exports *.dll | head`) ends the process by
// SIGPIPE, quietly, as the system's own tools end; set here, since a parent
// may have left it ignored. Where it is blocked instead, the write fails
// with EPIPE, and that ends the run quietly too (main).
void PrepareStandardOutput() { signal(SIGPIPE, SIG_DFL); }

bool ReaderWentAway(int error) { return error == EPIPE; }

namespace {

bool WriteAllTo(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A write may wait for the reader for as long as it likes, and the file
// being listed may shrink meanwhile: that is seen before the listing goes on.
bool WriteStandardOutput(const char* bytes, size_t length) {
  bool written = WriteAllTo(STDOUT_FILENO, bytes, length);
  RecheckReadFile();
  return written;
}

void WriteStandardError(const char* bytes, size_t length) { WriteAllTo(STDERR_FILENO, bytes, length); }

bool StandardOutputIsFile() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// The core opens without blocking and checks the kind of what it opened
// (core/platform_posix.cpp), so a FIFO or a terminal never holds the run;
// nothing to look at before.
bool IsSomethingElseThanAFile(const char*) { return false; }

bool SendStandardOutputTo(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  if (fd != STDOUT_FILENO) {
    int moved = dup2(fd, STDOUT_FILENO);
    int error = errno;
    close(fd);
    errno = error;
    if (moved < 0) return false;
  }
  return true;
}

bool ReadStandardInput(std::string* bytes) {
  char buffer[1 << 14];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}
