/*
 * arm_copy_to_user(to, from, n) (also __copy_to_user_std): copy n bytes to
 * user memory; returns the bytes not copied. The caller opens user access.
 * A range that does not lie wholly below the top of user space writes to
 * address 0 and so copies nothing.
 */
#include "uaccess-asm.inc"

    .macro  ldr1w, ptr, reg
    ldr     \reg, [\ptr], #4
    .endm
    .macro  ldr8w, ptr, r1, r2, r3, r4, r5, r6, r7, r8
    ldmia   \ptr!, {\r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8}
    .endm
    .macro  ldr1b, ptr, reg
    ldrb    \reg, [\ptr], #1
    .endm
    .macro  str1w, ptr, reg
    user_insn copy_abort, str \reg, [\ptr], #4
    .endm
    .macro  str8w, ptr, r1, r2, r3, r4, r5, r6, r7, r8
    user_insn copy_abort, stmia \ptr!, {\r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8}
    .endm
    .macro  str1b, ptr, reg
    user_insn copy_abort, strb \reg, [\ptr], #1
    .endm

    .text
ENTRY(arm_copy_to_user)
    .globl  __copy_to_user_std
__copy_to_user_std:
    uaccess_mask_range r0, r2, ip
    push    {r0, r2}
    push    {r4 - r10, lr}
#include "copy_template.inc"
copy_done:
    pop     {r4 - r10, lr}
    add     sp, sp, #8
    ret     lr

/* Bytes not stored: the length as passed less what the stores reached. */
copy_abort:
    ldr     r1, [sp, #32]
    ldr     r2, [sp, #36]
    sub     r1, r0, r1
    sub     r0, r2, r1
    pop     {r4 - r10, lr}
    add     sp, sp, #8
    ret     lr
ENDPROC(arm_copy_to_user)
