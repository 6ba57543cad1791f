/*
 * ARMv7 cache maintenance. All addresses are virtual; line sizes are read
 * from CTR each time (D-cache: 4 << CTR[19:16], I-cache: 4 << CTR[3:0]).
 */
#include <asm/assembler.h>

    .macro  dcache_line_size, reg, tmp
    mrc     p15, 0, \tmp, c0, c0, 1         @ CTR
    lsr     \tmp, \tmp, #16
    and     \tmp, \tmp, #0xf
    mov     \reg, #4
    mov     \reg, \reg, lsl \tmp
    .endm

    .macro  icache_line_size, reg, tmp
    mrc     p15, 0, \tmp, c0, c0, 1         @ CTR
    and     \tmp, \tmp, #0xf
    mov     \reg, #4
    mov     \reg, \reg, lsl \tmp
    .endm

    .text
ENTRY(v7_flush_icache_all)
    mov     r0, #0
    ALT_SMP(mcr p15, 0, r0, c7, c1, 0)      @ ICIALLUIS
    ALT_UP(mcr p15, 0, r0, c7, c5, 0)       @ ICIALLU
    ret     lr
ENDPROC(v7_flush_icache_all)

/*
 * Clean and invalidate by set/way every data or unified cache level below
 * the limit in r0 (a CLIDR level count). Clobbers r0-r7, r9-r11.
 */
v7_flush_dcache_levels:
    dmb
    mrc     p15, 1, r1, c0, c0, 1           @ CLIDR
    mov     r3, r0, lsl #1                  @ limit * 2
    mov     r10, #0                         @ level * 2
1:  cmp     r10, r3
    bhs     5f
    add     r2, r10, r10, lsr #1            @ level * 3
    mov     r0, r1, lsr r2
    and     r0, r0, #7                      @ cache type of this level
    cmp     r0, #2
    blt     4f                              @ none or instruction only
    mrs     r9, cpsr
    cpsid   i                               @ CSSELR and CCSIDR must pair up
    mcr     p15, 2, r10, c0, c0, 0          @ CSSELR
    isb
    mrc     p15, 1, r0, c0, c0, 0           @ CCSIDR
    msr     cpsr_c, r9
    and     r2, r0, #7
    add     r2, r2, #4                      @ line shift
    movw    r4, #0x3ff
    ands    r4, r4, r0, lsr #3              @ highest way
    clz     r5, r4                          @ way shift
    movw    r7, #0x7fff
    and     r7, r7, r0, lsr #13             @ highest set
2:  mov     r9, r7
3:  orr     r11, r10, r4, lsl r5
    orr     r11, r11, r9, lsl r2
    mcr     p15, 0, r11, c7, c14, 2         @ DCCISW
    subs    r9, r9, #1
    bge     3b
    subs    r4, r4, #1
    bge     2b
    dsb
4:  add     r10, r10, #2
    b       1b
5:  mov     r10, #0
    mcr     p15, 2, r10, c0, c0, 0          @ CSSELR = 0
    dsb     st
    isb
    ret     lr
ENDPROC(v7_flush_dcache_levels)

ENTRY(v7_flush_dcache_all)
    mrc     p15, 1, r0, c0, c0, 1           @ CLIDR
    ubfx    r0, r0, #24, #3                 @ level of coherency
    b       v7_flush_dcache_levels
ENDPROC(v7_flush_dcache_all)

