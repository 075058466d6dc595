// The fault guards under the real platform. A view whose pages cannot be
// read must end the signature check as "not a valid PE", leave the thread's
// exception chain as it found it (i686), and give the caller back its
// registers and locals, however often it happens. After the check, a read of
// the view that faults ends the listing as "Cannot map the file into memory";
// a fault anywhere else goes on as if there were no guard.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cutting_sink.h"
#include "header_guard.h"
#include "inspection.h"
#include "pe_builder.h"
#include "platform.h"
#include "recording_sink.h"
#include "win32_files.h"
#include "win32_handles.h"

// What the faulting code reads through (ClobberRegistersAndFault).
extern "C" {
const volatile uint8_t* gFaultAt = nullptr;
}

// Overwrites every callee-saved register and the direction flag, then reads
// through gFaultAt (marked_registers_*.S). The argument is not used; it has
// it to be a guarded stretch's body.
extern "C" void __cdecl ClobberRegistersAndFault(void*);

namespace {

using testing_pe::Recording;

// NtCurrentTeb()->NtTib.ExceptionList on i686. (x64 keeps no such chain;
// its guard lives in the unwind tables and links nothing anywhere, and this
// is null there.)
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

#if defined(__i386__)

// What the callee-saved registers, the frame pointer, the stack pointer and
// the direction flag hold after `fn` returns, when the caller had put marks
// into them. The call is made from assembly so that the compiler cannot keep
// anything of its own in them. Empty when all came back.
std::string RegistersChangedBy(void (*fn)()) {
  uint32_t ebx, esi, edi, ebp, flags, espMoved;
  uint32_t target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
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
      "subl %%ecx, %%edx\n\t"
      "pushfl\n\t"
      "popl %%ecx\n\t"
      "cld\n\t"
      "popl %%ebp\n\t"
      : "=b"(ebx), "=S"(esi), "=D"(edi), "=c"(flags), "=d"(espMoved), "+a"(target)
      :
      : "memory", "cc");
  ebp = target;
  std::ostringstream wrong;
  wrong << std::hex;
  if (ebx != 0xB0B0B0B0u) wrong << " ebx " << ebx;
  if (esi != 0x5E5E5E5Eu) wrong << " esi " << esi;
  if (edi != 0xD1D1D1D1u) wrong << " edi " << edi;
  if (ebp != 0xEBEBEBEBu) wrong << " ebp " << ebp;
  if (espMoved != 0) wrong << " esp moved by " << espMoved;
  if (flags & 0x400) wrong << " direction flag set";
  return wrong.str();
}

#else

}  // namespace

// The marks CallWithMarkedRegisters puts into rbx, rbp, rsi, rdi, r12-r15 and
// then xmm6-xmm15 (low quadword first), each different from the others.
extern "C" const uint64_t kRegisterMarks[28] = {
    0xB0B0B0B0B0B0B0B0u, 0xEBEBEBEBEBEBEBEBu, 0x5E5E5E5E5E5E5E5Eu, 0xD1D1D1D1D1D1D1D1u,
    0x1212121212121212u, 0x1313131313131313u, 0x1414141414141414u, 0x1515151515151515u,
    0x0606060606060601u, 0x0606060606060602u, 0x0707070707070701u, 0x0707070707070702u,
    0x0808080808080801u, 0x0808080808080802u, 0x0909090909090901u, 0x0909090909090902u,
    0x1010101010101001u, 0x1010101010101002u, 0x1111111111111101u, 0x1111111111111102u,
    0x1212121212121201u, 0x1212121212121202u, 0x1313131313131301u, 0x1313131313131302u,
    0x1414141414141401u, 0x1414141414141402u, 0x1515151515151501u, 0x1515151515151502u,
};

// What CallWithMarkedRegisters saw after the call (marked_registers_x86_64.S).
struct SeenRegisters {
  uint64_t marked[28];  // as kRegisterMarks
  uint64_t rspBefore, rspAfter;
  uint64_t flags;
};
static_assert(sizeof(SeenRegisters) == 248, "the layout the assembly writes");

