/*
 * Minimal hypervisor stub. A CPU entered in HYP mode leaves these vectors
 * behind when it drops to SVC; they serve only the soft-restart call and
 * otherwise refuse.
 */
#include <asm/assembler.h>

#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_STUB_ERR 0x0badca11

    .data
    .align  2
/* Mode the boot CPU entered in; bit 31 set once a CPU entered differently. */
    .globl  __boot_cpu_mode
__boot_cpu_mode:
    .long   0

    .text
/*
 * Boot CPU: record the entry mode, then install the stub as a secondary
 * would. Called with the MMU off; clobbers r4-r7 only.
 */
ENTRY(__hyp_stub_install)
    adr_pi  r4, __boot_cpu_mode
    mrs     r5, cpsr
    and     r5, r5, #PSR_MODE_MASK
    str     r5, [r4]
ENTRY(__hyp_stub_install_secondary)
    mrs     r4, cpsr
    and     r4, r4, #PSR_MODE_MASK
    adr_pi  r5, __boot_cpu_mode
    ldr     r6, [r5]
    cmp     r6, r4
    orrne   r6, r6, #0x80000000             @ inconsistent entry modes
    strne   r6, [r5]
    retne   lr
    cmp     r4, #HYP_MODE
    retne   lr

    adr_pi  r7, __hyp_stub_vectors
    mcr     p15, 4, r7, c12, c0, 0          @ HVBAR
    mov     r7, #0
    mcr     p15, 4, r7, c1, c1, 0           @ HCR: no traps
    mcr     p15, 4, r7, c1, c1, 2           @ HCPTR
    mcr     p15, 4, r7, c1, c1, 3           @ HSTR
    mcr     p15, 4, r7, c1, c0, 0           @ HSCTLR
    mrc     p15, 4, r7, c1, c1, 1           @ HDCR: keep HPMN only
    and     r7, r7, #0x1f
    mcr     p15, 4, r7, c1, c1, 1
    mrc     p15, 0, r7, c1, c0, 0           @ SCTLR
    orr     r7, r7, #(1 << 5)               @ CP15 barriers on
    bic     r7, r7, #0x180                  @ bits 7-8
    bic     r7, r7, #0x180000               @ bits 19-20
    mcr     p15, 0, r7, c1, c0, 0
    mrc     p15, 0, r7, c0, c0, 0
    mcr     p15, 4, r7, c0, c0, 0           @ VPIDR := MIDR
    mrc     p15, 0, r7, c0, c0, 5
    mcr     p15, 4, r7, c0, c0, 5           @ VMPIDR := MPIDR
    mrc     p15, 0, r7, c0, c1, 1           @ ID_PFR1
    ubfx    r7, r7, #16, #4
    teq     r7, #0                          @ generic timer?
    beq     1f
    mrc     p15, 4, r7, c14, c1, 0          @ CNTHCTL: PL1 may use the
    orr     r7, r7, #3                      @ physical counter and timer
    mcr     p15, 4, r7, c14, c1, 0
    mov     r7, #0
    mcrr    p15, 4, r7, r7, c14             @ CNTVOFF
    mrc     p15, 0, r7, c14, c3, 1          @ CNTV_CTL: virtual timer off
    bic     r7, r7, #1
    mcr     p15, 0, r7, c14, c3, 1
1:  ret     lr
ENDPROC(__hyp_stub_install_secondary)
ENDPROC(__hyp_stub_install)

__hyp_stub_do_trap:
    teq     r0, #HVC_SOFT_RESTART
    bne     1f
    bx      r1                              @ still in HYP mode
1:  ldr     r0, =HVC_STUB_ERR               @ vectors stay as they are
    eret
ENDPROC(__hyp_stub_do_trap)
    .ltorg

/* __hyp_set_vectors(vectors): refused by the stub. */
ENTRY(__hyp_set_vectors)
    mov     r1, r0
    mov     r0, #HVC_SET_VECTORS
    hvc     #0
    ret     lr
ENDPROC(__hyp_set_vectors)

/* __hyp_soft_restart(addr): continue at addr in HYP mode. */
ENTRY(__hyp_soft_restart)
    mov     r1, r0
    mov     r0, #HVC_SOFT_RESTART
    hvc     #0
    ret     lr
ENDPROC(__hyp_soft_restart)

    .align  5
    .globl  __hyp_stub_vectors
__hyp_stub_vectors:
__hyp_stub_reset:   b   .
__hyp_stub_und:     b   .
__hyp_stub_svc:     b   .
__hyp_stub_pabort:  b   .
__hyp_stub_dabort:  b   .
__hyp_stub_trap:    b   __hyp_stub_do_trap
__hyp_stub_irq:     b   .
__hyp_stub_fiq:     b   .
ENDPROC(__hyp_stub_vectors)
