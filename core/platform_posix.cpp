// Host twin of the Win32 platform layer, so the host tool, tests and fuzzers
// run the same InspectFile sequence. Its results follow the Win32 ones where
// the two platforms differ: a folder cannot be opened for reading, an empty
// file cannot be mapped, and a read of a page the file lost (SIGBUS, or
// SIGSEGV inside the view) is caught by the same two guards.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "view_fault.h"

namespace {

PlatformHandle FromFd(int fd) { return reinterpret_cast<PlatformHandle>(static_cast<intptr_t>(fd)); }
int ToFd(PlatformHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

// Opened so that nothing but a regular file is ever waited for or adopted: a
// FIFO with no writer does not hold the open, and a terminal does not become
// the process's controlling one; whatever it is, fstat then turns it away.
bool OpenForReading(const char* path, PlatformHandle* file) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

namespace {

// A guarded stretch: the view it guards and where to resume. The tool
// inspects on one thread, so one guard is active at a time (an inner one
// keeps the outer to put back).
struct SignalGuard {
  sigjmp_buf resume;
  View view;
  uint64_t pageSize;
  struct sigaction oldBus, oldSegv;
  SignalGuard* outer;
};
SignalGuard* gGuard = nullptr;

void OnFault(int signal, siginfo_t* info, void*) {
  SignalGuard* guard = gGuard;
  // si_code > 0: raised by the kernel for an access, not sent by a process.
  if (guard != nullptr && info->si_code > 0 &&
      IsViewFault(guard->view, guard->pageSize, true, reinterpret_cast<uintptr_t>(info->si_addr))) {
    siglongjmp(guard->resume, 1);
  }
  // Not the file's: the signal gets back the disposition it had before the
  // guard. The faulting instruction runs again when this returns and faults
  // under it; a signal sent by a process is sent again.
  if (guard != nullptr) {
    sigaction(signal, signal == SIGBUS ? &guard->oldBus : &guard->oldSegv, nullptr);
  } else {
    std::signal(signal, SIG_DFL);
  }
  if (info->si_code <= 0) raise(signal);
}

void RunSignatureCheck(void*) { CheckSignatures(); }

}  // namespace

bool GuardedViewReads(void (*examine)(void* context), void* context) {
  SignalGuard guard;
  guard.view.base = gInspection.ViewBase;
  guard.view.size = gInspection.ViewSize;
  guard.pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  guard.outer = gGuard;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &guard.oldBus);
  sigaction(SIGSEGV, &action, &guard.oldSegv);
  gGuard = &guard;
  // The mask is saved with the resume point: the handler runs with its
  // signal blocked, and a long jump that left it so would let the next
  // SIGBUS end the process.
  const bool faulted = sigsetjmp(guard.resume, 1) != 0;
  if (!faulted) examine(context);
  gGuard = guard.outer;
  sigaction(SIGSEGV, &guard.oldSegv, nullptr);
  sigaction(SIGBUS, &guard.oldBus, nullptr);
  return !faulted;
}

// As on Windows, a check whose reads fault ends as "not a valid PE".
void GuardedSignatureCheck() {
  if (!GuardedViewReads(&RunSignatureCheck, nullptr)) gInspection.IsValidPe = 0;
}
