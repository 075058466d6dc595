// The stack protector's guard value and its failure calls, for every Windows
// program. GCC's own (libssp) seeds the guard through advapi32, a DLL the
// programs would otherwise not import; this seeds it from the system's
// random generator as msvcrt hands it out (rand_s), mixed with values that
// differ from run to run as MSVC's /GS cookie mixes them (time, process and
// thread ids, tick and performance counters, and the stack's address, which
// ASLR moves), so that a guard is never a guess even where rand_s fails.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <cstdint>

extern "C" {

uintptr_t __stack_chk_guard = static_cast<uintptr_t>(0x2B992DDFA232ull);

}  // extern "C"

namespace {

// Ends the process at once, as /GS does: through the processor's fail-fast
// trap where Windows has it (8 and later), which no exception handler of the
// process sees and which Windows Error Reporting records; else as the same
// status.
[[noreturn]] void FailFast(unsigned int code) {
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    // __fastfail, which mingw-w64 does not provide: int 0x29 with the code in ecx.
    __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_trap();
}

}  // namespace

extern "C" {

// A smashed stack.
[[noreturn]] void __stack_chk_fail() { FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE); }

// A fortified call's overflow.
[[noreturn]] void __chk_fail() { FailFast(FAST_FAIL_RANGE_CHECK_FAILURE); }

}  // extern "C"

namespace {

// The first constructor to run, and unprotected itself: no protected frame
// is live while the guard changes.
__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t seed = (uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) ^ uint64_t(counter.QuadPart);
  seed ^= uint64_t{GetCurrentProcessId()} << 32 ^ GetCurrentThreadId() ^ uint64_t{GetTickCount()} << 16;
  seed ^= reinterpret_cast<uintptr_t>(&now);
  // 64 bits from the system's generator (msvcrt's rand_s, RtlGenRandom
  // underneath); a call that fails leaves the seed as it is.
  for (int shift = 0; shift < 64; shift += 32) {
    unsigned int random = 0;
    if (rand_s(&random) == 0) seed ^= uint64_t{random} << shift;
  }
  // splitmix64's finaliser, so that every bit of the seed reaches every bit
  // of the guard.
  seed = (seed ^ seed >> 30) * 0xBF58476D1CE4E5B9ull;
  seed = (seed ^ seed >> 27) * 0x94D049BB133111EBull;
  seed ^= seed >> 31;
  // A zero byte first stops string overflows that would copy the guard.
  __stack_chk_guard = static_cast<uintptr_t>(seed) & ~uintptr_t{0xFF};
}

}  // namespace
