// The fault guards under the real platform. A view whose pages cannot be
// read must end the signature check as "not a valid PE", leave the thread's
// exception chain as it found it, and give the caller back its registers and
// locals, however often it happens. After the check, a read of the view that
// faults ends the listing as "Cannot map the file into memory"; a fault
// anywhere else is passed on to the handlers below the guard.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cutting_sink.h"
#include "header_guard.h"
#include "inspection.h"
#include "pe_builder.h"
#include "platform.h"
#include "recording_sink.h"
#include "win32_handles.h"

namespace {

using testing_pe::Recording;

void* ChainHead() { return ExceptionChainHead(); }

// Pages from VirtualAlloc, released at the end of the test.
class Pages {
 public:
  explicit Pages(size_t count) : size_(count * 4096) {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  bool Protect(size_t page, DWORD protection) {
    DWORD old = 0;
    return VirtualProtect(base_ + page * 4096, 4096, protection, &old) != 0;
  }

 private:
  uint8_t* base_;
  size_t size_;
};

void UseView(const uint8_t* base, size_t size) {
  gInspection.ViewBase = base;
  gInspection.ViewSize = size;
}

// What the callee-saved registers, the frame pointer and the stack pointer
// hold after GuardedSignatureCheck returns, when the caller had put marks
// into them. The call is made from assembly so that the compiler cannot keep
// anything of its own in them.
struct AfterCall {
  uint32_t ebx, esi, edi, ebp;
  uint32_t espBefore, espAfter;
};

constexpr uint32_t kEbx = 0xB0B0B0B0u, kEsi = 0x5E5E5E5Eu, kEdi = 0xD1D1D1D1u, kEbp = 0xEBEBEBEBu;

AfterCall GuardedCheckWithMarkedRegisters() {
  AfterCall a{};
  uint32_t target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&GuardedSignatureCheck));
  asm volatile(
      "pushl %%ebp\n\t"
      "movl %%esp, %%ecx\n\t"
      "pushl %%ecx\n\t"
      "movl $0xB0B0B0B0, %%ebx\n\t"
      "movl $0x5E5E5E5E, %%esi\n\t"
      "movl $0xD1D1D1D1, %%edi\n\t"
      "movl $0xEBEBEBEB, %%ebp\n\t"
      "call *%%eax\n\t"
      "movl %%ebp, %%eax\n\t"
      "popl %%ecx\n\t"
      "movl %%esp, %%edx\n\t"
      "popl %%ebp\n\t"
      : "=b"(a.ebx), "=S"(a.esi), "=D"(a.edi), "=c"(a.espBefore), "=d"(a.espAfter), "+a"(target)
      :
      : "memory", "cc");
  a.ebp = target;
  return a;
}

TEST(FaultGuard, UnreadablePageEndsTheCheckAsNotAPe) {
  Pages page(1);
  ASSERT_NE(nullptr, page.base());
  ASSERT_TRUE(page.Protect(0, PAGE_NOACCESS));
  UseView(page.base(), 4096);
  gInspection.IsValidPe = 1;
  void* head = ChainHead();
  GuardedSignatureCheck();
  EXPECT_EQ(0u, gInspection.IsValidPe);
  EXPECT_EQ(head, ChainHead());
}

