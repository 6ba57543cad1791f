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
