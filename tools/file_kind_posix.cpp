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

bool PathTooLong(size_t) { return false; }

bool IdentityOfFile(const char* path, FileIdentity* identity) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string LastSystemError() { return RuntimeErrorText(errno); }

std::string RuntimeErrorText(int error) { return error != 0 ? std::strerror(error) : std::string(); }

bool OpenFileSize(uint64_t* size) {
  struct stat st;
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(gInspection.FileHandle));
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}
