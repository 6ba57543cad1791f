/*
 * ARMv7 processor set-up and the processor table.
 *
 * The set-up routines run with the MMU off, from the boot and secondary
 * entry code: in r4 = TTBR0 table, r8 = TTBR1 table (both physical),
 * r9 = MIDR, r10 = the table row; they keep r1, r2, r9, r10 and r13 and
 * return the SCTLR value to enable in r0.
 */
#include <asm/assembler.h>
#include <asm/mmu.h>
#include <asm/pgtable-hwdef.h>
#include <asm/procinfo.h>

#define HWCAP_V7 0x8097         /* swp half thumb fastmult edsp tls */
#define HWCAP_KRAIT 0x78097     /* plus the VFPv3/v4 and NEON bits */
#define MMU_FLAGS_RAM 0x11c0e   /* section, C, B, shareable, AP kernel rw */
#define MMU_FLAGS_IO 0xc02

/*
 * Invalidate the level-1 data cache by set/way without cleaning: only
 * valid before the caches are on. Clobbers r0, r3, r5-r7, ip.
 */
ENTRY(v7_invalidate_l1)
    mov     r0, #0
    mcr     p15, 2, r0, c0, c0, 0           @ CSSELR: level 1 data
    isb
    mrc     p15, 1, r0, c0, c0, 0           @ CCSIDR
    movw    r3, #0x3ff
    and     r3, r3, r0, lsr #3              @ highest way
    clz     r5, r3                          @ way position
    movw    r6, #0x7fff
    and     r6, r6, r0, lsr #13             @ highest set
    and     r7, r0, #7
    add     r7, r7, #4                      @ log2 of the line size
1:  mov     ip, r6
2:  mov     r0, r3, lsl r5
    orr     r0, r0, ip, lsl r7
    mcr     p15, 0, r0, c7, c6, 2           @ DCISW
    subs    ip, ip, #1
    bge     2b
    subs    r3, r3, #1
    bge     1b
    dsb     st
    isb
    ret     lr
ENDPROC(v7_invalidate_l1)

/* Cortex-R7/R8: SMP bit and cache/TLB maintenance broadcast. */
__v7_cr8mp_setup:
    mov     r11, lr
    bl      v7_invalidate_l1
    mov     r0, #((1 << 6) | (1 << 0))
    b       __v7_smp_actlr
ENDPROC(__v7_cr8mp_setup)

/* Cortex-A7 and relatives: coherency needs the SMP bit in ACTLR. */
__v7_ca7mp_setup:
    mov     r11, lr
    bl      v7_invalidate_l1
    mov     r0, #(1 << 6)
__v7_smp_actlr:
    mrc     p15, 0, r3, c1, c0, 1           @ ACTLR
    tst     r3, #(1 << 6)                   @ may be read-only once set
    orreq   r3, r3, r0
    mcreq   p15, 0, r3, c1, c0, 1
    b       __v7_setup_cont
ENDPROC(__v7_ca7mp_setup)

__v7_setup:
    mov     r11, lr
    bl      v7_invalidate_l1
__v7_setup_cont:
    /* No per-core errata workaround applies in this configuration. */
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0           @ ICIALLU
    mcr     p15, 0, r0, c8, c7, 0           @ TLBIALL
    mcr     p15, 0, r0, c2, c0, 2           @ TTBCR: TTBR0 covers everything
    orr     r4, r4, #TTB_FLAGS_SMP
    orr     r8, r8, #TTB_FLAGS_SMP
    mcr     p15, 0, r8, c2, c0, 1           @ TTBR1
    ldr     r3, =PRRR_VALUE
    mcr     p15, 0, r3, c10, c2, 0          @ PRRR
    ldr     r3, =NMRR_VALUE
    mcr     p15, 0, r3, c10, c2, 1          @ NMRR
    dsb
    adr     r3, v7_crval
    ldmia   r3, {r3, r6}
    mrc     p15, 0, r0, c1, c0, 0           @ SCTLR
    bic     r0, r0, r3
    orr     r0, r0, r6
    ret     r11
ENDPROC(__v7_setup)
    .ltorg

/*
 * SCTLR: clear A, SW (so SWP is undefined and can be emulated), the
 * obsolete and AFE bits; set M, C, Z, I, V (high vectors), TRE (TEX remap)
 * and the bits that read as one.
 */
    .align  2
v7_crval:
    .long   0x2120c702                      @ clear
    .long   0x10c0387d                      @ set

/*
 * cpu_v7_set_pte_ext(ptep, pte, ext): store the software entry and build the
 * hardware one 2048 bytes above it.
 */
