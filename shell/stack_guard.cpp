// The stack protector's guard value and its failure calls, for every Windows
// program. GCC's own (libssp) seeds the guard through advapi32, a DLL the
// programs would otherwise not import; this seeds it the way MSVC's /GS
// cookie is seeded, from values that differ from run to run (time, process
// and thread ids, tick and performance counters, and the stack's address,
// which ASLR moves).
#include <windows.h>

#include <cstdint>

extern "C" {

uintptr_t __stack_chk_guard = static_cast<uintptr_t>(0x2B992DDFA232ull);

// A smashed stack or a fortified call's overflow: end at once, as /GS does,
// with the status Windows Error Reporting knows for it.
[[noreturn]] void __stack_chk_fail() {
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_trap();
}

[[noreturn]] void __chk_fail() { __stack_chk_fail(); }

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
  // splitmix64's finaliser, so that every bit of the seed reaches every bit
  // of the guard.
  seed = (seed ^ seed >> 30) * 0xBF58476D1CE4E5B9ull;
  seed = (seed ^ seed >> 27) * 0x94D049BB133111EBull;
  seed ^= seed >> 31;
  // A zero byte first stops string overflows that would copy the guard.
  __stack_chk_guard = static_cast<uintptr_t>(seed) & ~uintptr_t{0xFF};
}

}  // namespace
