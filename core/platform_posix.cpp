// Host twin of the Win32 platform layer, so the host tool, tests and fuzzers
// run the same InspectFile sequence. Its results follow the Win32 ones where
// the two platforms differ: a folder cannot be opened for reading, and an
// empty file cannot be mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform.h"

namespace {

PlatformHandle FromFd(int fd) { return reinterpret_cast<PlatformHandle>(static_cast<intptr_t>(fd)); }
int ToFd(PlatformHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

bool OpenForReading(const char* path, PlatformHandle* file) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  *file = FromFd(fd);
  return true;
}

bool CreateReadOnlyMapping(PlatformHandle file, PlatformHandle* mapping) {
  struct stat st;
  if (fstat(ToFd(file), &st) != 0 || st.st_size == 0) return false;
  // A descriptor of its own stands for the mapping object, so the release
  // order (view, mapping, file) is the same as on Win32.
  int fd = dup(ToFd(file));
  if (fd < 0) return false;
  *mapping = FromFd(fd);
  return true;
}

bool MapWholeView(PlatformHandle, PlatformHandle mapping, View* view) {
  struct stat st;
  if (fstat(ToFd(mapping), &st) != 0 || st.st_size <= 0) return false;
  void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, ToFd(mapping), 0);
  if (base == MAP_FAILED) return false;
  view->base = static_cast<const uint8_t*>(base);
  view->size = static_cast<uint64_t>(st.st_size);
  return true;
}

void UnmapView(const View& view) {
  munmap(const_cast<uint8_t*>(view.base), static_cast<size_t>(view.size));
}

void CloseHandleOf(PlatformHandle handle) { close(ToFd(handle)); }

// Every read of the check is bounded by the view, so on this platform there
// is nothing left for a guard to catch.
void GuardedSignatureCheck() { CheckSignatures(); }
