# void __cdecl RunGuarded(GuardRecord* record, void (__cdecl *body)(void*), void* context)
#
# Record layout (see header_guard.h): 0 Link, 4 Handler, 8 ResumeAt,
# 12 SavedStack, 16 SavedFrame. Handler is the caller's to set.
        .text
        .globl  _RunGuarded
        .def    _RunGuarded; .scl 2; .type 32; .endef
_RunGuarded:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    8(%ebp), %ebx               # record
        movl    %fs:0, %eax
        movl    %eax, 0(%ebx)               # Link = current chain head
        movl    $.Lresume, 8(%ebx)
        movl    %ebx, %fs:0                 # the record becomes the chain head
        pushl   16(%ebp)                    # body's argument
        movl    %esp, 12(%ebx)              # SavedStack: esp after body returns, on both paths
        movl    %ebp, 16(%ebx)              # SavedFrame
        call    *12(%ebp)                   # body(context)
.Lresume:
        # Reached after the body returns and after a fault alike; only esp
        # and ebp can be trusted here, so the record is fetched again.
        addl    $4, %esp
        movl    8(%ebp), %ebx
        movl    0(%ebx), %eax
        movl    %eax, %fs:0                 # unlink
        cld                                 # a fault may come with the direction flag set; callers expect it clear
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
