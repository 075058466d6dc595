// Standard output as list-exports writes it: every byte it is given, across
// short and interrupted writes, and a failed write's reason as the system
// gave it (a full disk, a device error, a reader gone), which decides whether
// the run ends quietly. Linux: a reader that goes away ends the process by
// SIGPIPE whatever its parent left the signal as, unless it is blocked.
#include "standard_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "record_output.h"
#include "temp_folder.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#endif

namespace {

constexpr size_t kPiece = 64 * 1024;  // what a record goes out in, into a pipe

char PatternAt(size_t at) { return static_cast<char>('a' + at % 26); }

std::string Pattern(size_t from, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = PatternAt(from + i);
  return bytes;
}

// Standard output is `fd` (or closed, for -1) while this lives: nothing may
// print in between, a failed check included, so the checks come after.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(int fd) {
    std::fflush(stdout);
#ifdef _WIN32
    saved_ = _dup(1);
    if (fd >= 0) {
      _dup2(fd, 1);
    } else {
      _close(1);
    }
#else
    saved_ = dup(STDOUT_FILENO);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
    } else {
      close(STDOUT_FILENO);
    }
#endif
  }
  ~StandardOutputAs() {
#ifdef _WIN32
    _dup2(saved_, 1);
    _close(saved_);
#else
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
#endif
  }
  StandardOutputAs(const StandardOutputAs&) = delete;
  StandardOutputAs& operator=(const StandardOutputAs&) = delete;

 private:
  int saved_;
};

struct Outcome {
  bool written;
  int error;
};

Outcome WriteThrough(int fd, const std::string& bytes) {
  StandardOutputAs out(fd);
  errno = 0;
  bool written = WriteStandardOutput(bytes.data(), bytes.size());
  return {written, errno};
}

// What a failed write leaves: the reason, and whether it is the reader that
// went away (then main says nothing and ends with exit code 3).
struct ErrorCase {
  const char* what;
  // Opens what standard output becomes: its descriptor, or -1 for none;
  // `opened` gets every descriptor to close after.
  std::function<int(std::vector<int>* opened)> open;
  int error;
  bool readerWentAway;
};

#ifndef _WIN32

TEST(StandardOutput, AFailedWriteKeepsTheSystemsReason) {
  const ErrorCase cases[] = {
      {"a full disk", [](std::vector<int>* opened) {
         int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
         opened->push_back(fd);
         return fd;
       }, ENOSPC, false},
      {"a terminal whose other end closed", [](std::vector<int>* opened) {
         int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
         int fd = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
         close(master);
         opened->push_back(fd);
         return fd;
       }, EIO, false},
      {"a pipe whose reader closed it, SIGPIPE ignored", [](std::vector<int>* opened) {
         int ends[2];
         if (pipe(ends) != 0) return -1;
         close(ends[0]);
         opened->push_back(ends[1]);
         return ends[1];
       }, EPIPE, true},
      {"standard output closed (>&-)", [](std::vector<int>*) { return -1; }, EBADF, false},
  };
  // A reader that went away is said by errno, not by the signal, here.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> opened;
    int fd = c.open(&opened);
    if (c.error != EBADF) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    Outcome o = WriteThrough(fd, Pattern(0, 3 * kPiece));
    for (int d : opened) close(d);
    EXPECT_FALSE(o.written);
    EXPECT_EQ(o.error, c.error) << std::strerror(o.error);
    EXPECT_EQ(ReaderWentAway(o.error), c.readerWentAway);
  }
  sigaction(SIGPIPE, &before, nullptr);
}

