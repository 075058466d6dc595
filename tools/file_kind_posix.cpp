#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file_kind.h"
#include "inspection.h"

// The core opens without blocking and turns away what is not a regular file
// itself (core/platform_posix.cpp); this only says, after the failure, what
// the path was.
PathKind KindOfPath(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return PathKind::kFileOrMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOtherThanFile;
}

bool PathCannotBeName(const char*) { return false; }  // a Unix name is any bytes

std::string LastSystemError() { return RuntimeErrorText(errno); }

std::string RuntimeErrorText(int error) { return error != 0 ? std::strerror(error) : std::string(); }

bool OpenFileIsEmpty() {
  struct stat st;
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(gInspection.FileHandle));
  return fstat(fd, &st) == 0 && st.st_size == 0;
}
