# void __cdecl RunGuarded(HeaderGuard* guard, void (__cdecl *check)(void))
#
# Guard layout (see header_guard.h): 0 Link, 4 Handler, 8 ResumeAt,
# 12 SavedStack, 16 SavedFrame.
        .text
        .globl  _RunGuarded
        .def    _RunGuarded; .scl 2; .type 32; .endef
_RunGuarded:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    8(%ebp), %ebx               # guard
        movl    %fs:0, %eax
        movl    %eax, 0(%ebx)               # Link = current chain head
        movl    $_HeaderFaultHandler, 4(%ebx)
        movl    $.Lresume, 8(%ebx)
        movl    %ebx, %fs:0                 # guard becomes the chain head
        movl    %esp, 12(%ebx)              # SavedStack
        movl    %ebp, 16(%ebx)              # SavedFrame
        call    *12(%ebp)                   # check()
.Lresume:
        # Reached after the check returns and after a fault alike; only esp
        # and ebp can be trusted here, so the guard is fetched again.
        movl    8(%ebp), %ebx
        movl    0(%ebx), %eax
        movl    %eax, %fs:0                 # unlink
        cld                                 # a fault may come with the direction flag set; callers expect it clear
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
