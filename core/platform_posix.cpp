// Host twin of the Win32 platform layer, so the host tool, tests and fuzzers
// run the same InspectFile sequence. Its results follow the Win32 ones where
// the two platforms differ: a folder cannot be opened for reading, an empty
// file cannot be mapped, and a read of a page the file lost (SIGBUS, or
// SIGSEGV inside the view) is caught by the same two guards.
//
// list-exports may ask for the file to be read instead of mapped: the view is
// then a buffer kept for the process, filled page by page with pread as the
// reads ask for them (view.h), which costs a fraction of mapping a file,
// faulting its pages in and unmapping it again.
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
#include <new>
#include <vector>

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
  bool noBlocks = false;  // a size but no blocks: sparse, or a file the system makes up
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
  gOpened.noBlocks = st.st_blocks == 0;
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

ReadView gReadView;

namespace {

// The reading view of the file being inspected, and its buffer, which stays
// for the next file: the file's bytes at their own offsets, its pages marked
// in `loaded` as they are read. A page the file lost (it shrank: pread came
// short, or standard output found it shorter after a write) is never read
// again; from there on the buffer is inaccessible, so that a read of bytes
// copied before the loss faults as a read of the mapping would.
struct Reading {
  bool wanted = false;
  bool active = false;  // the current view is the buffer
  int fd = -1;
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;  // bytes of address space the buffer holds
  std::vector<uint64_t> loaded;
  unsigned shift = 12;
  uint64_t pages = 0;       // of the file, counting its last partial one
  uint64_t size = 0;        // the file's size when it was opened
  uint64_t lostFrom = 0;    // the first page the file no longer has
  bool protectedPart = false;
  uint64_t readSinceTrim = 0;
  uint64_t preads = 0;  // of the current file
  uint64_t mappedFrom = UINT64_MAX;  // the first page mapped in place
};
Reading gReading;

// The buffer's pages are given back to the system once this much was read
// into them, so that many files in one process hold no more than this.
constexpr uint64_t kTrimAfterBytes = uint64_t{8} << 20;
// Larger files are mapped: what a walk or a hash reads of them would be held
// in memory of the process's own instead of the system's file cache, and one
// mapping is little next to the reads of such a file.
constexpr uint64_t kReadFilesUpTo = uint64_t{64} << 20;
// Preads of one file before the rest of it is mapped in place: measured over
// Wine's DLLs and a table of 65,535 names, fewer mapped files that preads
// served better (a mapping in place costs tens of microseconds), more made
// the large table pay for preads a mapping does without.
constexpr uint64_t kPreadsBeforeMapping = 16;

bool PageLoaded(uint64_t page) { return (gReading.loaded[page >> 6] >> (page & 63) & 1) != 0; }
void MarkLoaded(uint64_t page) { gReading.loaded[page >> 6] |= uint64_t{1} << (page & 63); }

// The file ends at `length` now: the bytes after it in its last page read as
// zeros, as in a mapping, and the pages after that are lost.
void MarkLost(uint64_t length) {
  Reading& r = gReading;
  const uint64_t pageSize = uint64_t{1} << r.shift;
  const uint64_t boundary = (length + pageSize - 1) >> r.shift;
  if (boundary >= r.lostFrom) return;
  // (A page mapped in place shows the zeros itself.)
  if ((length & (pageSize - 1)) != 0 && PageLoaded(length >> r.shift) && (length >> r.shift) < r.mappedFrom) {
    std::memset(r.buffer + length, 0, static_cast<size_t>((boundary << r.shift) - length));
  }
  r.lostFrom = boundary;
  if (mprotect(r.buffer + (boundary << r.shift), static_cast<size_t>((r.pages - boundary) << r.shift), PROT_NONE) == 0) {
    r.protectedPart = true;
  }
}

// Reads pages [first, end) of the file into the buffer; a short read marks
// the rest lost.
// Reads `length` bytes at `offset` into `out` as far as the file holds them;
// returns how many it read (fewer at the file's end or on an error).
uint64_t PreadAll(int fd, uint8_t* out, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

void ReadPages(uint64_t first, uint64_t end) {
  Reading& r = gReading;
  const uint64_t from = first << r.shift;
  const uint64_t to = std::min<uint64_t>(end << r.shift, r.size);
  const uint64_t done = PreadAll(r.fd, r.buffer + from, to - from, from);
  r.readSinceTrim += done;
  const uint64_t reached = from + done;
  const uint64_t pageSize = uint64_t{1} << r.shift;
  for (uint64_t p = first; p < end && (p << r.shift) < reached; ++p) MarkLoaded(p);
  if (reached < to) {
    if ((reached & (pageSize - 1)) != 0) {
      const uint64_t pageEnd = (reached | (pageSize - 1)) + 1;
      std::memset(r.buffer + reached, 0, static_cast<size_t>(pageEnd - reached));
    }
    MarkLost(reached);
  }
}

bool ReadViewLost();

// Maps pages [first, end of the file) over the buffer at their places, up to
// a page the file lost; false when the system will not map them.
bool MapInPlace(uint64_t first) {
  Reading& r = gReading;
  const uint64_t end = std::min(r.pages, r.lostFrom);
  if (first >= end) return false;
  void* at = mmap(r.buffer + (first << r.shift), static_cast<size_t>((end - first) << r.shift), PROT_READ,
                  MAP_PRIVATE | MAP_FIXED, r.fd, static_cast<off_t>(first << r.shift));
  if (at == MAP_FAILED) return false;
  r.mappedFrom = first;
  for (uint64_t p = first; p < end; ++p) MarkLoaded(p);
  // All of the file is there now, as in a mapping: its reads need no more
  // checks than a mapping's (a page the file loses faults as a mapped one).
  if (first == 0) gReadView.base = nullptr;
  return true;
}

bool MapReadingView(int fd, uint64_t size, View* view) {
  Reading& r = gReading;
  if (r.capacity == 0) {
    long pageSize = sysconf(_SC_PAGESIZE);
    r.shift = 12;
    while (pageSize > 0 && (uint64_t{1} << r.shift) < static_cast<uint64_t>(pageSize)) ++r.shift;
  }
  const uint64_t pageSize = uint64_t{1} << r.shift;
  const uint64_t pages = (size + pageSize - 1) >> r.shift;
  const uint64_t need = pages << r.shift;
  if (need > r.capacity) {
    if (r.buffer != nullptr) munmap(r.buffer, static_cast<size_t>(r.capacity));
    r.buffer = nullptr;
    r.capacity = 0;
    const uint64_t grown = (need + (uint64_t{1} << 20) - 1) & ~((uint64_t{1} << 20) - 1);
    void* base = mmap(nullptr, static_cast<size_t>(grown), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    r.buffer = static_cast<uint8_t*>(base);
    r.capacity = grown;
    r.readSinceTrim = 0;
  }
  const size_t words = static_cast<size_t>((pages + 63) / 64);
  try {
    if (r.loaded.size() < words) r.loaded.resize(words);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  std::memset(r.loaded.data(), 0, words * sizeof(uint64_t));
  r.fd = fd;
  r.size = size;
  r.pages = pages;
  r.lostFrom = UINT64_MAX;
  r.protectedPart = false;
  r.preads = 0;
  r.mappedFrom = UINT64_MAX;
  r.active = true;
  gReadView.base = r.buffer;
  gReadView.loaded = r.loaded.data();
  gReadView.pageShift = r.shift;
  view->base = r.buffer;
  view->size = size;
  return true;
}

void EndReadingView() {
  Reading& r = gReading;
  if (r.mappedFrom != UINT64_MAX) {
    // The file's pages go; the buffer's own come back in their place.
    const size_t length = static_cast<size_t>((r.pages - r.mappedFrom) << r.shift);
    if (mmap(r.buffer + (r.mappedFrom << r.shift), length, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
      munmap(r.buffer, static_cast<size_t>(r.capacity));
      r.buffer = nullptr;
      r.capacity = 0;
    }
  }
  if (r.protectedPart && r.buffer != nullptr) {
    mprotect(r.buffer, static_cast<size_t>(r.pages << r.shift), PROT_READ | PROT_WRITE);
  }
  if (r.readSinceTrim > kTrimAfterBytes && r.buffer != nullptr) {
    madvise(r.buffer, static_cast<size_t>(r.capacity), MADV_DONTNEED);
    r.readSinceTrim = 0;
  }
  r.active = false;
  r.fd = -1;
  gReadView.base = nullptr;
}

}  // namespace

bool LoadReadViewRange(uint64_t offset, uint64_t length) {
  Reading& r = gReading;
  if (!r.active || length == 0) return r.active;
  const uint64_t first = offset >> r.shift;
  const uint64_t last = (offset + length - 1) >> r.shift;
  for (uint64_t p = first; p <= last && p < r.lostFrom;) {
    if (PageLoaded(p)) {
      ++p;
      continue;
    }
    // A file whose reads go on past some preads (a large table's arrays and
    // names, read row by row) is mapped in place instead, all of it at once:
    // its pages then come from the file cache as a mapping's do, and fault
    // as a mapping's do. Over Wine's DLLs a page read ahead cost more in
    // copying than the pread it saved, so a pread reads only the pages asked
    // for.
    if (++r.preads == kPreadsBeforeMapping + 1 && MapInPlace(0)) break;
    uint64_t end = p + 1;
    while (end <= last && end < r.lostFrom && !PageLoaded(end)) ++end;
    ReadPages(p, end);
    p = end;
  }
  return last < r.lostFrom || ReadViewLost();
}

bool CopyViewBytes(const View& view, uint64_t offset, uint64_t length, uint8_t* out) {
  if (offset > view.size || length > view.size - offset) return false;
  Reading& r = gReading;
  if (length == 0) return true;
  if (!r.active || view.base != r.buffer || gReadView.base != r.buffer) {
    std::memcpy(out, view.base + offset, static_cast<size_t>(length));
    return true;
  }
  const uint64_t pageSize = uint64_t{1} << r.shift;
  const uint64_t end = offset + length;
  for (uint64_t p = offset >> r.shift, at = offset; at < end;) {
    if (p >= r.lostFrom) return ReadViewLost();
    const uint64_t pageEnd = std::min((p + 1) << r.shift, end);
    if (PageLoaded(p)) {
      std::memcpy(out + (at - offset), r.buffer + at, static_cast<size_t>(pageEnd - at));
      at = pageEnd;
      ++p;
      continue;
    }
    // A stretch not read yet goes straight to `out`, never into the buffer.
    uint64_t q = p + 1;
    while ((q << r.shift) < end && q < r.lostFrom && !PageLoaded(q)) ++q;
    const uint64_t to = std::min(q << r.shift, end);
    const uint64_t done = PreadAll(r.fd, out + (at - offset), to - at, at);
    if (at + done < to) {
      // The file shrank: as through the buffer, the rest of its last page
      // reads as zeros and the pages after it are lost.
      const uint64_t reached = at + done;
      MarkLost(reached);
      const uint64_t zerosTo = std::min(std::min(((reached + pageSize - 1) >> r.shift) << r.shift, end), to);
      if (zerosTo > reached) std::memset(out + (reached - offset), 0, static_cast<size_t>(zerosTo - reached));
      if (zerosTo < to) return ReadViewLost();
    }
    at = to;
    p = q;
  }
  return true;
}

void ReadFilesInsteadOfMapping(bool read) { gReading.wanted = read; }

void RecheckReadFile() {
  if (!gReading.active) return;
  struct stat st;
  if (fstat(gReading.fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < gReading.size) {
    MarkLost(static_cast<uint64_t>(st.st_size));
  }
}

bool MapWholeView(PlatformHandle, PlatformHandle mapping, View* view) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(mapping) & ~kMappingMark);
  off_t size = SizeOf(fd);
  if (size <= 0) return false;
  if (gReading.wanted && static_cast<uint64_t>(size) <= kReadFilesUpTo) {
    // A file the system makes up (sysfs: a size, no blocks) may read but not
    // map; a file that cannot be mapped fails as it does when mapped.
    if (fd == gOpened.fd && gOpened.noBlocks) {
      void* trial = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (trial == MAP_FAILED) return false;
      munmap(trial, static_cast<size_t>(size));
    }
    return MapReadingView(fd, static_cast<uint64_t>(size), view);
  }
  void* base = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return false;
  view->base = static_cast<const uint8_t*>(base);
  view->size = static_cast<uint64_t>(size);
  return true;
}

namespace {

void RemoveHandlers();
bool gKeepHandlers = false;

}  // namespace

void KeepFaultHandlersInstalled(bool keep) { gKeepHandlers = keep; }

void UnmapView(const View& view) {
  if (gReading.active && view.base == gReading.buffer) {
    EndReadingView();
  } else {
    munmap(const_cast<uint8_t*>(view.base), static_cast<size_t>(view.size));
  }
  // The inspection's last guarded stretch is over: its handlers go, unless
  // the process keeps them.
  if (!gKeepHandlers) RemoveHandlers();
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
// The values the resume point is reached with: after a signal, whose handler
// left the interrupted code's mask to put back, or from a read of a page the
// read file lost, where no mask changed.
constexpr int kFaultSignal = 1;
constexpr int kLostWhileRead = 2;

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
// run outside InspectFile, unless the process keeps them (list-exports, which
// inspects many files in a row). Between stretches they hand every fault on.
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
    siglongjmp(guard->resume, kFaultSignal);
  }
  // Not the file's: the signals get back the dispositions they had before
  // the guard. The faulting instruction runs again when this returns and
  // faults under it; a signal sent by a process is sent again.
  RemoveHandlers();
  if (info->si_code <= 0) raise(signal);
}

void RunSignatureCheck(void*) { CheckSignatures(); }

// A page the read file lost ends the stretch as a fault in it would; outside
// one, the read is refused.
bool ReadViewLost() {
  if (gGuard == nullptr) return false;
  siglongjmp(gGuard->resume, kLostWhileRead);
}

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
  const int resumed = sigsetjmp(guard.resume, 0);
  const bool faulted = resumed != 0;
  if (!faulted) {
    examine(context);
  } else if (resumed == kFaultSignal) {
    sigprocmask(SIG_SETMASK, &guard.maskAtFault, nullptr);
  }
  gGuard = guard.outer;
  if (guard.outer == nullptr && !gInspection.InProgress && !gKeepHandlers) RemoveHandlers();
  return !faulted;
}

// As on Windows, a check whose reads fault ends as "not a valid PE".
void GuardedSignatureCheck() {
  if (!GuardedViewReads(&RunSignatureCheck, nullptr)) gInspection.IsValidPe = 0;
}