ENTRY(v7_flush_dcache_louis)
    mrc     p15, 1, r0, c0, c0, 1           @ CLIDR
    ALT_SMP(ubfx r0, r0, #21, #3)           @ LoUIS
    ALT_UP(ubfx r0, r0, #27, #3)            @ LoUU
    cmp     r0, #0
    bne     v7_flush_dcache_levels
    /* Cortex-A9 r0 reports LoUIS 0 yet needs level 1 flushed (643719). */
    mrc     p15, 0, r1, c0, c0, 0           @ MIDR
    movw    r2, #0xfc09
    movt    r2, #0x0410
    teq     r2, r1, lsr #4
    moveq   r0, #1
    beq     v7_flush_dcache_levels
    ret     lr
ENDPROC(v7_flush_dcache_louis)

/* A D-cache operation by set/way, then the whole I-cache. */
    .macro  flush_kern_cache, dcache_op
    push    {r4-r7, r9-r11, lr}
    bl      \dcache_op
    mov     r0, #0
    ALT_SMP(mcr p15, 0, r0, c7, c1, 0)      @ ICIALLUIS
    ALT_UP(mcr p15, 0, r0, c7, c5, 0)
    pop     {r4-r7, r9-r11, lr}
    ret     lr
    .endm

ENTRY(v7_flush_kern_cache_all)
    flush_kern_cache v7_flush_dcache_all
ENDPROC(v7_flush_kern_cache_all)

ENTRY(v7_flush_kern_cache_louis)
    flush_kern_cache v7_flush_dcache_louis
ENDPROC(v7_flush_kern_cache_louis)

/* Physically tagged, non-aliasing caches: user operations have no work. */
ENTRY(v7_flush_user_cache_all)
ENTRY(v7_flush_user_cache_range)
    ret     lr
ENDPROC(v7_flush_user_cache_range)
ENDPROC(v7_flush_user_cache_all)

/*
 * v7_coherent_user_range(start, end): make [start, end) coherent for
 * instruction fetch. A fault on a user line returns -EFAULT.
 */
ENTRY(v7_coherent_kern_range)
ENTRY(v7_coherent_user_range)
    dsb
    dcache_line_size r2, r3
    sub     r3, r2, #1
    bic     r12, r0, r3
1:  mcr     p15, 0, r12, c7, c11, 1         @ DCCMVAU
    add     r12, r12, r2
    cmp     r12, r1
    blo     1b
    dsb     ishst
    icache_line_size r2, r3
    sub     r3, r2, #1
    bic     r12, r0, r3
2:  mcr     p15, 0, r12, c7, c5, 1          @ ICIMVAU
    add     r12, r12, r2
    cmp     r12, r1
    blo     2b
    mov     r0, #0
    mcr     p15, 0, r0, c7, c1, 6           @ BPIALLIS
    dsb     ishst
    isb
    ret     lr
9:  dsb
    mvn     r0, #13                         @ -EFAULT
    ret     lr
    .pushsection __ex_table, "a"
    .align  3
    .long   1b, 9b
    .long   2b, 9b
    .popsection
ENDPROC(v7_coherent_user_range)
ENDPROC(v7_coherent_kern_range)

/* v7_flush_kern_dcache_area(addr, size): clean and invalidate to PoC. */
ENTRY(v7_flush_kern_dcache_area)
    dcache_line_size r2, r3
    add     r1, r0, r1
    sub     r3, r2, #1
    bic     r0, r0, r3
1:  mcr     p15, 0, r0, c7, c14, 1          @ DCCIMVAC
    add     r0, r0, r2
    cmp     r0, r1
    blo     1b
    dsb     st
    ret     lr
ENDPROC(v7_flush_kern_dcache_area)

/*
 * v7_dma_inv_range(start, end): discard what a device wrote behind the
 * cache. Partial lines at either end may hold other data: clean them first.
 */
ENTRY(v7_dma_inv_range)
    dcache_line_size r2, r3
    sub     r3, r2, #1
    tst     r0, r3
    bic     r0, r0, r3
    mcrne   p15, 0, r0, c7, c14, 1          @ DCCIMVAC: partial first line
    addne   r0, r0, r2
    tst     r1, r3
    bic     r1, r1, r3
    mcrne   p15, 0, r1, c7, c14, 1          @ DCCIMVAC: partial last line
1:  cmp     r0, r1
    mcrlo   p15, 0, r0, c7, c6, 1           @ DCIMVAC
    addlo   r0, r0, r2
    blo     1b
    dsb     st
    ret     lr
ENDPROC(v7_dma_inv_range)

ENTRY(v7_dma_clean_range)
    dcache_line_size r2, r3
    sub     r3, r2, #1
    bic     r0, r0, r3
1:  mcr     p15, 0, r0, c7, c10, 1          @ DCCMVAC
    add     r0, r0, r2
    cmp     r0, r1
    blo     1b
    dsb     st
    ret     lr
ENDPROC(v7_dma_clean_range)

ENTRY(v7_dma_flush_range)
    dcache_line_size r2, r3
    sub     r3, r2, #1
    bic     r0, r0, r3
1:  mcr     p15, 0, r0, c7, c14, 1          @ DCCIMVAC
    add     r0, r0, r2
    cmp     r0, r1
    blo     1b
    dsb     st
    ret     lr
ENDPROC(v7_dma_flush_range)

/* v7_dma_map_area(start, size, dir) */
ENTRY(v7_dma_map_area)
    add     r1, r1, r0
    teq     r2, #2                          @ DMA_FROM_DEVICE
    beq     v7_dma_inv_range
    b       v7_dma_clean_range
ENDPROC(v7_dma_map_area)

/* v7_dma_unmap_area(start, size, dir) */
ENTRY(v7_dma_unmap_area)
    add     r1, r1, r0
    teq     r2, #1                          @ DMA_TO_DEVICE
    bne     v7_dma_inv_range
    ret     lr
ENDPROC(v7_dma_unmap_area)

    .macro  define_cache_functions, name
    .section ".rodata"
    .align  2
    .globl  \name\()_cache_fns
    .type   \name\()_cache_fns, #object
\name\()_cache_fns:
    .long   v7_flush_icache_all
    .long   v7_flush_kern_cache_all
    .long   v7_flush_kern_cache_louis
    .long   v7_flush_user_cache_all
    .long   v7_flush_user_cache_range
    .long   v7_coherent_kern_range
    .long   v7_coherent_user_range
    .long   v7_flush_kern_dcache_area
    .long   v7_dma_map_area
    .long   v7_dma_unmap_area
    .long   v7_dma_flush_range
    .size   \name\()_cache_fns, . - \name\()_cache_fns
    .endm

    define_cache_functions v7
    define_cache_functions b15
