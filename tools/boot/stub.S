/*
 * Boot-loader stub, given to QEMU as its firmware. The run tool places the
 * kernel image, the device tree and the initial RAM file system in RAM and
 * fills in the parameter block below; the stub copies the image to its
 * load address and enters it as a boot loader would: r0 = 0,
 * r1 = 0xffffffff (no machine number), r2 = the device tree, SVC mode,
 * MMU and caches off. Only word accesses: with the MMU off all memory is
 * device memory.
 */
    .text
    .arm
    .globl _start
_start:
    b       boot

    .org    0x40
    .globl  params
params:
image_src:  .word 0         @ where the run tool loaded the image
image_size: .word 0         @ its size in bytes
dtb_addr:   .word 0         @ where it loaded the device tree
entry:      .word 0x40008000
magic:      .word 0x4e4f5258 @ lets the run tool check it patches the right place

boot:
    msr     cpsr_c, #0xd3           @ SVC mode, IRQ and FIQ masked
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

    mov     r0, #0
    mvn     r1, #0
    ldr     r2, dtb_addr
    ldr     pc, entry

park:
    wfi
    b       park
