/*
 * Boot entry of the kernel image.
 *
 * The boot loader enters at the first byte with the MMU and D-cache off,
 * r0 = 0, r1 = machine number, r2 = physical address of the device tree (or
 * of a tag list). Until the MMU is on this code runs at its physical address,
 * so it only uses PC-relative addressing.
 *
 * Register use up to the MMU switch:
 *   r1  machine number (kept)        r2  boot pointer (kept, vetted)
 *   r4  first-level table (physical) r8  PHYS_OFFSET, then TTBR1 value
 *   r9  MIDR                         r10 processor table row (physical)
 *   r13 virtual address to continue at once the MMU is on
 */
#include <asm/assembler.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <asm/pgtable-hwdef.h>
#include <asm/procinfo.h>
#include <asm/thread_info.h>

#define KERNEL_RAM_VADDR (PAGE_OFFSET + TEXT_OFFSET)
#define PG_DIR_SIZE 0x4000

#define FDT_MAGIC_LE 0xedfe0dd0  /* 0xd00dfeed read as a little-endian word */
#define ATAG_CORE 0x54410001
#define ATAG_CORE_SIZE 5
#define ATAG_CORE_SIZE_EMPTY 2

    .globl  swapper_pg_dir
    .equ    swapper_pg_dir, KERNEL_RAM_VADDR - PG_DIR_SIZE

    .section ".head.text", "ax"
    .arm
