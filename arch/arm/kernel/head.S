/*
 * Boot entry (bring-up version): SVC mode, first-level table with section
 * mappings for the kernel, MMU on, then __mmap_switched in virtual space.
 */
#define PAGE_OFFSET 0xc0000000
#define TEXT_OFFSET 0x8000
#define MMU_FLAGS   0x11c0e

    .section ".head.text", "ax"
    .arm
    .globl  stext
stext:
    msr     cpsr_c, #0xd3
    adr     r4, stext
    sub     r8, r4, #TEXT_OFFSET        @ r8 = PHYS_OFFSET
    mov     r10, r2                     @ boot pointer
    add     r4, r8, #0x4000             @ r4 = first-level table

    mov     r0, r4
    add     r6, r0, #0x4000
    mov     r3, #0
1:  str     r3, [r0], #4
    cmp     r0, r6
    bne     1b

    ldr     r7, =MMU_FLAGS
    adr     r0, __turn_mmu_on           @ identity map the switch-over code
    mov     r0, r0, lsr #20
    orr     r3, r7, r0, lsl #20
    str     r3, [r4, r0, lsl #2]

    ldr     r6, =(_end - 1)             @ kernel: PAGE_OFFSET.. -> PHYS_OFFSET..
    mov     r6, r6, lsr #20
    add     r6, r4, r6, lsl #2
    add     r0, r4, #(PAGE_OFFSET >> 18)
    orr     r3, r7, r8
2:  str     r3, [r0], #4
    add     r3, r3, #(1 << 20)
    cmp     r0, r6
    bls     2b

    ldr     r3, =0x09000c12             @ bring-up: UART section, device, identity
    str     r3, [r4, #(0x090 << 2)]

    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate I-cache
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate TLBs
    mcr     p15, 0, r0, c2, c0, 2       @ TTBCR = 0
    mcr     p15, 0, r4, c2, c0, 0       @ TTBR0
    mov     r0, #0x51
    mcr     p15, 0, r0, c3, c0, 0       @ DACR
    mrc     p15, 0, r0, c1, c0, 0
    ldr     r5, =0x1805                 @ M, C, I, Z
    orr     r0, r0, r5
    ldr     lr, =__mmap_switched
    b       __turn_mmu_on

    .ltorg
    .align  5
__turn_mmu_on:
    isb
    mcr     p15, 0, r0, c1, c0, 0
    isb
    mov     pc, lr
__turn_mmu_on_end:

    .text
__mmap_switched:
    ldr     r0, =__bss_start
    ldr     r1, =__bss_stop
    mov     r3, #0
1:  cmp     r0, r1
    strlo   r3, [r0], #4
    blo     1b
    ldr     sp, =init_thread_union + 8192 - 8
    ldr     r0, =__atags_pointer
    str     r10, [r0]
    mov     lr, #0
    b       start_kernel

    .data
    .globl  __atags_pointer
__atags_pointer: .word 0

    .section ".data..init_thread_union", "aw"
    .align  13
    .globl  init_thread_union
init_thread_union:
    .space  8192
