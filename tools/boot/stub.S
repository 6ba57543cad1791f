/*
 * Boot-loader stub, given to QEMU as its firmware. The run tool places the
 * kernel image, the device tree and the initial RAM file system in RAM and
 * fills in the parameter block below; the stub copies the image to its
 * load address and enters it as a boot loader would: r0, r1 and r2 from the
 * block (normally 0, 0xffffffff for "no machine number" and the device
 * tree), MMU and caches off, IRQ and FIQ masked, in SVC mode or, when the
 * block asks for it and the board starts the CPUs in HYP mode, in HYP mode.
 * Only word accesses: with the MMU off all memory is device memory.
 */
    .text
    .arm
    .arch_extension virt
    .globl _start
_start:
    b       boot

    .org    0x40
    .globl  params
params:
image_src:  .word 0         @ where the run tool loaded the image
image_size: .word 0         @ its size in bytes
dtb_addr:   .word 0         @ r2 at entry: normally the device tree
entry:      .word 0x40008000 @ where the image is copied and entered
magic:      .word 0x4e4f5258 @ lets the run tool check it patches the right place
entry_r0:   .word 0
entry_r1:   .word 0xffffffff
flags:      .word 0         @ bit 0: enter in HYP mode when started in it

#define MODE_MASK   0x1f
#define MODE_HYP    0x1a
#define SVC_MASKED  0xd3    @ SVC mode, IRQ and FIQ masked
#define FLAG_HYP    1

boot:
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    teq     r0, #MODE_HYP
    bne     to_svc
    ldr     r3, flags
    tst     r3, #FLAG_HYP
    beq     hyp_to_svc
    cpsid   if                      @ stay in HYP, interrupts masked
    b       in_mode
hyp_to_svc:
    mov     r0, #SVC_MASKED         @ a mode change out of HYP needs ERET
    msr     spsr_cxsf, r0
    adr     r0, in_mode
    msr     elr_hyp, r0
    eret
to_svc:
    msr     cpsr_c, #SVC_MASKED
in_mode:
    mrc     p15, 0, r0, c0, c0, 5   @ MPIDR: only CPU 0 boots; others wait
    ands    r0, r0, #0xff
    bne     park

    ldr     r4, image_src
    ldr     r5, image_size
    ldr     r6, entry
    add     r5, r5, #3
    bic     r5, r5, #3
copy:
    ldr     r7, [r4], #4
    str     r7, [r6], #4
    subs    r5, r5, #4
    bgt     copy

    ldr     r0, entry_r0
    ldr     r1, entry_r1
    ldr     r2, dtb_addr
    ldr     pc, entry

park:
    wfi
    b       park
