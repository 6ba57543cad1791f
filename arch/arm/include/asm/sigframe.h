#pragma once
// The signal frames built on the user stack for a handler, and read back by
// sigreturn: a user ABI that debuggers, unwinders and C libraries read.
#include <norix/types.h>
#include <norix/signal.h>
#include <asm/vfp.h>

struct sigcontext {
    u32 trap_no;
    u32 error_code;
    u32 oldmask;
    u32 arm_r0, arm_r1, arm_r2, arm_r3, arm_r4, arm_r5, arm_r6, arm_r7, arm_r8, arm_r9, arm_r10;
    u32 arm_fp, arm_ip, arm_sp, arm_lr, arm_pc, arm_cpsr;
    u32 fault_address;
};

// The auxiliary VFP record in uc_regspace.
#define VFP_MAGIC 0x56465001u
#define VFP_STORAGE_SIZE 288u

struct vfp_sigframe {
    u32 magic;
    u32 size;
    struct user_vfp ufp; // fpscr is followed by a pad word
    struct user_vfp_exc ufp_exc;
    u32 pad1;
} __attribute__((aligned(8)));

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    struct user_stack_t uc_stack;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
    u32 unused[30];
    u32 uc_regspace[128] __attribute__((aligned(8)));
};

struct sigframe {
    struct ucontext uc;
    u32 retcode[4];
};

struct rt_sigframe {
    u8 info[128]; // the user's siginfo
    struct sigframe sig;
};

// uc_flags of a non-RT frame: it tells the two kinds apart.
#define SIGFRAME_UC_FLAGS 0x5ac3c35au

static_assert(sizeof(struct sigcontext) == 84);
static_assert(sizeof(struct vfp_sigframe) == VFP_STORAGE_SIZE);
static_assert(__builtin_offsetof(struct vfp_sigframe, ufp_exc) == 272);
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 20);
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 104);
static_assert(__builtin_offsetof(struct ucontext, uc_regspace) == 232);
static_assert(sizeof(struct ucontext) == 744);
static_assert(sizeof(struct sigframe) == 760);
static_assert(sizeof(struct rt_sigframe) == 888);

struct pt_regs;
struct ksignal;
// Builds the handler's frame for the chosen signal and points the
// registers at the handler (the signal work on the way to user mode).
void handle_signal(struct ksignal *ksig, struct pt_regs *regs);
