#pragma once
// The boot task and the kernel-stack helpers.
#include <norix/sched.h>

// The lowest word of every kernel stack; an overwritten value shows the
// stack ran over its end.
#define STACK_END_MAGIC 0x57ac6e9du

union thread_union {
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};

extern struct task_struct init_task;
extern union thread_union init_thread_union;

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
    return (unsigned long *)tsk->stack;
}

void set_task_stack_end_magic(struct task_struct *tsk);

static inline bool task_stack_end_corrupted(const struct task_struct *tsk)
{
    return *end_of_stack(tsk) != STACK_END_MAGIC;
}

// What a new task is created with (the fields the architecture reads).
struct kernel_clone_args {
    u64 flags;                   // CLONE_* bits
    unsigned long stack;         // new user stack pointer, 0 to keep the parent's
    unsigned long tls;           // TLS value with CLONE_SETTLS
    int (*fn)(void *);           // kernel thread body, null for a user thread
    void *fn_arg;
};
#define CLONE_SETTLS 0x00080000

struct pt_regs;
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
void flush_thread(void);
void exit_thread(struct task_struct *tsk);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs);
void __show_regs_alloc_free(struct pt_regs *regs);
