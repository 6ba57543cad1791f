#pragma once
// A task's current system call as its saved frame holds it: the number,
// the six arguments (the first as it was at entry, before the result
// overwrote r0) and the result.
#include <norix/sched.h>
#include <asm/ptrace.h>

static inline int syscall_get_nr(struct task_struct *task, struct pt_regs *regs)
{
    return (int)task->thread_info.abi_syscall;
}

static inline void syscall_get_arguments(struct task_struct *task, struct pt_regs *regs, unsigned long *args)
{
    args[0] = regs->ARM_ORIG_r0;
    for (int i = 1; i < 6; i++)
        args[i] = regs->uregs[i];
}

static inline long syscall_get_return_value(struct task_struct *task, struct pt_regs *regs)
{
    return (long)regs->ARM_r0;
}
