/*
 * ARMv7 TLB maintenance, broadcast to the inner-shareable domain. The
 * by-address operations ignore the ASID (TLBIMVAAIS), which also sidesteps
 * Cortex-A9 erratum 720789.
 */
#include <asm/assembler.h>
#include <asm/page.h>

    .text
/* Invalidate every page of [r0, r1) on every CPU of the domain. */
    .macro  tlb_range_loop
    dsb     ish
    mov     r0, r0, lsr #PAGE_SHIFT
    mov     r1, r1, lsr #PAGE_SHIFT
    mov     r0, r0, lsl #PAGE_SHIFT
    mov     r1, r1, lsl #PAGE_SHIFT
1:  ALT_SMP(mcr p15, 0, r0, c8, c3, 3)      @ TLBIMVAAIS
    ALT_UP(mcr p15, 0, r0, c8, c7, 1)       @ TLBIMVA
    add     r0, r0, #PAGE_SIZE
    cmp     r0, r1
    blo     1b
    dsb     ish
    .endm

/* v7wbi_flush_user_tlb_range(start, end, vma) */
ENTRY(v7wbi_flush_user_tlb_range)
    tlb_range_loop
    ret     lr
ENDPROC(v7wbi_flush_user_tlb_range)

/* v7wbi_flush_kern_tlb_range(start, end): kernel text may have changed. */
ENTRY(v7wbi_flush_kern_tlb_range)
    tlb_range_loop
    isb
    ret     lr
ENDPROC(v7wbi_flush_kern_tlb_range)

    .section ".rodata"
    .align  2
    .globl  v7wbi_tlb_fns
    .type   v7wbi_tlb_fns, #object
v7wbi_tlb_fns:
    .long   v7wbi_flush_user_tlb_range
    .long   v7wbi_flush_kern_tlb_range
    .long   0x90f00000                      @ TLB flags (multiprocessor form)
    .size   v7wbi_tlb_fns, . - v7wbi_tlb_fns