ENTRY(cpu_v7_set_pte_ext)
    str     r1, [r0]
    bic     r3, r1, #0x000003f0
    bic     r3, r3, #0x00000003
    orr     r3, r3, r2
    orr     r3, r3, #(0x10 | 0x2)           @ AP[0], small page
    tst     r1, #(1 << 4)
    orrne   r3, r3, #0x40                   @ TEX[0]
    eor     r1, r1, #(1 << 6)               @ dirty -> clean
    tst     r1, #((1 << 7) | (1 << 6))      @ read-only or clean:
    orrne   r3, r3, #0x200                  @ AP[2]
    tst     r1, #(1 << 8)
    orrne   r3, r3, #0x20                   @ AP[1]: user
    tst     r1, #(1 << 9)
    orrne   r3, r3, #1                      @ XN
    tst     r1, #(1 << 1)                   @ young?
    tstne   r1, #(1 << 0)                   @ and valid?
    eorne   r1, r1, #(1 << 11)
    tstne   r1, #(1 << 11)                  @ and not PROT_NONE?
    moveq   r3, #0
    str     r3, [r0, #2048]!
    ALT_SMP(nop)
    ALT_UP(mcr p15, 0, r0, c7, c10, 1)      @ DCCMVAC: walk is not coherent
    ret     lr
ENDPROC(cpu_v7_set_pte_ext)

ENTRY(cpu_v7_proc_init)
    ret     lr
ENDPROC(cpu_v7_proc_init)

/* Caches and alignment checking off, before handing the CPU on. */
ENTRY(cpu_v7_proc_fin)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(1 << 12)              @ I
    bic     r0, r0, #((1 << 2) | (1 << 1))  @ C, A
    mcr     p15, 0, r0, c1, c0, 0
    ret     lr
ENDPROC(cpu_v7_proc_fin)

/*
 * cpu_v7_reset(loc, hyp): turn the MMU off and continue at loc, in HYP mode
 * when hyp is set. Runs from the identity map at its physical address.
 */
    .pushsection ".idmap.text", "ax"
    .align  5
ENTRY(cpu_v7_reset)
    mrc     p15, 0, r2, c1, c0, 0
    bic     r2, r2, #1                      @ M
    mcr     p15, 0, r2, c1, c0, 0
    isb
    teq     r1, #0
    bne     __hyp_soft_restart
    bx      r0
ENDPROC(cpu_v7_reset)
    .popsection

ENTRY(cpu_v7_do_idle)
    dsb
    wfi
    ret     lr
ENDPROC(cpu_v7_do_idle)

/*
 * cpu_v7_dcache_clean_area(addr, size): only a uniprocessor needs it, its
 * table walk does not look into the data cache.
 */
ENTRY(cpu_v7_dcache_clean_area)
    ALT_SMP(ret lr)
    ALT_UP(nop)
    mrc     p15, 0, r3, c0, c0, 1           @ CTR
    lsr     r3, r3, #16
    and     r3, r3, #0xf
    mov     r2, #4
    mov     r2, r2, lsl r3                  @ D-cache line size
1:  mcr     p15, 0, r0, c7, c10, 1          @ DCCMVAC
    add     r0, r0, r2
    subs    r1, r1, r2
    bhi     1b
    dsb     ishst
    ret     lr
ENDPROC(cpu_v7_dcache_clean_area)

/*
 * cpu_v7_switch_mm(pgd_phys, mm): the new ASID first, then the table, each
 * made visible with an ISB, so no walk ever pairs the new ASID with the old
 * user table (the caller pointed TTBR0 at the kernel table meanwhile).
 */
ENTRY(cpu_v7_switch_mm)
    ldr     r1, [r1, #MM_CONTEXT_ID]        @ low word of the context id
    orr     r0, r0, #TTB_FLAGS_SMP
    dsb                                     @ Cortex-A9 erratum 754322
    mcr     p15, 0, r1, c13, c0, 1          @ CONTEXTIDR
    isb
    mcr     p15, 0, r0, c2, c0, 0           @ TTBR0
    isb
    ret     lr
ENDPROC(cpu_v7_switch_mm)

/*
 * The processor operation tables. Slots whose routines belong to the abort,
 * branch-predictor hardening and suspend code stay null until those exist.
 */
    .weak   v7_early_abort
    .weak   v7_pabort
    .weak   cpu_v7_bugs_init
    .weak   cpu_v7_ca8_ibe
    .weak   cpu_v7_ca15_ibe
    .weak   cpu_v7_bpiall_switch_mm
    .weak   cpu_v7_iciallu_switch_mm
    .weak   cpu_v7_do_suspend
    .weak   cpu_v7_do_resume
    .weak   cpu_ca9mp_do_suspend
    .weak   cpu_ca9mp_do_resume
    .weak   v6_user_fns

    .macro  define_processor_functions, name, check_bugs, switch_mm, suspend_size=36, suspend=cpu_v7_do_suspend, resume=cpu_v7_do_resume
    .section ".rodata"
    .align  2
    .globl  \name\()_processor_functions
    .type   \name\()_processor_functions, #object
\name\()_processor_functions:
    .long   v7_early_abort
    .long   v7_pabort
    .long   cpu_v7_proc_init
    .long   \check_bugs
    .long   cpu_v7_proc_fin
    .long   cpu_v7_reset
    .long   cpu_v7_do_idle
    .long   cpu_v7_dcache_clean_area
    .long   \switch_mm
    .long   cpu_v7_set_pte_ext
    .long   \suspend_size
    .long   \suspend
    .long   \resume
    .size   \name\()_processor_functions, . - \name\()_processor_functions
    .endm

    define_processor_functions v7, cpu_v7_bugs_init, cpu_v7_switch_mm
    define_processor_functions v7_bpiall, cpu_v7_bugs_init, cpu_v7_bpiall_switch_mm
    define_processor_functions ca8, cpu_v7_ca8_ibe, cpu_v7_bpiall_switch_mm
    define_processor_functions ca9mp, cpu_v7_bugs_init, cpu_v7_bpiall_switch_mm, 44, cpu_ca9mp_do_suspend, cpu_ca9mp_do_resume
    define_processor_functions ca15, cpu_v7_ca15_ibe, cpu_v7_iciallu_switch_mm

    .section ".rodata"
cpu_arch_name:
    .asciz  "armv7"
cpu_elf_name:
    .asciz  "v7"
cpu_v7_name:
    .asciz  "ARMv7 Processor"

    .macro  v7_row, name, val, mask, setup, proc, cache=v7_cache_fns, hwcaps=HWCAP_V7
    .type   \name, #object
\name:
    .long   \val
    .long   \mask
    .long   MMU_FLAGS_RAM
    .long   MMU_FLAGS_IO
    .long   \setup - \name
    .long   cpu_arch_name
    .long   cpu_elf_name
    .long   \hwcaps
    .long   cpu_v7_name
    .long   \proc
    .long   v7wbi_tlb_fns
    .long   v6_user_fns
    .long   \cache
    .size   \name, . - \name
    .endm

    .section ".proc.info.init", "a"
    .align  2
    v7_row __v7_ca5mp_proc_info, 0x410fc050, 0xff0ffff0, __v7_cr8mp_setup, v7_processor_functions
    v7_row __v7_ca9mp_proc_info, 0x410fc090, 0xff0ffff0, __v7_cr8mp_setup, ca9mp_processor_functions
    v7_row __v7_ca8_proc_info, 0x410fc080, 0xff0ffff0, __v7_setup, ca8_processor_functions
    v7_row __v7_cr7mp_proc_info, 0x410fc170, 0xff0ffff0, __v7_cr8mp_setup, v7_processor_functions
    v7_row __v7_cr8mp_proc_info, 0x410fc180, 0xff0ffff0, __v7_cr8mp_setup, v7_processor_functions
    v7_row __v7_ca7mp_proc_info, 0x410fc070, 0xff0ffff0, __v7_ca7mp_setup, v7_processor_functions
    v7_row __v7_ca12mp_proc_info, 0x410fc0d0, 0xff0ffff0, __v7_ca7mp_setup, v7_bpiall_processor_functions
    v7_row __v7_ca15mp_proc_info, 0x410fc0f0, 0xff0ffff0, __v7_ca7mp_setup, ca15_processor_functions
    v7_row __v7_b15mp_proc_info, 0x420f00f0, 0xff0ffff0, __v7_ca7mp_setup, ca15_processor_functions, b15_cache_fns
    v7_row __v7_ca17mp_proc_info, 0x410fc0e0, 0xff0ffff0, __v7_ca7mp_setup, v7_bpiall_processor_functions
    v7_row __v7_ca73_proc_info, 0x410fd090, 0xff0ffff0, __v7_setup, v7_bpiall_processor_functions
    v7_row __v7_ca75_proc_info, 0x410fd0a0, 0xff0ffff0, __v7_setup, v7_bpiall_processor_functions
    v7_row __krait_proc_info, 0x510f0400, 0xff0ffc00, __v7_setup, v7_processor_functions, v7_cache_fns, HWCAP_KRAIT
    v7_row __v7_proc_info, 0x000f0000, 0x000f0000, __v7_setup, v7_processor_functions
