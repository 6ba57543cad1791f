/*
 * VFP register block transfers and the single-register accessors of the
 * emulator. The unit must be enabled (FPEXC.EN) around every call.
 */
#include <asm/assembler.h>

    .fpu    neon-vfpv4

#define FPEXC_EX    (1 << 31)
#define FPEXC_FP2V  (1 << 28)

/* Z set when the unit has 32 double registers (MVFR0 bits 3:0 == 2). */
    .macro  has_d32, tmp
    vmrs    \tmp, mvfr0
    and     \tmp, \tmp, #0xf
    cmp     \tmp, #2
    .endm

    .text
/*
 * u32 vfp_load_state(const union vfp_state *state): registers, then
 * FPINST / FPINST2 where the saved FPEXC marks them valid, then FPSCR.
 * Returns the saved FPEXC; FPEXC itself is left to the caller.
 */
ENTRY(vfp_load_state)
    vldmia  r0!, {d0 - d15}
    has_d32 r1
    vldmiaeq r0!, {d16 - d31}
    addne   r0, r0, #128
    ldmia   r0, {r0 - r3}                   @ fpexc, fpscr, fpinst, fpinst2
    tst     r0, #FPEXC_EX
    beq     1f
    vmsr    fpinst, r2
    tst     r0, #FPEXC_FP2V
    beq     1f
    vmsr    fpinst2, r3
1:  vmsr    fpscr, r1
    ret     lr
ENDPROC(vfp_load_state)

/*
 * void vfp_save_state(union vfp_state *state, u32 fpexc): the registers,
 * FPSCR and, where fpexc marks them valid, FPINST and FPINST2 (words not
 * valid are left as they were); the fpexc argument (not the hardware
 * register) is stored.
 */
ENTRY(vfp_save_state)
    vstmia  r0!, {d0 - d15}
    has_d32 r2
    vstmiaeq r0!, {d16 - d31}
    addne   r0, r0, #128
    vmrs    r2, fpscr
    tst     r1, #FPEXC_EX
    beq     1f
    vmrs    r3, fpinst
    tst     r1, #FPEXC_FP2V
    beq     2f
    vmrs    ip, fpinst2
    stmia   r0, {r1, r2, r3, ip}
    ret     lr
2:  stmia   r0, {r1, r2, r3}
    ret     lr
1:  stmia   r0, {r1, r2}                    @ FPINST and FPINST2 stay as they were
    ret     lr
ENDPROC(vfp_save_state)

/*
 * The accessors jump into tables of two-instruction entries, one per
 * register: VFP registers cannot be indexed at run time.
 */
    .align  3
ENTRY(vfp_get_float)                       @ r0 = register number
    add     pc, pc, r0, lsl #3
    nop
    .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    vmov    r0, s\n
    ret     lr
    .endr
ENDPROC(vfp_get_float)

ENTRY(vfp_put_float)                       @ r0 = value, r1 = register number
    add     pc, pc, r1, lsl #3
    nop
    .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    vmov    s\n, r0
    ret     lr
    .endr
ENDPROC(vfp_put_float)

/* Register number 32 reads as 0: the operand of compares with zero. */
ENTRY(vfp_get_double)                      @ r0 = register number
    add     pc, pc, r0, lsl #3
    nop
    .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    vmov    r0, r1, d\n
    ret     lr
    .endr
    mov     r0, #0
    mov     r1, #0
    ret     lr
ENDPROC(vfp_get_double)

ENTRY(vfp_put_double)                      @ r0, r1 = value, r2 = register number
    add     pc, pc, r2, lsl #3
    nop
    .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    vmov    d\n, r0, r1
    ret     lr
    .endr
ENDPROC(vfp_put_double)
