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

#include <ucontext.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "view_fault.h"

namespace {

PlatformHandle FromFd(int fd) { return reinterpret_cast<PlatformHandle>(static_cast<intptr_t>(fd)); }
int ToFd(PlatformHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// The size fstat found when the file was opened: the mapping and the view
// take it from here instead of asking again.
struct OpenedFile {
  int fd = -1;
  off_t size = 0;
};
OpenedFile gOpened;

// The mapping object is the file's own descriptor, marked so that closing
// it closes nothing: the release order (view, mapping, file) stays that of
// Win32 without a second descriptor.
constexpr intptr_t kMappingMark = intptr_t{1} << 30;

}  // namespace

// Opened so that nothing but a regular file is ever waited for or adopted: a
// FIFO with no writer does not hold the open, and a terminal does not become
// the process's controlling one; whatever it is, fstat then turns it away.
bool OpenForReading(const char* path, PlatformHandle* file) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = errno;  // the reason the caller may ask for, not close's
    close(fd);
    errno = error;
    return false;
  }
  gOpened.fd = fd;
  gOpened.size = st.st_size;
  *file = FromFd(fd);
  return true;
}

namespace {

off_t SizeOf(int fd) {
  if (fd == gOpened.fd) return gOpened.size;
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

bool CreateReadOnlyMapping(PlatformHandle file, PlatformHandle* mapping) {
  if (SizeOf(ToFd(file)) <= 0) return false;
  *mapping = FromFd(ToFd(file) | kMappingMark);
  return true;
}

bool MapWholeView(PlatformHandle, PlatformHandle mapping, View* view) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(mapping) & ~kMappingMark);
  off_t size = SizeOf(fd);
  if (size <= 0) return false;
  void* base = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return false;
  view->base = static_cast<const uint8_t*>(base);
  view->size = static_cast<uint64_t>(size);
  return true;
}

namespace {

void RemoveHandlers();

}  // namespace

void UnmapView(const View& view) {
  munmap(const_cast<uint8_t*>(view.base), static_cast<size_t>(view.size));
  // The inspection's last guarded stretch is over: its handlers go.
  RemoveHandlers();
}

void CloseHandleOf(PlatformHandle handle) {
  intptr_t value = reinterpret_cast<intptr_t>(handle);
  if (value & kMappingMark) return;
  if (ToFd(handle) == gOpened.fd) gOpened.fd = -1;
  close(ToFd(handle));
}

namespace {

// A guarded stretch: the view it guards and where to resume. The tool
// inspects on one thread, so one guard is active at a time (an inner one
// keeps the outer to put back).
struct SignalGuard {
  sigjmp_buf resume;
  View view;
  uint64_t pageSize;
  sigset_t maskAtFault;
  SignalGuard* outer;
};
SignalGuard* gGuard = nullptr;

// The handlers are installed by the first guarded stretch and stay for the
// rest of the inspection (InspectFile's two stretches, and nested ones),
// since a system call pair per stretch cost more than the listing of a
// small DLL; they go when the view is unmapped, or at the end of a stretch
// run outside InspectFile. Between stretches they hand every fault on.
struct Installed {
  bool active = false;
  struct sigaction oldBus, oldSegv;
};
Installed gInstalled;

void RemoveHandlers() {
  if (!gInstalled.active) return;
  gInstalled.active = false;
  sigaction(SIGSEGV, &gInstalled.oldSegv, nullptr);
  sigaction(SIGBUS, &gInstalled.oldBus, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  SignalGuard* guard = gGuard;
  // si_code > 0: raised by the kernel for an access, not sent by a process.
  if (guard != nullptr && info->si_code > 0 &&
      IsViewFault(guard->view, guard->pageSize, true, reinterpret_cast<uintptr_t>(info->si_addr))) {
    // The resume point does not save the mask (that would be a system call
    // per stretch); the mask of the interrupted code is put back after the
    // jump instead, since the handler runs with its signal blocked.
    guard->maskAtFault = static_cast<ucontext_t*>(context)->uc_sigmask;
    siglongjmp(guard->resume, 1);
  }
  // Not the file's: the signals get back the dispositions they had before
  // the guard. The faulting instruction runs again when this returns and
  // faults under it; a signal sent by a process is sent again.
  RemoveHandlers();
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
  if (!gInstalled.active) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gInstalled.oldBus);
    sigaction(SIGSEGV, &action, &gInstalled.oldSegv);
    gInstalled.active = true;
  }
  gGuard = &guard;
  const bool faulted = sigsetjmp(guard.resume, 0) != 0;
  if (!faulted) {
    examine(context);
  } else {
    sigprocmask(SIG_SETMASK, &guard.maskAtFault, nullptr);
  }
  gGuard = guard.outer;
  if (guard.outer == nullptr && !gInspection.InProgress) RemoveHandlers();
  return !faulted;
}

// As on Windows, a check whose reads fault ends as "not a valid PE".
void GuardedSignatureCheck() {
  if (!GuardedViewReads(&RunSignatureCheck, nullptr)) gInspection.IsValidPe = 0;
}
