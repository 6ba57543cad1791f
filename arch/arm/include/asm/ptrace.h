#pragma once
// The register frame every exception entry saves on the kernel stack, in
// the order the entry code stores it; signal frames, ptrace and oops dumps
// read the same layout.
#ifndef __ASSEMBLY__
#include <asm/irqflags.h>
#ifndef PSR_I_BIT // the host layer's irqflags.h has no CPSR
#define PSR_I_BIT 0x00000080u
#define PSR_F_BIT 0x00000040u
#endif

// Processor modes and status bits (CPSR/SPSR).
#define USR_MODE 0x00000010u
#define FIQ_MODE 0x00000011u
#define IRQ_MODE 0x00000012u
#define SVC_MODE 0x00000013u
#define MON_MODE 0x00000016u
#define ABT_MODE 0x00000017u
#define HYP_MODE 0x0000001au
#define UND_MODE 0x0000001bu
#define SYSTEM_MODE 0x0000001fu
#define MODE_MASK 0x0000001fu
#define PSR_T_BIT 0x00000020u
#define PSR_E_BIT 0x00000200u
#define PSR_J_BIT 0x01000000u
#define PSR_Q_BIT 0x08000000u
#define PSR_V_BIT 0x10000000u
#define PSR_C_BIT 0x20000000u
#define PSR_Z_BIT 0x40000000u
#define PSR_N_BIT 0x80000000u

struct pt_regs {
    unsigned long uregs[18];
};

#define ARM_cpsr uregs[16]
#define ARM_pc uregs[15]
#define ARM_lr uregs[14]
#define ARM_sp uregs[13]
#define ARM_ip uregs[12]
#define ARM_fp uregs[11]
#define ARM_r10 uregs[10]
#define ARM_r9 uregs[9]
#define ARM_r8 uregs[8]
#define ARM_r7 uregs[7]
#define ARM_r6 uregs[6]
#define ARM_r5 uregs[5]
#define ARM_r4 uregs[4]
#define ARM_r3 uregs[3]
#define ARM_r2 uregs[2]
#define ARM_r1 uregs[1]
#define ARM_r0 uregs[0]
#define ARM_ORIG_r0 uregs[17]

static inline unsigned long processor_mode(const struct pt_regs *regs) { return regs->ARM_cpsr & MODE_MASK; }
static inline bool user_mode(const struct pt_regs *regs) { return (regs->ARM_cpsr & 0xf) == 0; }
static inline bool thumb_mode(const struct pt_regs *regs) { return regs->ARM_cpsr & PSR_T_BIT; }
static inline bool interrupts_enabled(const struct pt_regs *regs) { return !(regs->ARM_cpsr & PSR_I_BIT); }
static inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ARM_pc; }
static inline unsigned long user_stack_pointer(const struct pt_regs *regs) { return regs->ARM_sp; }
static inline unsigned long frame_pointer(const struct pt_regs *regs) { return regs->ARM_fp; }
// Whether a frame may be returned to (user mode, IRQs on); an invalid
// CPSR is forced to user mode with the flags and state bits kept.
bool valid_user_regs(struct pt_regs *regs);
#define PSR_A_BIT 0x00000100u
#endif

// Frame geometry for the entry code.
#define S_R0 0
#define S_R1 4
#define S_R2 8
#define S_FP 44
#define S_IP 48
#define S_SP 52
#define S_LR 56
#define S_PC 60
#define S_PSR 64
#define S_OLD_R0 68
#define PT_REGS_SIZE 72
#define SVC_DACR 72
#define SVC_REGS_SIZE 76

#ifndef __ASSEMBLY__
// A frame built on entry from kernel mode also keeps the interrupted DACR.
struct svc_pt_regs {
    struct pt_regs regs;
    unsigned int dacr;
};
// The pt_regs is the first member.
#define to_svc_pt_regs(r) ((struct svc_pt_regs *)(r))
#ifndef __NORIX_HOST__
static_assert(sizeof(struct pt_regs) == PT_REGS_SIZE);
static_assert(sizeof(struct svc_pt_regs) == SVC_REGS_SIZE);
#endif
#define task_pt_regs(p) ((struct pt_regs *)((unsigned long)(p)->stack + THREAD_START_SP) - 1)
#endif
