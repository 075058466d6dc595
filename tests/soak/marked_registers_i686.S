# Helper for the fault guard's test on i686; see guard_test.cpp.
#
# void __cdecl ClobberRegistersAndFault(void* unused)
#   Overwrites ebx, esi, edi and ebp, sets the direction flag and reads
#   through gFaultAt. It must fault inside a guard: returning with ebp
#   overwritten would break its caller.
        .text
        .globl  _ClobberRegistersAndFault
        .def    _ClobberRegistersAndFault; .scl 2; .type 32; .endef
_ClobberRegistersAndFault:
        movl    $0x0BADF00D, %ebx
        movl    %ebx, %esi
        movl    %ebx, %edi
        movl    %ebx, %ebp
        std
        movl    _gFaultAt, %eax
        movl    (%eax), %eax
        cld
        ret
