#pragma once
// Where the preemption count lives: in the running task's thread_info,
// reached through TPIDRURO.
#include <norix/compiler.h>
#include <asm/thread_info.h>

static __always_inline struct thread_info *current_thread_info(void)
{
    struct thread_info *ti;
    __asm__("mrc p15, 0, %0, c13, c0, 3" : "=r"(ti));
    return ti;
}

static __always_inline volatile int *preempt_count_ptr(void) { return &current_thread_info()->preempt_count; }

// Where preemption was last disabled from zero: the task's
// preempt_disable_ip, which follows its thread_info (include/norix/sched.h
// checks the place).
static __always_inline unsigned long *preempt_disable_ip_ptr(void)
{
    return (unsigned long *)(current_thread_info() + 1);
}

// A reschedule is pending for the running task.
static __always_inline bool preempt_need_resched(void)
{
    return current_thread_info()->flags & _TIF_NEED_RESCHED;
}
