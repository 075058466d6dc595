# void RunGuarded(HeaderGuard* guard /* rcx */, void (*check)(void) /* rdx */)
#
# x64 has no exception chain to link into; this routine's unwind information
# names HeaderFaultHandler instead, so the dispatcher asks it about any fault
# raised while the routine is on the stack. Every register it saves is
# declared, and it sets no frame register, so its establisher frame is rsp
# after the prologue. The contract is written out in header_guard.h.
#
# Frame, from the establisher frame: 0 home space for check, 32 xmm6-xmm15,
# HEADER_GUARD_X64_FRAME_SLOT the guard, then the eight pushed registers.
# Guard layout: 0 ResumeAt, 8 SavedStack.
#include "header_guard.h"

        .text
        .globl  RunGuarded
        .def    RunGuarded; .scl 2; .type 32; .endef
        .seh_proc RunGuarded
RunGuarded:
        .seh_handler HeaderFaultHandler, @except
        pushq   %rbp
        .seh_pushreg %rbp
        pushq   %rbx
        .seh_pushreg %rbx
        pushq   %rsi
        .seh_pushreg %rsi
        pushq   %rdi
        .seh_pushreg %rdi
        pushq   %r12
        .seh_pushreg %r12
        pushq   %r13
        .seh_pushreg %r13
        pushq   %r14
        .seh_pushreg %r14
        pushq   %r15
        .seh_pushreg %r15
        # Eight pushes keep rsp at 8 mod 16; 200 more make it 16-aligned for
        # the xmm saves and for the call.
        subq    $200, %rsp
        .seh_stackalloc 200
        movaps  %xmm6, 32(%rsp)
        .seh_savexmm %xmm6, 32
        movaps  %xmm7, 48(%rsp)
        .seh_savexmm %xmm7, 48
        movaps  %xmm8, 64(%rsp)
        .seh_savexmm %xmm8, 64
        movaps  %xmm9, 80(%rsp)
        .seh_savexmm %xmm9, 80
        movaps  %xmm10, 96(%rsp)
        .seh_savexmm %xmm10, 96
        movaps  %xmm11, 112(%rsp)
        .seh_savexmm %xmm11, 112
        movaps  %xmm12, 128(%rsp)
        .seh_savexmm %xmm12, 128
        movaps  %xmm13, 144(%rsp)
        .seh_savexmm %xmm13, 144
        movaps  %xmm14, 160(%rsp)
        .seh_savexmm %xmm14, 160
        movaps  %xmm15, 176(%rsp)
        .seh_savexmm %xmm15, 176
        .seh_endprologue
        movq    %rcx, HEADER_GUARD_X64_FRAME_SLOT(%rsp)
        leaq    .Lresume(%rip), %rax
        movq    %rax, 0(%rcx)               # ResumeAt
        movq    %rsp, 8(%rcx)               # SavedStack
        call    *%rdx                       # check()
.Lresume:
        # Reached after the check returns and after a fault alike; only rsp
        # can be trusted here. What follows must not look like an epilogue to
        # the unwinder (it would then not call the handler for a fault whose
        # return address is here), so the restores come first.
        cld
        movaps  32(%rsp), %xmm6
        movaps  48(%rsp), %xmm7
        movaps  64(%rsp), %xmm8
        movaps  80(%rsp), %xmm9
        movaps  96(%rsp), %xmm10
        movaps  112(%rsp), %xmm11
        movaps  128(%rsp), %xmm12
        movaps  144(%rsp), %xmm13
        movaps  160(%rsp), %xmm14
        movaps  176(%rsp), %xmm15
        addq    $200, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rdi
        popq    %rsi
        popq    %rbx
        popq    %rbp
        ret
        .seh_endproc
