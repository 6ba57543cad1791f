#pragma once
// The task structure, reduced to what start-up needs: the scheduler and the
// process code add their fields as they are built.
#include <norix/types.h>
#include <asm/thread_info.h>
#ifdef __NORIX_HOST__
#include <host/current.h>
#else
#include <asm/current.h>
#endif

#define TASK_COMM_LEN 16

// The lowest word of every kernel stack; an overwritten value shows the
// stack ran over its end.
#define STACK_END_MAGIC 0x57ac6e9du

struct task_struct {
    // Must stay first: the entry code treats the task pointer as a pointer
    // to its thread_info.
    struct thread_info thread_info;
    void *stack; // lowest address of the kernel stack (THREAD_SIZE bytes)
    char comm[TASK_COMM_LEN];
};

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
