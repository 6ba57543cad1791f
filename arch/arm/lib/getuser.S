/*
 * Single-value reads from user memory. Special calling convention: r0 the
 * user address, r1 the highest valid user address; the value comes back in
 * r2 (r2 low and r3 high for 8 bytes) and r0 holds 0 or -EFAULT. Only ip,
 * lr and the flags are used besides. The caller opens user access.
 */
#include "uaccess-asm.inc"

/* Bad when address + size - 1 carries out or exceeds the limit in r1. */
    .macro  check_range, size
    adds    ip, r0, #(\size - 1)
    sbcscc  ip, ip, r1
    bcs     __get_user_bad
    movcs   r0, #0
    csdb
    .endm

    .text
ENTRY(__get_user_1)
    check_range 1
    user_insn __get_user_bad, ldrb r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__get_user_1)

ENTRY(__get_user_2)
    check_range 2
    user_insn __get_user_bad, ldrh r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__get_user_2)

ENTRY(__get_user_4)
    check_range 4
    user_insn __get_user_bad, ldr r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__get_user_4)

ENTRY(__get_user_8)
    adds    ip, r0, #7
    sbcscc  ip, ip, r1
    bcs     __get_user_bad8
    movcs   r0, #0
    csdb
    user_insn __get_user_bad8, ldr r2, [r0]
    user_insn __get_user_bad8, ldr r3, [r0, #4]
    mov     r0, #0
    ret     lr
ENDPROC(__get_user_8)

ENTRY(__get_user_bad8)
    mov     r3, #0
ENTRY(__get_user_bad)
    mov     r2, #0
    mvn     r0, #13                         @ -EFAULT
    ret     lr
ENDPROC(__get_user_bad)
ENDPROC(__get_user_bad8)
