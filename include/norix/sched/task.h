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
