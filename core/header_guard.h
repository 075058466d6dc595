// The fault guards around the signature check and around the listing. Each
// stretch has a record of its own that starts with a GuardRecord, and a
// handler of its own named in that record. On i686 the GuardRecord is a
// registration record on the thread's structured exception chain (fs:[0]),
// extended by what is needed to resume the guarded routine; the dispatcher
// calls the record's handler itself. x64 has no such chain: there RunGuarded
// is declared to the platform's unwind tables with GuardFaultHandler as its
// handler, which finds the record in RunGuarded's frame and hands the fault
// to the record's handler.
#pragma once

// Where RunGuarded (x64) keeps the record's address in its own frame, as an
// offset from its establisher frame (rsp after its prologue). Shared with
// header_guard_x86_64.S.
#define HEADER_GUARD_X64_FRAME_SLOT 192

#ifndef __ASSEMBLER__

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "view.h"

// The handler of one stretch, called with the establisher frame: the record
// itself on i686, RunGuarded's frame on x64.
typedef EXCEPTION_DISPOSITION(__cdecl* GuardHandler)(EXCEPTION_RECORD* record, void* establisherFrame,
                                                     CONTEXT* context, void* dispatcherContext);

#if defined(__x86_64__)

// RunGuarded's contract on x64 (header_guard_x86_64.S):
// - It pushes rbp, rbx, rsi, rdi, r12-r15 and saves xmm6-xmm15 in its frame,
//   every one declared in its unwind information, with no frame register; so
//   its establisher frame is rsp after the prologue.
// - It writes ResumeAt and SavedStack, keeps `record` at establisher frame +
//   HEADER_GUARD_X64_FRAME_SLOT, and calls `body(context)` with 32 bytes of
//   home space.
// - Its unwind information names GuardFaultHandler for exceptions. Every
//   frame between a fault and RunGuarded must have unwind information (all
//   compiled code has; hand-written code must declare it), or the dispatcher
//   never reaches RunGuarded and the fault is a crash.
// - The record's handler asks one C++ function whether the fault is the
//   stretch's to end. If so it sets Rip to ResumeAt and Rsp to SavedStack and
//   continues there; the routine then restores every callee-saved register
//   from its frame, so the caller never sees what the faulting code left in
//   them. If not, or while unwinding, the search goes on outward.
struct GuardRecord {
  GuardHandler Handler;  // the stretch's handler, set by the record's owner
  uint64_t ResumeAt;     // where the check ends, on both paths
  uint64_t SavedStack;   // rsp at the resume point: RunGuarded's establisher frame
};
static_assert(sizeof(GuardRecord) == 24, "three 64-bit words");

// Named in RunGuarded's unwind information: finds the record in the frame and
// hands the fault to the record's handler.
extern "C" EXCEPTION_DISPOSITION GuardFaultHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*);

#else

struct GuardRecord {
  GuardRecord* Link;     // chain head when the guard was installed
  GuardHandler Handler;  // the stretch's handler, set by the record's owner
  uint32_t ResumeAt;     // where the guard is removed, on both paths
  uint32_t SavedStack;   // esp at the resume point
  uint32_t SavedFrame;   // ebp at the resume point
};
static_assert(sizeof(GuardRecord) == 20, "five 32-bit words");

#endif

// Links `record` (i686) or names it in the frame (x64), calls
// `body(context)`, and ends the guard again. After a fault the record's
// handler resumes at the guard's end with the stack (and on i686 the frame)
// saved here; the routine then restores the callee-saved registers it saved,
// so its caller never sees what the faulting code left in them. Every other
// field is written here; `record->Handler` must be set before the call.
extern "C" void __cdecl RunGuarded(GuardRecord* record, void(__cdecl* body)(void* context), void* context);

// The signature check's stretch takes every fault raised in it: the record
// and nothing more.
extern "C" EXCEPTION_DISPOSITION __cdecl HeaderFaultHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*);
struct HeaderGuard {
  GuardRecord record{};
  HeaderGuard() { record.Handler = &HeaderFaultHandler; }
};
static_assert(sizeof(void*) != 4 || sizeof(HeaderGuard) == 20, "the five 32-bit words");

// The listing's stretch takes only the faults of reads of `view` (see
// view_fault.h) and passes every other on; `faulted` tells its owner that one
// ended it.
extern "C" EXCEPTION_DISPOSITION __cdecl ViewFaultHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*);
struct ViewGuard {
  GuardRecord record{};
  View view{};
  uint64_t pageSize = 0;
  bool faulted = false;
  ViewGuard(const View& guarded, uint64_t pages) : view(guarded), pageSize(pages) {
    record.Handler = &ViewFaultHandler;
  }
};

// The handlers find their guard from the record's address.
static_assert(offsetof(HeaderGuard, record) == 0 && offsetof(ViewGuard, record) == 0, "the record comes first");

#endif  // __ASSEMBLER__
