#pragma once
// The running task: TPIDRURO holds it while the CPU is in the kernel (the
// return to user loads the user's TLS value there instead).
#include <norix/compiler.h>

struct task_struct;

static __always_inline struct task_struct *get_current(void)
{
    struct task_struct *cur;
    __asm__("mrc p15, 0, %0, c13, c0, 3" : "=r"(cur));
    return cur;
}

static __always_inline void set_current(struct task_struct *tsk)
{
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 3" : : "r"(tsk) : "memory");
}

#define current get_current()
