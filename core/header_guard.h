// The fault guards around the signature check and the listing: a
// registration record on the thread's structured exception chain (fs:[0] on
// i686), extended by what the handler needs to resume the guarded routine.
#pragma once

#include <cstdint>

struct HeaderGuard {
  HeaderGuard* Link;    // chain head when the guard was installed
  void* Handler;        // set by the caller: the handler for this stretch
  uint32_t ResumeAt;    // where the guard is removed, on both paths
  uint32_t SavedStack;  // esp at the resume point
  uint32_t SavedFrame;  // ebp at the resume point
};
static_assert(sizeof(void*) != 4 || sizeof(HeaderGuard) == 20, "five 32-bit words");

// Links `guard` (its Handler set), calls `check`, and unlinks it again. After a fault the handler
// resumes at the unlinking with the stack and frame saved here; the routine
// then restores the callee-saved registers it pushed, so its caller never sees
// what the faulting code left in them.
extern "C" void __cdecl RunGuarded(HeaderGuard* guard, void(__cdecl* check)());
