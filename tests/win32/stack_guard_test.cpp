// The programs' own stack protector (hardening/stack_guard.cpp), linked here
// as into every program: each run has a guard of its own, and a smashed
// frame or a fortified call's overflow ends the process at once with
// STATUS_STACK_BUFFER_OVERRUN. Each case runs this program again as a child
// in one of the roles below and reads what it printed and how it ended.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// What the guard holds before the seeding constructor runs.
const uintptr_t kUnseeded = static_cast<uintptr_t>(0x2B992DDFA232ull);

// Lengths the compiler cannot see, so that it keeps the overflowing code.
volatile size_t gLength = 64;

__attribute__((noinline)) void SmashTheFrame() {
  char buffer[16];
  for (size_t i = 0; i < gLength; ++i) buffer[i] = 'x';
  std::printf("%c\n", buffer[0]);
}

__attribute__((noinline)) void OverflowAFortifiedCopy() {
  char buffer[16];
  char source[64] = {};
  // __memcpy_chk, as _FORTIFY_SOURCE turns memcpy into where the size is known.
  __builtin___memcpy_chk(buffer, source, gLength, __builtin_object_size(buffer, 0));
  std::printf("%c\n", buffer[0]);
}

// The role of a child, or -1 when this process is the test run.
int RunRole(const char* role) {
  if (std::strcmp(role, "--print-guard") == 0) {
    std::printf("%llx %d\n", static_cast<unsigned long long>(__stack_chk_guard),
                IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE) ? 1 : 0);
    return 0;
  }
  if (std::strcmp(role, "--smash") == 0) SmashTheFrame();
  if (std::strcmp(role, "--overflow-fortified") == 0) OverflowAFortifiedCopy();
  return 3;  // the overflow was not caught
}

struct Child {
  DWORD exitCode = 0;
  std::string output;
  bool ended = false;
};

// Runs this program with `role` and waits for it, with a deadline.
Child RunChild(const char* role) {
  Child child;
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return child;
  std::string command = std::string("\"") + self + "\" " + role;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return child;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (started) {
    char piece[256];
    DWORD got = 0;
    // The pipe ends when the child does; it writes a line at most.
    while (ReadFile(readEnd, piece, sizeof piece, &got, nullptr) && got > 0) child.output.append(piece, got);
    child.ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, &child.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(readEnd);
  return child;
}

TEST(StackGuard, EachRunHasAGuardOfItsOwnWithAZeroByteFirst) {
  Child first = RunChild("--print-guard");
  Child second = RunChild("--print-guard");
  ASSERT_TRUE(first.ended && second.ended);
  ASSERT_EQ(first.exitCode, 0u) << first.output;
  ASSERT_EQ(second.exitCode, 0u) << second.output;
  unsigned long long one = 0, two = 0;
  int fastFail = 0;
  ASSERT_EQ(std::sscanf(first.output.c_str(), "%llx %d", &one, &fastFail), 2) << first.output;
  ASSERT_EQ(std::sscanf(second.output.c_str(), "%llx", &two), 1) << second.output;
  std::printf("guards %llx and %llx; fail-fast %s\n", one, two, fastFail ? "available" : "not available");
  EXPECT_NE(one, two);
  EXPECT_NE(one, static_cast<unsigned long long>(kUnseeded));
  EXPECT_EQ(one & 0xFF, 0u);
  EXPECT_EQ(two & 0xFF, 0u);
  // This process's own guard too is seeded, and the same one throughout.
  EXPECT_NE(__stack_chk_guard, kUnseeded);
}

TEST(StackGuard, AnOverflowEndsTheProcessWithStackBufferOverrun) {
  struct Case {
    const char* role;
  } cases[] = {{"--smash"}, {"--overflow-fortified"}};
  for (const Case& c : cases) {
    Child child = RunChild(c.role);
    ASSERT_TRUE(child.ended) << c.role;
    EXPECT_EQ(child.exitCode, static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN))
        << c.role << ": ended with 0x" << std::hex << child.exitCode << ", printed '" << child.output << "'";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--", 2) == 0 && std::strncmp(argv[1], "--gtest", 7) != 0) {
    return RunRole(argv[1]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
