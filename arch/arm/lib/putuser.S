/*
 * Single-value writes to user memory. Special calling convention: r0 the
 * user address, r1 the highest valid user address, the value in r2 (r2 low
 * and r3 high for 8 bytes); r0 comes back 0 or -EFAULT. Only ip, lr and
 * the flags are used besides. The caller opens user access.
 */
#include "uaccess-asm.inc"

    .macro  check_range, size
    adds    ip, r0, #(\size - 1)
    sbcscc  ip, ip, r1
    bcs     __put_user_bad
    movcs   r0, #0
    csdb
    .endm

    .text
ENTRY(__put_user_1)
    check_range 1
    user_insn __put_user_bad, strb r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__put_user_1)

ENTRY(__put_user_2)
    check_range 2
    user_insn __put_user_bad, strh r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__put_user_2)

ENTRY(__put_user_4)
    check_range 4
    user_insn __put_user_bad, str r2, [r0]
    mov     r0, #0
    ret     lr
ENDPROC(__put_user_4)

ENTRY(__put_user_8)
    check_range 8
    user_insn __put_user_bad, str r2, [r0]
    user_insn __put_user_bad, str r3, [r0, #4]
    mov     r0, #0
    ret     lr
ENDPROC(__put_user_8)

ENTRY(__put_user_bad)
    mvn     r0, #13                         @ -EFAULT
    ret     lr
ENDPROC(__put_user_bad)
