#pragma once
// Low-level per-thread state the entry code reaches through the task
// pointer (the first member of every task_struct), and the kernel stack
// geometry. The entry code addresses the fields through the TI_* offsets
// below; static_asserts keep the two in step.

// Kernel stacks are two pages, aligned to twice their size, so that an SP
// that ran off the bottom of one has bit 13 set.
#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE 8192
#define THREAD_ALIGN (2 * THREAD_SIZE)
#define THREAD_START_SP (THREAD_SIZE - 8)
#define OVERFLOW_STACK_SIZE 4096

// Thread flag bits: bits 0-15 are work for the return path, 20-23 system-call work.
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_UPROBE 3
#define TIF_NOTIFY_SIGNAL 4
#define TIF_USING_IWMMXT 17
#define TIF_MEMDIE 18 // an OOM victim: may use the memory reserves
#define TIF_RESTORE_SIGMASK 19
#define TIF_SYSCALL_TRACE 20
#define TIF_SYSCALL_AUDIT 21
#define TIF_SYSCALL_TRACEPOINT 22
#define TIF_SECCOMP 23
#define _TIF_SIGPENDING (1 << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1 << TIF_NEED_RESCHED)
#define _TIF_NOTIFY_RESUME (1 << TIF_NOTIFY_RESUME)
#define _TIF_UPROBE (1 << TIF_UPROBE)
#define _TIF_NOTIFY_SIGNAL (1 << TIF_NOTIFY_SIGNAL)
#define _TIF_SYSCALL_TRACE (1 << TIF_SYSCALL_TRACE)
#define _TIF_SECCOMP (1 << TIF_SECCOMP)
#define _TIF_SYSCALL_TRACEPOINT (1 << TIF_SYSCALL_TRACEPOINT)
// The work loop keeps going while one of these is set.
#define _TIF_WORK_LOOP_MASK 0x1f
#define _TIF_WORK_MASK 0x0000ffff
#define _TIF_SYSCALL_WORK 0x00f00000

// Offsets used by the entry code.
#define TI_FLAGS 0
#define TI_PREEMPT 4
#define TI_CPU 8
#define TI_CPU_DOMAIN 12
#define TI_CPU_SAVE 16
#define TI_ABI_SYSCALL 64
#define TI_TP_VALUE 68

// Thread notifier events.
#define THREAD_NOTIFY_FLUSH 0
#define THREAD_NOTIFY_EXIT 1
#define THREAD_NOTIFY_SWITCH 2
#define THREAD_NOTIFY_COPY 3

#ifndef __ASSEMBLY__
#include <norix/types.h>

// Callee-saved registers of a switched-out thread, stored by __switch_to.
struct cpu_context_save {
    u32 r4, r5, r6, r7, r8, r9, sl, fp, sp, pc;
    u32 extra[2];
};

// Legacy floating-point coprocessor state: only ever cleared.
union fp_state {
    unsigned int words[35];
};

struct vfp_hard_struct {
    u64 fpregs[32];
    u32 fpexc;
    u32 fpscr;
    u32 fpinst;
    u32 fpinst2;
    u32 cpu;
};

union vfp_state {
    struct vfp_hard_struct hard;
};

struct thread_info {
    unsigned long flags;      // work and tracing bits
    int preempt_count;        // 0: preemptible
    u32 cpu;                  // CPU the thread runs on
    u32 cpu_domain;           // DACR the thread runs with in the kernel
    struct cpu_context_save cpu_context;
    u32 abi_syscall;          // number of the current system call
    unsigned long tp_value[2]; // [0] TLS (TPIDRURO in user mode), [1] TPIDRURW
    union fp_state fpstate __attribute__((aligned(8)));
    union vfp_state vfpstate;
    unsigned long thumbee_state;
};

#define INIT_THREAD_INFO(tsk) { .flags = 0, .preempt_count = 0, .cpu = 0, .cpu_domain = 0x51 }

#ifndef __NORIX_HOST__
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PREEMPT);
static_assert(__builtin_offsetof(struct thread_info, cpu) == TI_CPU);
static_assert(__builtin_offsetof(struct thread_info, cpu_domain) == TI_CPU_DOMAIN);
static_assert(__builtin_offsetof(struct thread_info, cpu_context) == TI_CPU_SAVE);
static_assert(__builtin_offsetof(struct thread_info, abi_syscall) == TI_ABI_SYSCALL);
static_assert(__builtin_offsetof(struct thread_info, tp_value) == TI_TP_VALUE);
#endif

// The per-CPU exception-mode stacks: a stub keeps the interrupted r0, the
// return address and the SPSR in words 0-2; word 3 is scratch for the
// stack-overflow check, and word 4 holds this CPU's overflow-stack top, so
// that the check reaches it through the mode stack alone.
struct stack {
    u32 irq[5];
    u32 abt[5];
    u32 und[5];
    u32 fiq[5];
};
#endif
