/*
 * 32-bit division helpers of the ARM EABI run-time.
 *
 * The kernel's own code divides with UDIV/SDIV, but the prebuilt libraries
 * call these. The first two instructions of __aeabi_uidiv and __aeabi_idiv
 * are overwritten at boot with the hardware divide and a return when the
 * processor has it, so both must stay at least two instructions long and
 * give the same results as the hardware: division by zero yields 0.
 */
#include <asm/assembler.h>

    .text
ENTRY(__aeabi_uidiv)
    cmp     r1, #0
    beq     9f
    mov     r2, r0                          @ remainder
    mov     r0, #0                          @ quotient
    clz     r3, r1
    clz     ip, r2
    subs    r3, r3, ip                      @ bits of quotient - 1
    blt     8f
    mov     r1, r1, lsl r3
1:  cmp     r2, r1
    subhs   r2, r2, r1
    adc     r0, r0, r0
    mov     r1, r1, lsr #1
    subs    r3, r3, #1
    bge     1b
8:  ret     lr
9:  mov     r0, #0
    ret     lr
ENDPROC(__aeabi_uidiv)

ENTRY(__aeabi_idiv)
    push    {r4, lr}
    eor     r4, r0, r1                      @ sign of the quotient
    cmp     r0, #0
    rsblt   r0, r0, #0
    cmp     r1, #0
    rsblt   r1, r1, #0
    bl      __aeabi_uidiv
    cmp     r4, #0
    rsblt   r0, r0, #0
    pop     {r4, pc}
ENDPROC(__aeabi_idiv)

/* {quotient, remainder} in r0, r1. */
ENTRY(__aeabi_uidivmod)
    push    {r0, r1, ip, lr}
    bl      __aeabi_uidiv
    pop     {r1, r2, ip, lr}
    mul     r3, r0, r2
    sub     r1, r1, r3
    ret     lr
ENDPROC(__aeabi_uidivmod)

ENTRY(__aeabi_idivmod)
    push    {r0, r1, ip, lr}
    bl      __aeabi_idiv
    pop     {r1, r2, ip, lr}
    mul     r3, r0, r2
    sub     r1, r1, r3
    ret     lr
ENDPROC(__aeabi_idivmod)

/*
 * 64-bit: numerator in r0:r1, denominator in r2:r3; quotient returned in
 * r0:r1 and remainder in r2:r3.
 */
ENTRY(__aeabi_uldivmod)
    push    {r11, lr}
    sub     sp, sp, #16
    add     ip, sp, #8
    str     ip, [sp]                        @ where the remainder goes
    bl      arm_udivmod64
    ldr     r2, [sp, #8]
    ldr     r3, [sp, #12]
    add     sp, sp, #16
    pop     {r11, pc}
ENDPROC(__aeabi_uldivmod)

ENTRY(__aeabi_ldivmod)
    push    {r11, lr}
    sub     sp, sp, #16
    add     ip, sp, #8
    str     ip, [sp]
    bl      arm_sdivmod64
    ldr     r2, [sp, #8]
    ldr     r3, [sp, #12]
    add     sp, sp, #16
    pop     {r11, pc}
ENDPROC(__aeabi_ldivmod)
