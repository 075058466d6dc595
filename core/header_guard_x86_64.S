# void RunGuarded(GuardRecord* record /* rcx */, void (*body)(void*) /* rdx */, void* context /* r8 */)
#
# x64 has no exception chain to link into; this routine's unwind information
# names GuardFaultHandler instead, so the dispatcher asks it about any fault
# raised while the routine is on the stack, and it asks the record's handler. Every register it saves is
# declared, and it sets no frame register, so its establisher frame is rsp
# after the prologue. The contract is written out in header_guard.h.
#
# Frame: as callee_saved_x86_64.inc lays it out, with the guard in its free
# quadword at HEADER_GUARD_X64_FRAME_SLOT.
# Record layout: 0 Handler (the caller's to set), 8 ResumeAt, 16 SavedStack.
#include "callee_saved_x86_64.inc"
#include "header_guard.h"

        .text
        .globl  RunGuarded
        .def    RunGuarded; .scl 2; .type 32; .endef
        .seh_proc RunGuarded
RunGuarded:
        .seh_handler GuardFaultHandler, @except
        SAVE_CALLEE_SAVED
        .seh_endprologue
        movq    %rcx, HEADER_GUARD_X64_FRAME_SLOT(%rsp)
        leaq    .Lresume(%rip), %rax
        movq    %rax, 8(%rcx)               # ResumeAt
        movq    %rsp, 16(%rcx)              # SavedStack
        movq    %r8, %rcx
        call    *%rdx                       # body(context)
.Lresume:
        # Reached after the body returns and after a fault alike; only rsp
        # can be trusted here. What follows must not look like an epilogue to
        # the unwinder (it would then not call the handler for a fault whose
        # return address is here), so the restores come first.
        cld
        RESTORE_CALLEE_SAVED
        ret
        .seh_endproc