extern "C" void CallWithMarkedRegisters(void (*fn)(), SeenRegisters* seen);

namespace {

// What the callee-saved registers and the stack pointer hold after `fn`
// returns, when the caller had put marks into them; empty when all came back.
std::string RegistersChangedBy(void (*fn)()) {
  static const char* const kNames[] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
  SeenRegisters seen{};
  CallWithMarkedRegisters(fn, &seen);
  std::ostringstream wrong;
  wrong << std::hex;
  for (int i = 0; i < 8; ++i) {
    if (seen.marked[i] != kRegisterMarks[i]) wrong << " " << kNames[i] << " " << seen.marked[i];
  }
  for (int x = 0; x < 10; ++x) {
    const uint64_t* got = &seen.marked[8 + 2 * x];
    if (got[0] != kRegisterMarks[8 + 2 * x] || got[1] != kRegisterMarks[9 + 2 * x]) {
      wrong << " xmm" << std::dec << 6 + x << std::hex << " " << got[1] << ":" << got[0];
    }
  }
  if (seen.rspAfter != seen.rspBefore) wrong << " rsp moved by " << (seen.rspAfter - seen.rspBefore);
  if (seen.flags & 0x400) wrong << " direction flag set";
  return wrong.str();
}

#endif

// The guard routine itself around a check that overwrites every register it
// may and then faults.
void GuardedClobberingCheck() {
  HeaderGuard guard;
  RunGuarded(&guard.record, &ClobberRegistersAndFault, nullptr);
}

// The handlers as the dispatcher calls them, with a record as RunGuarded
// fills it in and nothing run: a fault a stretch takes resumes at the
// guard's end; any other, and every call while the stack unwinds past the
// guard (an outer handler ending frames), goes on searching and changes
// nothing.
TEST(FaultGuard, EachStretchTakesItsFaultsAndNoneWhileUnwinding) {
  enum Stretch { Header, ViewReads };
  struct Case {
    const char* what;
    Stretch stretch;
    DWORD code;
    DWORD flags;
    bool inView;  // the faulting data address
    bool taken;
  };
  const Case cases[] = {
      {"check: access violation", Header, EXCEPTION_ACCESS_VIOLATION, 0, true, true},
      {"check: any other fault", Header, EXCEPTION_INT_DIVIDE_BY_ZERO, 0, false, true},
      {"check: unwinding", Header, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_UNWINDING, true, false},
      {"check: unwinding to exit", Header, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_EXIT_UNWIND, true, false},
      {"listing: read of the view", ViewReads, EXCEPTION_ACCESS_VIOLATION, 0, true, true},
      {"listing: in-page error in the view", ViewReads, EXCEPTION_IN_PAGE_ERROR, 0, true, true},
      {"listing: access outside the view", ViewReads, EXCEPTION_ACCESS_VIOLATION, 0, false, false},
      {"listing: another fault", ViewReads, EXCEPTION_INT_DIVIDE_BY_ZERO, 0, true, false},
      {"listing: unwinding", ViewReads, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_UNWINDING, true, false},
      {"listing: unwinding to exit", ViewReads, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND,
       true, false},
  };
  static uint8_t viewBytes[8192];
  View view;
  view.base = viewBytes;
  view.size = sizeof viewBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderGuard header;
    ViewGuard reads(view, 4096);
    GuardRecord& record = c.stretch == Header ? header.record : reads.record;
    // Where the dispatcher finds the record: it is the registration itself on
    // i686; on x64 RunGuarded's establisher frame holds its address.
    alignas(16) uint8_t frame[HEADER_GUARD_X64_FRAME_SLOT + 16] = {};
#if defined(__x86_64__)
    GuardRecord* inFrame = &record;
    std::memcpy(frame + HEADER_GUARD_X64_FRAME_SLOT, &inFrame, sizeof inFrame);
    record.ResumeAt = 0x401234;
    record.SavedStack = reinterpret_cast<uintptr_t>(frame);
    void* establisher = frame;
    GuardHandler dispatch = &GuardFaultHandler;
#else
    (void)frame;
    record.ResumeAt = 0x401234;
    record.SavedStack = 0x12F000;
    record.SavedFrame = 0x12F020;
    void* establisher = &record;
    GuardHandler dispatch = record.Handler;
#endif
    EXCEPTION_RECORD exception{};
    exception.ExceptionCode = c.code;
    exception.ExceptionFlags = c.flags;
    exception.NumberParameters = 2;
    exception.ExceptionInformation[1] =
        reinterpret_cast<ULONG_PTR>(c.inView ? viewBytes + 5000 : viewBytes + sizeof viewBytes + 4096);
    CONTEXT context{};
    gInspection.IsValidPe = 7;
    const EXCEPTION_DISPOSITION disposition = dispatch(&exception, establisher, &context, nullptr);
    EXPECT_EQ(c.taken ? ExceptionContinueExecution : ExceptionContinueSearch, disposition);
#if defined(__x86_64__)
    EXPECT_EQ(c.taken ? 0x401234u : 0u, context.Rip);
    EXPECT_EQ(c.taken ? record.SavedStack : 0u, context.Rsp);
#else
    EXPECT_EQ(c.taken ? 0x401234u : 0u, context.Eip);
    EXPECT_EQ(c.taken ? 0x12F000u : 0u, context.Esp);
    EXPECT_EQ(c.taken ? 0x12F020u : 0u, context.Ebp);
#endif
    if (c.stretch == Header) {
      EXPECT_EQ(c.taken ? 0u : 7u, gInspection.IsValidPe);
    } else {
      EXPECT_EQ(c.taken, reads.faulted);
      EXPECT_EQ(7u, gInspection.IsValidPe);
    }
  }
}