// A file that reaches the size limit takes the bytes up to it (a short
// write) and then none: what it took is the start of the bytes, and the
// reason is the system's.
TEST(StandardOutput, AShortWriteGoesOnUntilTheSystemSaysWhy) {
  testing_pe::TempFolder folder;
  int fd = open(folder.PathOf("limited").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr rlim_t kLimit = 10000;
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  struct rlimit limited = was;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Outcome o = WriteThrough(fd, Pattern(0, 3 * kPiece));
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_FALSE(o.written);
  EXPECT_EQ(o.error, EFBIG) << std::strerror(o.error);
  EXPECT_FALSE(ReaderWentAway(o.error));
  std::string held(2 * kLimit, '\0');
  ssize_t n = pread(fd, held.data(), held.size(), 0);
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(kLimit));
  held.resize(kLimit);
  EXPECT_TRUE(held == Pattern(0, kLimit)) << "the file does not hold the start of the bytes";
}

volatile sig_atomic_t gInterruptions = 0;
void CountInterruption(int) { gInterruptions = gInterruptions + 1; }

// Whether thread `tid` of this process sleeps in write().
bool SleepsInWrite(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream syscallFile(task + "/syscall");
  long number = -1;
  if (!(syscallFile >> number) || number != SYS_write) return false;
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

struct InterruptCase {
  const char* what;
  bool pipeFullFirst;  // nothing of the write can go before the signal comes
};

// A signal handler without SA_RESTART (a library's, a profiler's) cuts a
// write into a full pipe short, or makes it fail with EINTR before its first
// byte: the write goes on from where it stopped, every byte once, in order.
TEST(StandardOutput, AnInterruptedWriteGoesOnFromWhereItStopped) {
  const InterruptCase cases[] = {
      {"part of the bytes went before the signal: a short write", false},
      {"none went before it: EINTR", true},
  };
  struct sigaction count {}, before {};
  count.sa_handler = &CountInterruption;
  sigemptyset(&count.sa_mask);
  count.sa_flags = 0;  // no SA_RESTART
  sigaction(SIGUSR1, &count, &before);
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    size_t first = 0;
    if (c.pipeFullFirst) {
      fcntl(ends[1], F_SETFL, O_NONBLOCK);
      std::string fill = Pattern(0, static_cast<size_t>(capacity));
      ssize_t n = write(ends[1], fill.data(), fill.size());
      fcntl(ends[1], F_SETFL, 0);
      ASSERT_EQ(n, capacity);
      first = static_cast<size_t>(n);
    }
    const std::string bytes = Pattern(first, 3 * static_cast<size_t>(capacity));
    gInterruptions = 0;
    const pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t writerThread = pthread_self();
    bool sawItWait = false, interrupted = false;
    std::string drained;
    std::fflush(stdout);  // the test's own output waits in no write() the reader could take for this one
    std::thread reader([&] {
      // Once the writer sleeps in write() with the pipe full, the signal.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(sawItWait = SleepsInWrite(writer)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (sawItWait) pthread_kill(writerThread, SIGUSR1);
      while (gInterruptions == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      interrupted = gInterruptions != 0;
      // Then all of it, to the end of the pipe.
      char buffer[1 << 14];
      for (;;) {
        ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
          drained.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
    Outcome o = WriteThrough(ends[1], bytes);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(sawItWait) << "the write never waited for room";
    EXPECT_TRUE(interrupted) << "the signal never came";
    EXPECT_TRUE(o.written) << std::strerror(o.error);
    EXPECT_EQ(drained.size(), first + bytes.size());
    EXPECT_TRUE(drained == Pattern(0, first + bytes.size())) << "bytes lost, repeated or out of order";
  }
  sigaction(SIGUSR1, &before, nullptr);
}

// What the child that wrote into a pipe whose reader went away told, when it
// ended on its own: whether the output failed, and why.
struct ChildReport {
  bool failed;
  int error;
  bool readerWentAway;
};

struct PipeCase {
  const char* what;
  enum Disposition { kDefault, kIgnored, kBlocked } disposition;
  bool endsBySignal;  // SIGPIPE; otherwise exit code 3 with its report
};

bool ReadFor(int fd, std::string* into, size_t length, std::chrono::steady_clock::time_point deadline) {
  char buffer[1 << 14];
  while (into->size() < length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    size_t want = std::min(sizeof buffer, length - into->size());
    ssize_t n = read(fd, buffer, want);
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// `list-exports *.dll | head -c 65536`: the reader takes the first piece of a
// record and closes the pipe. The process ends by SIGPIPE as the system's
// tools do, even when its parent left the signal ignored (Python, some
// shells' children); where the signal is blocked the write fails with EPIPE,
// which main ends quietly with exit code 3. What the reader got is the
// record's first piece, whole.
TEST(StandardOutput, AReaderThatGoesAwayEndsTheRunQuietly) {
  const PipeCase cases[] = {
      {"SIGPIPE as the system sets it", PipeCase::kDefault, true},
      {"SIGPIPE left ignored by the parent", PipeCase::kIgnored, true},
      {"SIGPIPE blocked", PipeCase::kBlocked, false},
  };
  const std::string record = Pattern(0, 5 * kPiece);
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.what);
    int out[2], report[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(report), 0);
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      close(report[0]);
      if (c.disposition == PipeCase::kIgnored) signal(SIGPIPE, SIG_IGN);
      if (c.disposition == PipeCase::kBlocked) {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
      }
      PrepareStandardOutput();
      RecordOutput output(&WriteStandardOutput);
      output.HoldWholeRecords(false);
      output.Put(record);
      output.EndRecord();
      output.Put("the next record\n");
      output.EndRecord();
      ChildReport r{output.failed(), output.error(), ReaderWentAway(output.error())};
      ssize_t told = write(report[1], &r, sizeof r);
      _exit(told == sizeof r && output.failed() ? 3 : 0);
    }
    close(out[1]);
    close(report[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    bool readPiece = ReadFor(out[0], &got, kPiece, deadline);
    close(out[0]);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    ChildReport r{};
    ssize_t told = read(report[0], &r, sizeof r);
    close(report[0]);
    ASSERT_EQ(ended, child) << "the child did not end";
    EXPECT_TRUE(readPiece);
    EXPECT_TRUE(got == record.substr(0, kPiece)) << "the reader did not get the record's first piece whole";
    if (c.endsBySignal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
      EXPECT_EQ(told, 0) << "the child went on past the write";
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 3);
      ASSERT_EQ(told, static_cast<ssize_t>(sizeof r));
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.error, EPIPE);
      EXPECT_TRUE(r.readerWentAway);
    }
  }
}

#else  // _WIN32

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(StandardOutput, AFailedWriteKeepsTheSystemsReason) {
  const bool wine = UnderWine();
  testing_pe::TempFolder folder;
  std::vector<ErrorCase> cases = {
      // Windows says ERROR_NO_DATA or ERROR_BROKEN_PIPE, which the C runtime
      // does not keep apart from other failures: the output names it EPIPE.
      {"a pipe whose reader closed it", [](std::vector<int>* opened) {
         int ends[2];
         if (_pipe(ends, 4096, _O_BINARY) != 0) return -1;
         _close(ends[0]);
         opened->push_back(ends[1]);
         return ends[1];
       }, EPIPE, true},
      {"a file open for reading only", [&folder](std::vector<int>* opened) {
         const std::string path = folder.Write("read-only", {'x'});
         int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
         opened->push_back(fd);
         return fd;
       }, EBADF, false},
  };
  if (wine) {
    // Wine's view of the Linux device: the disk-full case of every twin.
    cases.push_back({"a full disk (Wine's /dev/full)", [](std::vector<int>* opened) {
                       int fd = _open("Z:\\dev\\full", _O_WRONLY | _O_BINARY);
                       opened->push_back(fd);
                       return fd;
                     }, ENOSPC, false});
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> opened;
    int fd = c.open(&opened);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Outcome o = WriteThrough(fd, Pattern(0, 3 * kPiece));
    for (int d : opened) _close(d);
    EXPECT_FALSE(o.written);
    EXPECT_EQ(o.error, c.error) << std::strerror(o.error);
    EXPECT_EQ(ReaderWentAway(o.error), c.readerWentAway);
  }
}

#endif

}  // namespace
