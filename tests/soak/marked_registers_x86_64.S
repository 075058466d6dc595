# Helpers for the fault guard's test on x64; see guard_test.cpp.
#
# void CallWithMarkedRegisters(void (*fn)(void) /* rcx */, SeenRegisters* seen /* rdx */)
#   Loads kRegisterMarks into rbx, rbp, rsi, rdi, r12-r15 and xmm6-xmm15,
#   calls fn, and writes what those registers, rsp (before and after) and the
#   flags then hold into *seen. Its own caller gets its registers back.
#
# void ClobberRegistersAndFault(void* unused)
#   Overwrites every callee-saved register, sets the direction flag and reads
#   through gFaultAt. Meant to fault inside a guard; if the read succeeds it
#   returns with the registers still overwritten, as a faulting check might.
#
# SeenRegisters: 0 rbx rbp rsi rdi r12 r13 r14 r15 (8 bytes each), 64 xmm6-xmm15
# (16 each), 224 rsp before, 232 rsp after, 240 flags. kRegisterMarks has the
# same layout for its first 224 bytes.
#include "callee_saved_x86_64.inc"

        .text
        .globl  CallWithMarkedRegisters
        .def    CallWithMarkedRegisters; .scl 2; .type 32; .endef
        .seh_proc CallWithMarkedRegisters
CallWithMarkedRegisters:
        SAVE_CALLEE_SAVED
        .seh_endprologue
        movq    %rdx, 192(%rsp)
        movq    %rsp, 224(%rdx)
        leaq    kRegisterMarks(%rip), %rax
        movq    0(%rax), %rbx
        movq    8(%rax), %rbp
        movq    16(%rax), %rsi
        movq    24(%rax), %rdi
        movq    32(%rax), %r12
        movq    40(%rax), %r13
        movq    48(%rax), %r14
        movq    56(%rax), %r15
        movdqu  64(%rax), %xmm6
        movdqu  80(%rax), %xmm7
        movdqu  96(%rax), %xmm8
        movdqu  112(%rax), %xmm9
        movdqu  128(%rax), %xmm10
        movdqu  144(%rax), %xmm11
        movdqu  160(%rax), %xmm12
        movdqu  176(%rax), %xmm13
        movdqu  192(%rax), %xmm14
        movdqu  208(%rax), %xmm15
        call    *%rcx
        movq    192(%rsp), %rax
        movq    %rbx, 0(%rax)
        movq    %rbp, 8(%rax)
        movq    %rsi, 16(%rax)
        movq    %rdi, 24(%rax)
        movq    %r12, 32(%rax)
        movq    %r13, 40(%rax)
        movq    %r14, 48(%rax)
        movq    %r15, 56(%rax)
        movdqu  %xmm6, 64(%rax)
        movdqu  %xmm7, 80(%rax)
        movdqu  %xmm8, 96(%rax)
        movdqu  %xmm9, 112(%rax)
        movdqu  %xmm10, 128(%rax)
        movdqu  %xmm11, 144(%rax)
        movdqu  %xmm12, 160(%rax)
        movdqu  %xmm13, 176(%rax)
        movdqu  %xmm14, 192(%rax)
        movdqu  %xmm15, 208(%rax)
        movq    %rsp, 232(%rax)
        pushfq
        popq    %rcx
        movq    %rcx, 240(%rax)
        RESTORE_CALLEE_SAVED
        ret
        .seh_endproc

        .globl  ClobberRegistersAndFault
        .def    ClobberRegistersAndFault; .scl 2; .type 32; .endef
        .seh_proc ClobberRegistersAndFault
ClobberRegistersAndFault:
        # Nothing saved and no stack used: the unwinder finds the return
        # address at rsp, which is all it needs to reach the guard.
        .seh_endprologue
        movabsq $0x0BADF00D0BADF00D, %rbx
        movq    %rbx, %rbp
        movq    %rbx, %rsi
        movq    %rbx, %rdi
        movq    %rbx, %r12
        movq    %rbx, %r13
        movq    %rbx, %r14
        movq    %rbx, %r15
        pcmpeqd %xmm6, %xmm6
        pcmpeqd %xmm7, %xmm7
        pcmpeqd %xmm8, %xmm8
        pcmpeqd %xmm9, %xmm9
        pcmpeqd %xmm10, %xmm10
        pcmpeqd %xmm11, %xmm11
        pcmpeqd %xmm12, %xmm12
        pcmpeqd %xmm13, %xmm13
        pcmpeqd %xmm14, %xmm14
        pcmpeqd %xmm15, %xmm15
        std
        movq    gFaultAt(%rip), %rax
        movl    (%rax), %eax
        cld
        ret
        .seh_endproc