TEST(FaultGuard, UnreadablePageEndsTheCheckAsNotAPe) {
  Pages page(1);
  ASSERT_NE(nullptr, page.base());
  ASSERT_TRUE(page.Protect(0, PAGE_NOACCESS));
  UseView(page.base(), 4096);
  gInspection.IsValidPe = 1;
#if defined(__i386__)
  void* head = ChainHead();
#endif
  GuardedSignatureCheck();
  EXPECT_EQ(0u, gInspection.IsValidPe);
#if defined(__i386__)
  EXPECT_EQ(head, ChainHead());
#endif
}

// Vectored handlers see every fault before the frame-based chain does: this
// one counts them and leaves them to the guard.
volatile LONG gAccessViolations = 0;
LONG CALLBACK CountAccessViolations(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) InterlockedIncrement(&gAccessViolations);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Each round either faults in the signature check, faults in code that has
// overwritten every callee-saved register first, or checks a good image.
TEST(FaultGuard, RegistersAndLocalsSurviveManyFaultsAndAGoodCheckFollows) {
  void* counter = AddVectoredExceptionHandler(1, &CountAccessViolations);
  ASSERT_NE(nullptr, counter);
  gAccessViolations = 0;
  Pages page(1);
  ASSERT_NE(nullptr, page.base());
  ASSERT_TRUE(page.Protect(0, PAGE_NOACCESS));
  gFaultAt = page.base() + 0x10;
  std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(1)).bytes;
#if defined(__i386__)
  void* head = ChainHead();
#endif

  // Live values across every call: in registers where the compiler chooses,
  // and in the frame.
  volatile uint32_t frameWords[8];
  for (uint32_t k = 0; k < 8; ++k) frameWords[k] = 0x1000 * k + 7;
  uint64_t sum = 0;
  uint32_t mixed = 0x12345678u;
  int wrongRegisters = 0;
  const int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    const int kind = i % 4;  // 0, 1: signature check faults; 2: clobber and fault; 3: good image
    if (kind == 3) {
      UseView(image.data(), image.size());
    } else {
      UseView(page.base(), 4096);
    }
    gInspection.IsValidPe = 7;
    const std::string wrong = RegistersChangedBy(kind == 2 ? &GuardedClobberingCheck : &GuardedSignatureCheck);
    if (!wrong.empty() && ++wrongRegisters <= 3) ADD_FAILURE() << "round " << i << ":" << wrong;
    ASSERT_EQ(kind == 3 ? 1u : 0u, gInspection.IsValidPe) << "round " << i;
