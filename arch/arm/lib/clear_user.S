/*
 * arm_clear_user(addr, n) (also __clear_user_std): zero n bytes of user
 * memory; returns 0, or n after any fault. It does no range check of its
 * own: only clear_user, which checks the range, calls it. The count is
 * unsigned; once it runs below zero only its low three bits are used.
 */
#include "uaccess-asm.inc"

    .text
ENTRY(arm_clear_user)
    .globl  __clear_user_std
__clear_user_std:
    push    {r1, lr}
    mov     r2, #0
    mov     r3, #0
    cmp     r1, #4
    blo     2f
    ands    ip, r0, #3
    beq     1f
    rsb     ip, ip, #4                      @ 1 to 3 bytes to alignment
    sub     r1, r1, ip
0:  user_insn 9f, strb r2, [r0], #1
    subs    ip, ip, #1
    bne     0b
1:  subs    r1, r1, #8
    blo     3f
0:  user_insn 9f, stmia r0!, {r2, r3}
    subs    r1, r1, #8
    bhs     0b
3:  tst     r1, #4
    beq     2f
    user_insn 9f, str r2, [r0], #4
2:  tst     r1, #2
    beq     4f
    user_insn 9f, strb r2, [r0], #1
    user_insn 9f, strb r2, [r0], #1
4:  tst     r1, #1
    beq     5f
    user_insn 9f, strb r2, [r0]
5:  mov     r0, #0
    pop     {r1, pc}

9:  pop     {r0, pc}                        @ the whole length as passed
ENDPROC(arm_clear_user)