// Vectored handlers see every fault before the frame-based chain does: this
// one counts them and leaves them to the guard.
volatile LONG gAccessViolations = 0;
LONG CALLBACK CountAccessViolations(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) InterlockedIncrement(&gAccessViolations);
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(FaultGuard, RegistersAndLocalsSurviveManyFaultsAndAGoodCheckFollows) {
  void* counter = AddVectoredExceptionHandler(1, &CountAccessViolations);
  ASSERT_NE(nullptr, counter);
  gAccessViolations = 0;
  Pages page(1);
  ASSERT_NE(nullptr, page.base());
  ASSERT_TRUE(page.Protect(0, PAGE_NOACCESS));
  std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(1)).bytes;
  void* head = ChainHead();

  // Live values across every call: in registers where the compiler chooses,
  // and in the frame.
  volatile uint32_t frameWords[8];
  for (uint32_t k = 0; k < 8; ++k) frameWords[k] = 0x1000 * k + 7;
  uint64_t sum = 0;
  uint32_t mixed = 0x12345678u;
  int wrongRegisters = 0;
  const int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    bool faulting = i % 4 != 3;  // every fourth check is of a good image
    if (faulting) {
      UseView(page.base(), 4096);
    } else {
      UseView(image.data(), image.size());
    }
    gInspection.IsValidPe = 7;
    AfterCall a = GuardedCheckWithMarkedRegisters();
    if (a.ebx != kEbx || a.esi != kEsi || a.edi != kEdi || a.ebp != kEbp || a.espAfter != a.espBefore) {
      if (++wrongRegisters <= 3) {
        ADD_FAILURE() << "round " << i << std::hex << ": ebx " << a.ebx << " esi " << a.esi << " edi " << a.edi
                      << " ebp " << a.ebp << " esp moved by " << (a.espAfter - a.espBefore);
      }
    }
    ASSERT_EQ(faulting ? 0u : 1u, gInspection.IsValidPe) << "round " << i;
    ASSERT_EQ(head, ChainHead()) << "round " << i;
    sum += static_cast<uint64_t>(i) * 3;
    mixed = mixed * 1103515245u + 12345u;
  }
  RemoveVectoredExceptionHandler(counter);
  EXPECT_EQ(kRounds - kRounds / 4, gAccessViolations) << "the faulting checks did not all fault";
  EXPECT_EQ(0, wrongRegisters);
  EXPECT_EQ(3ull * kRounds * (kRounds - 1) / 2, sum);
  uint32_t expectedMixed = 0x12345678u;
  for (int i = 0; i < kRounds; ++i) expectedMixed = expectedMixed * 1103515245u + 12345u;
  EXPECT_EQ(expectedMixed, mixed);
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(0x1000 * k + 7, frameWords[k]);

  UseView(image.data(), image.size());
  GuardedSignatureCheck();
  EXPECT_EQ(1u, gInspection.IsValidPe);
}

// The first page holds "MZ" and an e_lfanew that points into the second,
// which faults when the signature is read there. Whatever the second page's
// kind of fault, the examination ends as "not a valid PE" and the next file
// lists as usual.
TEST(FaultGuard, FaultAtTheSignatureEndsAsNotAValidPeThroughExamineView) {
  struct Case {
    const char* what;
    DWORD protection;
  };
  const Case cases[] = {
      {"no access", PAGE_NOACCESS},
      {"guard page", PAGE_READONLY | PAGE_GUARD},
  };
  std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes;
  for (const Case& c : cases) {
    Pages pages(2);
    ASSERT_NE(nullptr, pages.base());
    pages.base()[0] = 'M';
    pages.base()[1] = 'Z';
    uint32_t lfanew = 4096 + 0x10;
    std::memcpy(pages.base() + 0x3C, &lfanew, 4);
    ASSERT_TRUE(pages.Protect(0, PAGE_READONLY)) << c.what;
    ASSERT_TRUE(pages.Protect(1, c.protection)) << c.what;
    std::strcpy(gInspection.FilePath, "C:\\test\\faulting.dll");
    UseView(pages.base(), pages.size());
    void* head = ChainHead();

    Recording r;
    r.pane = "before";
    ExamineView(testing_pe::RecordingSink(&r));
    EXPECT_EQ(std::vector<std::string>{kNotValidPe}, r.failures) << c.what;
    EXPECT_EQ("before", r.pane) << c.what;
    EXPECT_EQ(0, r.clears) << c.what;
    EXPECT_EQ(head, ChainHead()) << c.what;

    Recording next = testing_pe::ExamineBytes(image, "C:\\test\\next.dll");
    EXPECT_TRUE(next.failures.empty()) << c.what;
    EXPECT_NE(std::string::npos, next.pane.find("\r\n1010\t2\tFunction1\r\n")) << c.what;
  }
}

