// The EC view's load configuration, naming the hybrid metadata the linker
// fills in, and the dispatch pointers the system sets when it loads the file.
        .section .rdata,"dr"
        .globl _load_config_used
        .p2align 3
_load_config_used:
        .word 0x140
        .fill 0xc4, 1, 0
        .xword __chpe_metadata
        .fill 0x140 - 0xd0, 1, 0

        .p2align 3
        .globl __chpe_metadata
__chpe_metadata:
        .word 2
        .rva __hybrid_code_map
        .word __hybrid_code_map_count
        .rva __x64_code_ranges_to_entry_points
        .rva __arm64x_redirection_metadata
        .rva __os_arm64x_dispatch_call_no_redirect
        .rva __os_arm64x_dispatch_ret
        .rva __os_arm64x_check_call
        .rva __os_arm64x_check_icall
        .rva __os_arm64x_check_icall_cfg
        .rva __arm64x_native_entrypoint
        .rva __hybrid_auxiliary_iat
        .word __x64_code_ranges_to_entry_points_count
        .word __arm64x_redirection_metadata_count
        .rva __os_arm64x_get_x64_information
        .rva __os_arm64x_set_x64_information
        .rva __arm64x_extra_rfe_table
        .word __arm64x_extra_rfe_table_size
        .rva __os_arm64x_dispatch_fptr
        .rva __hybrid_auxiliary_iat_copy
        .rva __hybrid_auxiliary_delayload_iat
        .rva __hybrid_auxiliary_delayload_iat_copy
        .word __hybrid_image_info_bitfield

        .section .data,"dw"
        .p2align 3
        .globl __os_arm64x_dispatch_call_no_redirect, __os_arm64x_dispatch_ret
        .globl __os_arm64x_check_call, __os_arm64x_check_icall, __os_arm64x_check_icall_cfg
        .globl __os_arm64x_get_x64_information, __os_arm64x_set_x64_information
        .globl __os_arm64x_dispatch_fptr, __os_arm64x_dispatch_icall
__os_arm64x_dispatch_call_no_redirect: .xword 0
__os_arm64x_dispatch_ret: .xword 0
__os_arm64x_check_call: .xword 0
__os_arm64x_check_icall: .xword 0
__os_arm64x_check_icall_cfg: .xword 0
__os_arm64x_get_x64_information: .xword 0
__os_arm64x_set_x64_information: .xword 0
__os_arm64x_dispatch_fptr: .xword 0
__os_arm64x_dispatch_icall: .xword 0