ENTRY(stext)
    bl      __hyp_stub_install
    safe_svcmode_maskall r9

    mrc     p15, 0, r9, c0, c0, 0           @ MIDR
    bl      __lookup_processor_type
    movs    r10, r5
    beq     __error_p                       @ no table row: nothing we can report

    adr     r3, 2f
    ldmia   r3, {r4, r8}
    sub     r4, r3, r4                      @ physical - virtual
    add     r8, r8, r4                      @ PHYS_OFFSET

    bl      __vet_atags
    bl      __fixup_smp
    bl      __fixup_pv_table
    bl      __create_page_tables

    ldr     r13, =__mmap_switched           @ virtual target of the MMU switch
    adr     lr, 1f                          @ the set-up routine returns here
    mov     r8, r4                          @ kernel table for TTBR1
    ldr     r12, [r10, #PROCINFO_INITFUNC]
    add     r12, r12, r10
    ret     r12
1:  b       __enable_mmu
ENDPROC(stext)
    .ltorg
2:  .long   .
    .long   PAGE_OFFSET

/*
 * Build the first-level table at PHYS_OFFSET + 0x4000: the identity map of
 * the MMU-switch code, the kernel image at PAGE_OFFSET and, when there is a
 * boot pointer, the 2 MiB around it at FDT_FIXED_BASE.
 * Returns r4 = the table's physical address. Clobbers r0, r3, r5-r7.
 */
__create_page_tables:
    add     r4, r8, #(TEXT_OFFSET - PG_DIR_SIZE)
    mov     r0, r4
    mov     r3, #0
    add     r6, r0, #PG_DIR_SIZE
1:  str     r3, [r0], #4
    str     r3, [r0], #4
    str     r3, [r0], #4
    str     r3, [r0], #4
    teq     r0, r6
    bne     1b

    ldr     r7, [r10, #PROCINFO_MM_MMUFLAGS]

    adr_pi  r5, __turn_mmu_on
    adr_pi  r6, __turn_mmu_on_end
    mov     r5, r5, lsr #SECTION_SHIFT
    mov     r6, r6, lsr #SECTION_SHIFT
1:  orr     r3, r7, r5, lsl #SECTION_SHIFT
    str     r3, [r4, r5, lsl #2]
    cmp     r5, r6
    addlo   r5, r5, #1
    blo     1b

    add     r0, r4, #(PAGE_OFFSET >> (SECTION_SHIFT - 2))
    ldr     r6, =(_end - 1)
    orr     r3, r8, r7
    add     r6, r4, r6, lsr #(SECTION_SHIFT - 2)
1:  str     r3, [r0], #4
    add     r3, r3, #SECTION_SIZE
    cmp     r0, r6
    bls     1b
    sub     r3, r3, r7                      @ end of the last kernel section
    adr_pi  r0, kernel_sec_start
    str     r8, [r0]
    adr_pi  r0, kernel_sec_end
    str     r3, [r0]

    movs    r0, r2
    beq     2f
    mov     r3, r2, lsr #SECTION_SHIFT
    orr     r3, r7, r3, lsl #SECTION_SHIFT
    movw    r0, #(FDT_FIXED_BASE >> (SECTION_SHIFT - 2)) & 0xffff
    add     r0, r4, r0
    str     r3, [r0], #4                    @ the blob may cross into
    add     r3, r3, #SECTION_SIZE           @ the next section
    str     r3, [r0]
2:  ret     lr
ENDPROC(__create_page_tables)
    .ltorg

/*
 * Keep r2 only if it points at a device tree or at a tag list that starts
 * with a core tag; anything else is dropped.
 */
__vet_atags:
    tst     r2, #0x3
    bne     1f
    cmp     r2, #0
    beq     1f
    ldr     r5, [r2, #0]
    ldr     r6, =FDT_MAGIC_LE
    cmp     r5, r6
    beq     2f
    cmp     r5, #ATAG_CORE_SIZE
    cmpne   r5, #ATAG_CORE_SIZE_EMPTY
    bne     1f
    ldr     r5, [r2, #4]
    ldr     r6, =ATAG_CORE
    cmp     r5, r6
    bne     1f
2:  ret     lr
1:  mov     r2, #0
    ret     lr
ENDPROC(__vet_atags)
    .ltorg

/*
 * Decide whether this is a multiprocessor; if not, store every uniprocessor
 * replacement over its SMP instruction. Clobbers r0, r3-r6.
 */
__fixup_smp:
    and     r3, r9, #0x000f0000             @ architecture field
    teq     r3, #0x000f0000                 @ CPUID scheme?
    bne     __fixup_smp_on_up
    bic     r3, r9, #0x00ff0000
    bic     r3, r3, #0x0000000f             @ MIDR & 0xff00fff0
    ldr     r4, =0x4100b020                 @ ARM11MPCore: always SMP
    teq     r3, r4
    reteq   lr
    mrc     p15, 0, r0, c0, c0, 5           @ MPIDR
    and     r0, r0, #0xc0000000
    teq     r0, #0x80000000                 @ MP extensions, not a UP system
    bne     __fixup_smp_on_up
    ldr     r4, =0x4100c090                 @ Cortex-A9: ask the SCU
    teq     r3, r4
    retne   lr
    mrc     p15, 4, r0, c15, c0, 0          @ configuration base address
    teq     r0, #0
    beq     __fixup_smp_on_up
    ldr     r0, [r0, #4]                    @ SCU configuration
    tst     r0, #0x3                        @ more than one CPU?
    retne   lr
__fixup_smp_on_up:
    adr_pi  r4, __smpalt_begin
    adr_pi  r5, __smpalt_end
    b       __do_fixup_smp_on_up
ENDPROC(__fixup_smp)
    .ltorg

/*
 * Record the physical-to-virtual offset and patch every conversion listed
 * in the pv table. Stops if the offset is not a multiple of 2 MiB: the
 * patched instructions only carry bits 31-20 of it.
 */
__fixup_pv_table:
    adr     r0, 1f
    ldr     r3, [r0]
    subs    r3, r0, r3                      @ PHYS_OFFSET - PAGE_OFFSET
    mvncc   ip, #0                          @ high word: all ones on a borrow
    movcs   ip, #0
    adr_pi  r6, __pv_phys_pfn_offset
    mov     r0, r8, lsr #PAGE_SHIFT
    str     r0, [r6]
    adr_pi  r7, __pv_offset
    str     r3, [r7, #0]
    str     ip, [r7, #4]
    movs    r0, r3, lsl #11                 @ low 21 bits must be zero
    bne     __error
    adr_pi  r4, __pv_table_begin
    adr_pi  r5, __pv_table_end
    b       __fixup_a_pv_table
ENDPROC(__fixup_pv_table)
1:  .long   .

__error_p:
__error:
1:  wfe
    b       1b

    .align  2
__lookup_processor_type_data:
    .long   .
    .long   __proc_info_begin
    .long   __proc_info_end

/*
 * Find the processor table row for the MIDR in r9: r5 = the row, at the
 * address the code runs at, or 0. Clobbers r3, r4, r6.
 */
__lookup_processor_type:
    adr     r3, __lookup_processor_type_data
    ldmia   r3, {r4 - r6}
    sub     r3, r3, r4
    add     r5, r5, r3
    add     r6, r6, r3
1:  cmp     r5, r6
    bhs     2f
    ldmia   r5, {r3, r4}                    @ value, mask
    and     r4, r4, r9
    teq     r3, r4
    reteq   lr
    add     r5, r5, #PROCINFO_SIZE
    b       1b
2:  mov     r5, #0
    ret     lr
ENDPROC(__lookup_processor_type)

/*
 * Turn the MMU on: r0 = SCTLR value from the set-up routine, r4 = table for
 * TTBR0, r13 = virtual address to continue at.
 */
__enable_mmu:
    bic     r0, r0, #(1 << 1)               @ no alignment checking yet
    mov     r5, #DACR_KERNEL
    mcr     p15, 0, r5, c3, c0, 0
    mcr     p15, 0, r4, c2, c0, 0           @ TTBR0
    b       __turn_mmu_on
ENDPROC(__enable_mmu)

/*
 * Secondary CPUs and resume enter here with the MMU off, after the boot
 * CPU has filled in secondary_data.
 */
ENTRY(secondary_startup)
    .globl  secondary_startup_arm
secondary_startup_arm:
    bl      __hyp_stub_install_secondary
    safe_svcmode_maskall r9
    mrc     p15, 0, r9, c0, c0, 0
    bl      __lookup_processor_type
    movs    r10, r5
    beq     __error_p
    adr_pi  r7, secondary_data
    ldrd    r4, r5, [r7]                    @ pgdir: identity-map table
    ldr     r8, [r7, #8]                    @ swapper_pg_dir
    ldr     r13, =__secondary_switched
    adr     lr, 1f
    ldr     r12, [r10, #PROCINFO_INITFUNC]
    add     r12, r12, r10
    ret     r12
1:  b       __enable_mmu
ENDPROC(secondary_startup)
    .ltorg

/* The code that runs while translation is switched on: identity mapped. */
    .pushsection ".idmap.text", "ax"
    .align  5
ENTRY(__turn_mmu_on)
    mov     r0, r0
    isb
    mcr     p15, 0, r0, c1, c0, 0           @ SCTLR
    mrc     p15, 0, r3, c0, c0, 0           @ MIDR: completes the write
    isb
    mov     r3, r3
    mov     r3, r13
    ret     r3
    .globl  __turn_mmu_on_end
__turn_mmu_on_end:
ENDPROC(__turn_mmu_on)
    .popsection

    .text
/*
 * First code at virtual addresses: clear the BSS, take the boot task's
 * stack, publish what the boot code found, and start the kernel.
 */
__mmap_switched:
    mov     r7, r1
    mov     r8, r2
    mov     r10, r0
    ldr     r4, =__bss_start
    ldr     r5, =__bss_stop
    mov     r3, #0
1:  cmp     r4, r5
    strlo   r3, [r4], #4
    blo     1b
    ldr     sp, =init_thread_union + THREAD_START_SP
    ldr     r3, =init_task
    mcr     p15, 0, r3, c13, c0, 3          @ TPIDRURO: the current task
    ldr     r3, =processor_id
    str     r9, [r3]
    ldr     r3, =__machine_arch_type
    str     r7, [r3]
    ldr     r3, =__atags_pointer
    str     r8, [r3]
    ldr     r3, =cr_alignment
    str     r10, [r3]
    mov     fp, #0
    mov     lr, #0
    b       start_kernel
ENDPROC(__mmap_switched)
    .ltorg

__secondary_switched:
    mrc     p15, 0, r0, c2, c0, 1           @ from now on TTBR0 also
    mcr     p15, 0, r0, c2, c0, 0           @ walks the kernel table
    isb
    ldr     r7, =secondary_data
    ldr     sp, [r7, #12]
    ldr     r0, [r7, #16]
    mov     fp, #0
    b       secondary_start_kernel
ENDPROC(__secondary_switched)
    .ltorg

/*
 * Uniprocessor alternatives for a table [r4, r5): each entry is the offset
 * of the target from the entry, then the replacement. Clobbers r0, r4, r6.
 */
__do_fixup_smp_on_up:
    cmp     r4, r5
    reths   lr
    ldmia   r4, {r0, r6}
    str     r6, [r4, r0]
    add     r4, r4, #8
    b       __do_fixup_smp_on_up
ENDPROC(__do_fixup_smp_on_up)

/* fixup_smp(start, size): the same for a loaded module's table. */
ENTRY(fixup_smp)
    stmfd   sp!, {r4 - r6, lr}
    mov     r4, r0
    add     r5, r0, r1
    bl      __do_fixup_smp_on_up
    ldmfd   sp!, {r4 - r6, pc}
ENDPROC(fixup_smp)

/*
 * Patch the conversions listed in [r4, r5) with the offset in r3. The
 * rotation field tells which part an instruction carries: bit 11 clear
 * means offset bits 31-24 in the immediate, set means bits 23-20 in
 * immediate bits 7-4. Clobbers r3, r4, r6, r7, ip.
 */
__fixup_a_pv_table:
    mov     r6, r3, lsr #24
    mov     r3, r3, lsr #20
    and     r3, r3, #0xf
    mov     r3, r3, lsl #4
    b       3f
2:  ldr     r7, [r4]
    add     r7, r7, r4                      @ the instruction
    ldr     ip, [r7]
    bic     ip, ip, #0xff
    tst     ip, #0x800
    orrne   ip, ip, r3
    orreq   ip, ip, r6
    str     ip, [r7]
    add     r4, r4, #4
3:  cmp     r4, r5
    blo     2b
    ret     lr
ENDPROC(__fixup_a_pv_table)

/* fixup_pv_table(start, size): the same for a loaded module's table. */
ENTRY(fixup_pv_table)
    stmfd   sp!, {r4 - r7, lr}
    mov     r4, r0
    add     r5, r0, r1
    ldr     r3, =__pv_offset
    ldr     r3, [r3]
    bl      __fixup_a_pv_table
    ldmfd   sp!, {r4 - r7, pc}
ENDPROC(fixup_pv_table)
    .ltorg

/* lookup_processor_type(midr): the table row for midr, or null. */
ENTRY(lookup_processor_type)
    stmfd   sp!, {r4 - r6, r9, lr}
    mov     r9, r0
    bl      __lookup_processor_type
    mov     r0, r5
    ldmfd   sp!, {r4 - r6, r9, pc}
ENDPROC(lookup_processor_type)

/* Where no SMP bring-up is built in, a started secondary CPU parks. */
    .weak   secondary_start_kernel
secondary_start_kernel:
1:  wfi
    b       1b

/*
 * Written before the MMU is on, so they must not live in the BSS, which is
 * cleared afterwards.
 */
    .data
    .align  3
    .globl  __pv_offset
__pv_offset:
    .quad   0
    .globl  __pv_phys_pfn_offset
__pv_phys_pfn_offset:
    .long   0
    .globl  kernel_sec_start
kernel_sec_start:
    .long   0
    .globl  kernel_sec_end
kernel_sec_end:
    .long   0

/* Nonzero when running the SMP forms of the code. */
    .globl  smp_on_up
smp_on_up:
    ALT_SMP(.long 1)
    ALT_UP(.long 0)