// A copy of `bytes` in pages of their own, from page `lost` on unreadable,
// as the view of a file whose end was cut off.
struct CutView {
  Pages pages;
  CutView(const std::vector<uint8_t>& bytes, size_t lost) : pages((bytes.size() + 4095) / 4096) {
    std::memcpy(pages.base(), bytes.data(), bytes.size());
    for (size_t page = lost; page < pages.size() / 4096; ++page) pages.Protect(page, PAGE_NOACCESS);
    UseView(pages.base(), bytes.size());
  }
};

TEST(FaultGuard, UnreadablePageOfTheNamesEndsTheListingAsCannotMap) {
  const testing_pe::Image image = testing_pe::BuildImage(testing_pe::SimpleRecipe(3000));
  const char* path = "C:\\test\\cut.dll";
  const std::vector<std::string> pieces = testing_pe::ListingPieces(image.bytes, path);
  const size_t lostPage = image.nameOffsets[2000] / 4096;
  const size_t keptRows = testing_pe::RowsBeforeCut(image, lostPage * 4096);
  ASSERT_GT(keptRows, 100u);
  void* head = ChainHead();
  for (int round = 0; round < 50; ++round) {
    CutView view(image.bytes, lostPage);
    Recording r;
    ExamineView(testing_pe::RecordingSink(&r));
    ASSERT_EQ(std::vector<std::string>{kCannotMapView}, r.failures) << "round " << round;
    const std::string expected = testing_pe::FirstPieces(pieces, 3 + keptRows);
    ASSERT_TRUE(expected == r.pane) << "round " << round << ": " << testing_pe::PaneDifference(expected, r.pane);
    ASSERT_EQ(head, ChainHead()) << "round " << round;
  }
  Recording whole = testing_pe::ExamineBytes(image.bytes, path);
  EXPECT_EQ(testing_pe::FirstPieces(pieces, pieces.size()), whole.pane);
}

// A guard below the listing's, as a debugger or a caller's own handler
// would be: it records what reaches it and resumes after its call.
struct CatchingGuard {
  HeaderGuard record;
  DWORD code;
  ULONG_PTR address;
};
const volatile uint8_t* gStray = nullptr;
Recording* gStrayRecording = nullptr;

extern "C" EXCEPTION_DISPOSITION __cdecl CatchEverything(EXCEPTION_RECORD* record, void* registration,
                                                         CONTEXT* context, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  CatchingGuard* guard = static_cast<CatchingGuard*>(registration);
  guard->code = record->ExceptionCode;
  guard->address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
  context->Eip = guard->record.ResumeAt;
  context->Esp = guard->record.SavedStack;
  context->Ebp = guard->record.SavedFrame;
  return ExceptionContinueExecution;
}

extern "C" void __cdecl ExamineWithStrayRead() {
  OutputSink sink = testing_pe::RecordingSink(gStrayRecording);
  sink.AppendLine = [](void*, const char*, size_t) { (void)*gStray; };
  ExamineView(sink);
}

TEST(FaultGuard, FaultOutsideTheViewGoesOnToTheHandlerBelow) {
  Pages stray(1);
  ASSERT_TRUE(stray.Protect(0, PAGE_NOACCESS));
  gStray = stray.base();
  const std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes;
  UseView(image.data(), image.size());
  std::strcpy(gInspection.FilePath, "C:\\test\\stray.dll");
  Recording r;
  gStrayRecording = &r;
  CatchingGuard below{};
  below.record.Handler = reinterpret_cast<void*>(&CatchEverything);
  below.code = 0;
  void* head = ChainHead();
  RunGuarded(&below.record, &ExamineWithStrayRead);
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), below.code);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(stray.base()), below.address);
  EXPECT_TRUE(r.failures.empty()) << "taken for the file: " << r.failures[0];
  EXPECT_EQ(head, ChainHead());

  // The guards work as before afterwards.
  Recording next = testing_pe::ExamineBytes(image, "C:\\test\\next.dll");
  EXPECT_TRUE(next.failures.empty());
  EXPECT_NE(std::string::npos, next.pane.find("\r\n1010\t2\tFunction1\r\n"));
}

}  // namespace
