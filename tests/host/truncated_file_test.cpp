// A file that another process truncates while it is being listed: the reads
// of the lost pages raise SIGBUS, which must end the inspection with its one
// message, release the file, leave the signal dispositions and mask as they
// were, and let the next inspection list exactly. The truncation is real: the
// sink cuts the file with truncate() at a chosen point of the listing.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cutting_sink.h"
#include "inspection.h"
#include "pe_builder.h"
#include "platform.h"
#include "recording_sink.h"
#include "temp_folder.h"
#include "view_hash.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif
#ifdef UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_pe::Recording;

// Heap bytes in use now, from whichever allocator the build has.
size_t HeapInUse() {
#ifdef UNDER_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Whether any mapping of this process is of `path`.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  }
  return false;
}

// The signal state the guard must give back.
struct SignalState {
  struct sigaction bus, segv;
  sigset_t mask;
};

SignalState CurrentSignals() {
  SignalState s;
  sigaction(SIGBUS, nullptr, &s.bus);
  sigaction(SIGSEGV, nullptr, &s.segv);
  sigprocmask(SIG_BLOCK, nullptr, &s.mask);
  return s;
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_sigaction == b.sa_sigaction && a.sa_flags == b.sa_flags;
}

void ExpectSameSignals(const SignalState& before, const SignalState& after, const std::string& what) {
  EXPECT_TRUE(SameAction(before.bus, after.bus)) << what << ": SIGBUS disposition";
  EXPECT_TRUE(SameAction(before.segv, after.segv)) << what << ": SIGSEGV disposition";
  for (int signal : {SIGBUS, SIGSEGV}) {
    EXPECT_EQ(sigismember(&before.mask, signal), sigismember(&after.mask, signal))
        << what << ": signal " << signal << " in the mask";
  }
}

bool TruncateFile(const std::string& path, uint64_t size) {
  if (truncate(path.c_str(), static_cast<off_t>(size)) == 0) return true;
  std::perror("truncate");
  return false;
}

std::string gPath;
bool ObtainPath() {
  testing_pe::SupplyPath(gPath);
  return testing_pe::ObtainSuppliedPath();
}

class TruncatedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) { return folder_.Write(name, bytes); }
  const testing_pe::TempFolder folder_{"truncated-file-test"};
  const fs::path dir_{folder_.path()};
  uint64_t page_ = 4096;
};

TEST_F(TruncatedFileTest, ListingEndsWithItsMessageWhereTheFileWasCut) {
  const std::string path = (dir_ / "shrinking.dll").string();
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, page_);
  const testing_pe::Image& image = plan.image;
  ASSERT_GT(plan.keptRows, 100u);
  ASSERT_LT(plan.keptRows, 3000u);
  const SignalState signalsBefore = CurrentSignals();
  const int descriptorsBefore = OpenDescriptors();
  size_t heapAfterFirst = 0;
  // Round after round, so that a mask or disposition left behind by one fault
  // would end the process at the next, and memory left behind would add up.
  for (int round = 0; round < 5; ++round) {
    for (const testing_pe::CutCase& c : plan.cases) {
      const std::string what = std::string(c.what) + ", round " + std::to_string(round);
      Write("shrinking.dll", image.bytes);
      const testing_pe::CuttingSink sink = testing_pe::InspectWithCut(path, c.cut, &TruncateFile);
      EXPECT_EQ("", testing_pe::WrongOutcome(c, sink)) << what;
      EXPECT_FALSE(Mapped(path)) << what;
      EXPECT_EQ(descriptorsBefore, OpenDescriptors()) << what;
      ExpectSameSignals(signalsBefore, CurrentSignals(), what);
    }
    if (round == 0) heapAfterFirst = HeapInUse();
  }
  EXPECT_EQ(heapAfterFirst, HeapInUse()) << "heap bytes left behind by four rounds of faults";

  // The next file lists exactly, and so does this one once it is whole again.
  const std::string other = Write("whole.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(7)).bytes);
  for (const std::string& p : {other, Write("shrinking.dll", image.bytes)}) {
    gPath = p;
    Recording next;
    InspectFile(testing_pe::RecordingSink(&next), &ObtainPath);
    std::vector<uint8_t> bytes(fs::file_size(p));
    std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(next.failures.empty()) << p;
    const std::string expected = testing_pe::ExamineBytes(bytes, p.c_str()).pane;
    EXPECT_TRUE(expected == next.pane) << p << ": " << testing_pe::PaneDifference(expected, next.pane);
  }
}

