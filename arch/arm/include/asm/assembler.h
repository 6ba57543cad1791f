#pragma once
// Helpers for the assembly sources.
#ifdef __ASSEMBLY__

#define ENTRY(name) \
    .globl name;    \
    .type name, %function; \
    .align 2;       \
name:
#define ENDPROC(name) .size name, . - name

#define ret bx
#define reteq bxeq
#define retne bxne
#define reths bxhs

#define PSR_MODE_MASK 0x1f
#define SVC_MODE 0x13
#define HYP_MODE 0x1a
#define PSR_F_BIT 0x40
#define PSR_I_BIT 0x80
#define PSR_A_BIT 0x100

// SMP alternatives: ALT_SMP is the instruction built in; ALT_UP records the
// uniprocessor replacement, which the boot code stores over it when the
// system turns out to be uniprocessor.
#define ALT_SMP(instr...) \
9998:   instr
#define ALT_UP(instr...)                                 \
    .pushsection ".alt.smp.init", "a";                   \
    .align 2;                                            \
    .long 9998b - .;                                     \
9997:   instr;                                           \
    .if . - 9997b != 4;                                  \
    .error "ALT_UP() content must assemble to exactly 4 bytes"; \
    .endif;                                              \
    .popsection

// rd := the address of sym as seen from where the code runs: its physical
// address before the MMU is on, its virtual address after.
    .macro  adr_pi, rd, sym
    ldr     \rd, .Lpi_off\@
.Lpi_add\@:
    add     \rd, \rd, pc
    b       .Lpi_end\@
.Lpi_off\@:
    .long   \sym - (.Lpi_add\@ + 8)
.Lpi_end\@:
    .endm

// Enter SVC mode with IRQ and FIQ masked. From HYP mode this needs an
// exception return; every other mode can be left with a plain write.
    .macro  safe_svcmode_maskall, reg
    mrs     \reg, cpsr
    eor     \reg, \reg, #HYP_MODE
    tst     \reg, #PSR_MODE_MASK
    bic     \reg, \reg, #PSR_MODE_MASK
    orr     \reg, \reg, #(PSR_I_BIT | PSR_F_BIT | SVC_MODE)
    bne     .Lnot_hyp\@
    orr     \reg, \reg, #PSR_A_BIT
    adr     lr, .Lsvc_done\@
    msr     spsr_cxsf, \reg
    msr     elr_hyp, lr
    eret
.Lnot_hyp\@:
    msr     cpsr_c, \reg
.Lsvc_done\@:
    .endm

#endif