#if defined(__i386__)
    ASSERT_EQ(head, ChainHead()) << "round " << i;
#endif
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
    testing_pe::SetFilePath("C:\\test\\faulting.dll");
    UseView(pages.base(), pages.size());
#if defined(__i386__)
    void* head = ChainHead();
#endif

    Recording r;
    r.pane = "before";
    ExamineView(testing_pe::RecordingSink(&r));
    EXPECT_EQ(std::vector<std::string>{kNotValidPe}, r.failures) << c.what;
    EXPECT_EQ("before", r.pane) << c.what;
    EXPECT_EQ(0, r.clears) << c.what;
#if defined(__i386__)
    EXPECT_EQ(head, ChainHead()) << c.what;
#endif

    Recording next = testing_pe::ExamineBytes(image, "C:\\test\\next.dll");
    EXPECT_TRUE(next.failures.empty()) << c.what;
    EXPECT_NE(std::string::npos, next.pane.find("\r\n1010\t2\tFunction1\r\n")) << c.what;
  }
}

TEST(FaultGuard, UnreadablePageOfTheNamesEndsTheListingAsCannotMap) {
  const char* path = "C:\\test\\cut.dll";
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, 4096);
  const testing_pe::CutCase& inNames = plan.cases.back();
  ASSERT_GT(plan.keptRows, 100u);
  void* head = ChainHead();
  for (int round = 0; round < 50; ++round) {
    UnreadableTail view(plan.image.bytes, static_cast<size_t>(inNames.cut.size / 4096));
    ASSERT_NE(nullptr, view.base());
    UseView(view.base(), view.size());
    Recording r;
    ExamineView(testing_pe::RecordingSink(&r));
    ASSERT_EQ(std::vector<std::string>{kCannotMapView}, r.failures) << "round " << round;
    ASSERT_TRUE(inNames.pane == r.pane) << "round " << round << ": " << testing_pe::PaneDifference(inNames.pane, r.pane);
    ASSERT_EQ(head, ChainHead()) << "round " << round;
  }
  Recording whole = testing_pe::ExamineBytes(plan.image.bytes, path);
  EXPECT_TRUE(whole.failures.empty());
  EXPECT_EQ(0u, whole.pane.find(inNames.pane));
  EXPECT_GT(whole.pane.size(), inNames.pane.size());
}

// The process's last handler, as the system's crash handling would be: it
// tells the parent which fault ended the process.
const volatile uint8_t* gStray = nullptr;
LONG WINAPI ExitWithWhatCrashed(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  const bool stray = r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2 &&
                     r->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(gStray);
  ExitProcess(stray ? 42 : 43);
}

void ExamineWithStrayRead() {
  Pages stray(1);
  stray.Protect(0, PAGE_NOACCESS);
  gStray = stray.base();
  const std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes;
  UseView(image.data(), image.size());
  testing_pe::SetFilePath("C:\\test\\stray.dll");
  SetUnhandledExceptionFilter(&ExitWithWhatCrashed);
  Recording r;
  OutputSink sink = testing_pe::RecordingSink(&r);
  sink.AppendLine = [](void*, const char*, size_t) { (void)*gStray; };
  ExamineView(sink);
  std::fprintf(stderr, "the listing went on and showed %zu failures\n", r.failures.size());
  ExitProcess(0);
}

// A fault in the listing that is not a read of the view (here: in the sink)
// is the program's own: it must reach the process's last handler as it would
// with no guard at all, not end as a damaged file.
TEST(FaultGuardDeathTest, FaultOutsideTheViewCrashesAsWithoutTheGuard) {
  EXPECT_EXIT(ExamineWithStrayRead(), ::testing::ExitedWithCode(42), "");
}

}  // namespace