// list-exports reads each file instead of mapping it. The same cuts end the
// listing at the same row and leave the same pane, since a page the file lost
// is never read again and one read before the loss faults as a mapped one
// would, once the reader has seen the file shrink: a pread that comes short,
// or the size list-exports looks at after a write that may have waited (the
// cut here, which truncates and then has the reader look).
bool TruncateAndRecheck(const std::string& path, uint64_t size) {
  if (!TruncateFile(path, size)) return false;
  RecheckReadFile();
  return true;
}

struct ReadingFiles {
  explicit ReadingFiles(bool keepHandlers) {
    ReadFilesInsteadOfMapping(true);
    KeepFaultHandlersInstalled(keepHandlers);
  }
  ~ReadingFiles() {
    ReadFilesInsteadOfMapping(false);
    KeepFaultHandlersInstalled(false);
  }
};

TEST_F(TruncatedFileTest, FilesReadInsteadOfMappedEndAtTheSameCuts) {
  const std::string path = (dir_ / "shrinking.dll").string();
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, page_);
  const SignalState signalsBefore = CurrentSignals();
  const int descriptorsBefore = OpenDescriptors();
  const ReadingFiles reading(false);
  // A cut the reader is told of, and one it finds only as a pread comes
  // short: the cut inside the names, whose later pages nothing read before.
  const struct {
    const char* how;
    bool (*cutFile)(const std::string&, uint64_t);
    bool namesCutOnly;
  } kCutters[] = {{"seen after a write", &TruncateAndRecheck, false}, {"found by a short read", &TruncateFile, true}};
  for (const auto& cutter : kCutters) {
    for (size_t k = cutter.namesCutOnly ? plan.cases.size() - 1 : 0; k < plan.cases.size(); ++k) {
      const testing_pe::CutCase& c = plan.cases[k];
      const std::string what = std::string(c.what) + ", " + cutter.how;
      Write("shrinking.dll", plan.image.bytes);
      const testing_pe::CuttingSink sink = testing_pe::InspectWithCut(path, c.cut, cutter.cutFile);
      EXPECT_EQ("", testing_pe::WrongOutcome(c, sink)) << what;
      EXPECT_FALSE(Mapped(path)) << what;
      EXPECT_EQ(descriptorsBefore, OpenDescriptors()) << what;
      ExpectSameSignals(signalsBefore, CurrentSignals(), what);
    }
  }
  // Read whole, the file and the next one list exactly as mapped ones, and
  // the hash reads every byte.
  const std::string other = Write("whole.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(7)).bytes);
  for (const std::string& p : {Write("shrinking.dll", plan.image.bytes), other}) {
    gPath = p;
    Recording next;
    InspectFile(testing_pe::RecordingSink(&next), &ObtainPath);
    std::vector<uint8_t> bytes(fs::file_size(p));
    std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(next.failures.empty()) << p;
    const std::string expected = testing_pe::ExamineBytes(bytes, p.c_str()).pane;
    EXPECT_TRUE(expected == next.pane) << p << ": " << testing_pe::PaneDifference(expected, next.pane);
  }
}

// Where the process keeps the handlers (list-exports), they are installed by
// the first inspection and stay, the same ones, through the next files and
// through a fault; they still take only the file's faults. Asked to let them
// go, the next inspection ends with the dispositions as they were.
TEST_F(TruncatedFileTest, KeptHandlersStayForTheProcessUntilLetGo) {
  const SignalState before = CurrentSignals();
  const std::string listed = Write("listed.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(3)).bytes);
  const std::string path = (dir_ / "shrinking.dll").string();
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, page_);
  {
    const ReadingFiles reading(true);
    SignalState kept{};
    for (int file = 0; file < 4; ++file) {
      if (file == 2) {
        Write("shrinking.dll", plan.image.bytes);
        const testing_pe::CuttingSink sink = testing_pe::InspectWithCut(path, plan.cases.back().cut, &TruncateFile);
        EXPECT_EQ("", testing_pe::WrongOutcome(plan.cases.back(), sink));
      } else {
        gPath = listed;
        Recording r;
        InspectFile(testing_pe::RecordingSink(&r), &ObtainPath);
        EXPECT_TRUE(r.failures.empty());
      }
      const SignalState now = CurrentSignals();
      EXPECT_FALSE(SameAction(before.bus, now.bus)) << "file " << file;
      EXPECT_FALSE(SameAction(before.segv, now.segv)) << "file " << file;
      if (file > 0) {
        EXPECT_TRUE(SameAction(kept.bus, now.bus) && SameAction(kept.segv, now.segv)) << "file " << file;
      }
      kept = now;
    }
  }
  gPath = listed;
  Recording r;
  InspectFile(testing_pe::RecordingSink(&r), &ObtainPath);
  ExpectSameSignals(before, CurrentSignals(), "once let go");
}

