/*
 * SMC Calling Convention trampolines:
 *   __arm_smccc_smc/hvc(a0, a1, a2, a3, a4, a5, a6, a7, res, quirk)
 * a0-a3 arrive in r0-r3, a4-a7, res and quirk on the stack.
 */
#include <asm/assembler.h>

#define ARM_SMCCC_QUIRK_QCOM_A6 1

    .macro  smccc_call, instr
    mov     r12, sp
    push    {r4 - r7}
    ldm     r12, {r4 - r7}                  @ a4-a7
    \instr  #0
    ldr     r12, [sp, #(4 * 4 + 16)]        @ res
    cmp     r12, #0
    stmne   r12, {r0 - r3}
    ldr     r12, [sp, #(4 * 4 + 20)]        @ quirk
    cmp     r12, #0
    beq     1f
    ldr     r4, [r12, #0]                   @ quirk id
    cmp     r4, #ARM_SMCCC_QUIRK_QCOM_A6
    streq   r6, [r12, #4]                   @ state: the firmware's r6
1:  pop     {r4 - r7}
    bx      lr
    .endm

ENTRY(__arm_smccc_smc)
    smccc_call smc
ENDPROC(__arm_smccc_smc)

ENTRY(__arm_smccc_hvc)
    smccc_call hvc
ENDPROC(__arm_smccc_hvc)
