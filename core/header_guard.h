// The fault guard around the signature check. On i686 it is a registration
// record on the thread's structured exception chain (fs:[0]), extended by
// what the handler needs to resume the guarded routine. x64 has no such
// chain: there the routine is declared to the platform's unwind tables with
// HeaderFaultHandler as its handler, and the record only tells the handler
// where to resume.
#pragma once

// Where RunGuarded (x64) keeps the guard's address in its own frame, as an
// offset from its establisher frame (rsp after its prologue). Shared with
// header_guard_x86_64.S.
#define HEADER_GUARD_X64_FRAME_SLOT 192

#ifndef __ASSEMBLER__

#include <cstdint>

#if defined(__x86_64__)

// RunGuarded's contract on x64 (header_guard_x86_64.S):
// - It pushes rbp, rbx, rsi, rdi, r12-r15 and saves xmm6-xmm15 in its frame,
//   every one declared in its unwind information, with no frame register; so
//   its establisher frame is rsp after the prologue.
// - It writes ResumeAt and SavedStack, keeps `guard` at establisher frame +
//   HEADER_GUARD_X64_FRAME_SLOT, and calls `check` with 32 bytes of home space.
// - Its unwind information names HeaderFaultHandler for exceptions (not for
//   unwinding). Every frame between a fault and RunGuarded must have unwind
//   information (all compiled code has; hand-written code must declare it),
//   or the dispatcher never reaches RunGuarded and the fault is a crash.
// - HeaderFaultHandler asks one C++ function whether the fault is the guard's
//   to end (for the signature check: always). If so it sets Rip to ResumeAt
//   and Rsp to SavedStack and continues there; the routine then restores
//   every callee-saved register from its frame, so the caller never sees what
//   the faulting code left in them. If not, the search goes on outward.
struct HeaderGuard {
  uint64_t ResumeAt;    // where the check ends, on both paths
  uint64_t SavedStack;  // rsp at the resume point: RunGuarded's establisher frame
};
static_assert(sizeof(HeaderGuard) == 16, "two 64-bit words");

#else

struct HeaderGuard {
  HeaderGuard* Link;    // chain head when the guard was installed
  void* Handler;        // HeaderFaultHandler
  uint32_t ResumeAt;    // where the guard is removed, on both paths
  uint32_t SavedStack;  // esp at the resume point
  uint32_t SavedFrame;  // ebp at the resume point
};
static_assert(sizeof(void*) != 4 || sizeof(HeaderGuard) == 20, "five 32-bit words");

#endif

// Links `guard` (i686) or names it in the frame (x64), calls `check`, and
// ends the guard again. After a fault the handler resumes at the guard's end
// with the stack (and on i686 the frame) saved here; the routine then
// restores the callee-saved registers it saved, so its caller never sees what
// the faulting code left in them.
extern "C" void __cdecl RunGuarded(HeaderGuard* guard, void(__cdecl* check)());

#endif  // __ASSEMBLER__