// The handlers are the guard's for the whole inspection, both stretches
// alike (installed once, which saves a system call pair per stretch), and
// the dispositions are back as they were once InspectFile returns, for a
// listed file and for one that is not a PE.
TEST_F(TruncatedFileTest, HandlersStayForTheInspectionAndGoWithIt) {
  static SignalState before;
  static int linesUnderTheGuard, lines;
  before = CurrentSignals();
  linesUnderTheGuard = lines = 0;
  const std::string listed = Write("listed.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(3)).bytes);
  const std::string text = Write("text.dll", std::vector<uint8_t>{'M', 'Z', 'x'});
  for (const std::string& p : {listed, text, listed}) {
    gPath = p;
    Recording r;
    OutputSink sink = testing_pe::RecordingSink(&r);
    sink.AppendLine = [](void*, const char*, size_t) {
      ++lines;
      if (!SameAction(before.bus, CurrentSignals().bus)) ++linesUnderTheGuard;
    };
    InspectFile(sink, &ObtainPath);
    ExpectSameSignals(before, CurrentSignals(), p);
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(lines, linesUnderTheGuard);
}

// A file cut before the signature check has read it is no PE to be listed,
// as on Windows, where the check's guard takes every fault.
TEST_F(TruncatedFileTest, FileCutBeforeTheCheckIsNotAValidPe) {
  const std::string path = Write("gone.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes);
  const SignalState signalsBefore = CurrentSignals();
  PlatformHandle file = nullptr, mapping = nullptr;
  View view;
  testing_pe::SetFilePath(path);
  ASSERT_TRUE(OpenForReading(path.c_str(), &file));
  ASSERT_TRUE(CreateReadOnlyMapping(file, &mapping));
  ASSERT_TRUE(MapWholeView(file, mapping, &view));
  gInspection.ViewBase = view.base;
  gInspection.ViewSize = view.size;
  ASSERT_EQ(0, truncate(path.c_str(), 0));
  Recording r;
  r.pane = "before";
  ExamineView(testing_pe::RecordingSink(&r));
  UnmapView(view);
  CloseHandleOf(mapping);
  CloseHandleOf(file);
  EXPECT_EQ(std::vector<std::string>{kNotValidPe}, r.failures);
  EXPECT_EQ("before", r.pane);
  ExpectSameSignals(signalsBefore, CurrentSignals(), "after the check");
}

// The hash of --sha256 reads the whole view under the same guard: a file cut
// while mapped gives no digest, and the program goes on with the signals as
// they were; the same file whole gives sha256sum's digest of its bytes.
TEST_F(TruncatedFileTest, HashOfAFileCutWhileMappedIsNoDigest) {
  const std::vector<uint8_t> bytes = testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes;
  const std::string path = Write("hashed.dll", bytes);
  std::string expected;
  {
    std::string command = "sha256sum < '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    expected.assign(line, 64);
  }
  const SignalState signalsBefore = CurrentSignals();
  for (bool cut : {false, true}) {
    PlatformHandle file = nullptr, mapping = nullptr;
    View view;
    ASSERT_TRUE(OpenForReading(path.c_str(), &file));
    ASSERT_TRUE(CreateReadOnlyMapping(file, &mapping));
    ASSERT_TRUE(MapWholeView(file, mapping, &view));
    gInspection.ViewBase = view.base;
    gInspection.ViewSize = view.size;
    if (cut) {
      ASSERT_EQ(0, truncate(path.c_str(), 0));
    }
    char hex[65] = "untouched";
    bool hashed = HashCurrentView(hex);
    UnmapView(view);
    CloseHandleOf(mapping);
    CloseHandleOf(file);
    if (cut) {
      EXPECT_FALSE(hashed);
      EXPECT_STREQ(hex, "untouched");
    } else {
      EXPECT_TRUE(hashed);
      EXPECT_EQ(std::string(hex), expected);
    }
    ExpectSameSignals(signalsBefore, CurrentSignals(), cut ? "after the cut hash" : "after the whole hash");
  }
}

// A file copied whole out of its view (a --diff baseline) gets its bytes once,
// read or mapped, whatever pages were read before; cut within its last page
// the rest reads as zeros, as a mapping's does, and cut before it the copy
// ends as a fault of the view.
struct CopyOfView {
  std::vector<uint8_t>* out;
  bool copied;
};

void CopyWholeView(void* context) {
  auto& copy = *static_cast<CopyOfView*>(context);
  copy.copied = CopyViewBytes(View{gInspection.ViewBase, gInspection.ViewSize}, 0, copy.out->size(), copy.out->data());
}

TEST_F(TruncatedFileTest, ViewCopiedWholeHoldsTheFileOrEndsAtItsCut) {
  std::vector<uint8_t> bytes(4 * page_ + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096 + 1);
  const SignalState signalsBefore = CurrentSignals();
  const struct {
    const char* what;
    uint64_t cut;  // the file's size when it is copied
    bool readFirst;  // pages 0 and 2 read before the copy
    bool whole;
  } kCases[] = {
      {"not cut", bytes.size(), false, true},
      {"not cut, some pages read before", bytes.size(), true, true},
      {"cut inside its last page", 4 * page_ + 10, false, true},
      {"cut inside its second page, the third read before", page_ + 10, true, false},
      {"cut at its second page", page_, false, false},
  };
  for (bool read : {true, false}) {
    ReadFilesInsteadOfMapping(read);
    for (const auto& c : kCases) {
      const std::string what = std::string(c.what) + (read ? ", read" : ", mapped");
      const std::string path = Write("baseline.txt", bytes);
      PlatformHandle file = nullptr, mapping = nullptr;
      View view;
      ASSERT_TRUE(OpenForReading(path.c_str(), &file));
      ASSERT_TRUE(CreateReadOnlyMapping(file, &mapping));
      ASSERT_TRUE(MapWholeView(file, mapping, &view));
      gInspection.ViewBase = view.base;
      gInspection.ViewSize = view.size;
      if (c.readFirst) {
        ASSERT_TRUE(ViewHas(view, 0, 1) && ViewHas(view, 2 * page_, 1)) << what;
      }
      if (c.cut != bytes.size()) {
        ASSERT_TRUE(TruncateFile(path, c.cut)) << what;
      }
      std::vector<uint8_t> out(bytes.size(), 0xEE);
      CopyOfView copy{&out, false};
      const bool guarded = GuardedViewReads(&CopyWholeView, &copy);
      UnmapView(view);
      CloseHandleOf(mapping);
      CloseHandleOf(file);
      EXPECT_EQ(c.whole, guarded && copy.copied) << what;
      if (c.whole) {
        std::vector<uint8_t> expected = bytes;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(c.cut), expected.end(), 0);
        EXPECT_TRUE(expected == out) << what;
      }
      ExpectSameSignals(signalsBefore, CurrentSignals(), what);
    }
  }
  ReadFilesInsteadOfMapping(false);
}

// A fault that is not a read of the view is a fault of the program's own: the
// guard hands it to the disposition it found, and the process ends as it
// would have without the guard, instead of reporting a damaged file.
TEST_F(TruncatedFileTest, FaultOutsideTheViewIsNotTakenForTheFile) {
  // A forked child: it shares the fixture's folder, which the parent removes,
  // instead of making one of its own that its death would leave behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string path = Write("good.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes);
  auto inspectWithStrayRead = [&path] {
    static volatile const char* stray;
    stray = static_cast<const char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    gPath = path;
    Recording r;
    OutputSink sink = testing_pe::RecordingSink(&r);
    sink.AppendLine = [](void*, const char*, size_t) { (void)*stray; };
    InspectFile(sink, &ObtainPath);
    std::fprintf(stderr, "the inspection went on and showed %zu failures\n", r.failures.size());
    std::exit(0);
  };
#ifdef UNDER_ASAN
  // AddressSanitizer's own SIGSEGV handler, found in place, reports it.
  EXPECT_EXIT(inspectWithStrayRead(), ::testing::ExitedWithCode(1), "AddressSanitizer: SEGV");
#else
  EXPECT_EXIT(inspectWithStrayRead(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
