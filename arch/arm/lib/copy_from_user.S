/*
 * arm_copy_from_user(to, from, n): copy n bytes from user memory; returns
 * the bytes not copied. The caller opens user access. A range that does
 * not lie wholly below the top of user space reads from address 0 and so
 * copies nothing.
 */
#include "uaccess-asm.inc"

    .macro  ldr1w, ptr, reg
    user_insn copy_abort, ldr \reg, [\ptr], #4
    .endm
    .macro  ldr8w, ptr, r1, r2, r3, r4, r5, r6, r7, r8
    user_insn copy_abort, ldmia \ptr!, {\r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8}
    .endm
    .macro  ldr1b, ptr, reg
    user_insn copy_abort, ldrb \reg, [\ptr], #1
    .endm
    .macro  str1w, ptr, reg
    str     \reg, [\ptr], #4
    .endm
    .macro  str8w, ptr, r1, r2, r3, r4, r5, r6, r7, r8
    stmia   \ptr!, {\r1, \r2, \r3, \r4, \r5, \r6, \r7, \r8}
    .endm
    .macro  str1b, ptr, reg
    strb    \reg, [\ptr], #1
    .endm

    .text
ENTRY(arm_copy_from_user)
    uaccess_mask_range r1, r2, ip
    push    {r0, r2}
    push    {r4 - r10, lr}
#include "copy_template.inc"
copy_done:
    pop     {r4 - r10, lr}
    add     sp, sp, #8
    ret     lr

/* Bytes not copied: the length as passed less what the stores reached. */
copy_abort:
    ldr     r1, [sp, #32]                   @ destination as passed
    ldr     r2, [sp, #36]                   @ length as passed
    sub     r1, r0, r1
    sub     r0, r2, r1
    pop     {r4 - r10, lr}
    add     sp, sp, #8
    ret     lr
ENDPROC(arm_copy_from_user)
