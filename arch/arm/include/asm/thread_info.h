#pragma once
// Low-level per-thread state the entry code reaches through the task
// pointer (the first member of every task_struct), and the kernel stack
// geometry.

// Kernel stacks are two pages, aligned to their size.
#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE 8192
#define THREAD_START_SP (THREAD_SIZE - 8)

#ifndef __ASSEMBLY__
#include <norix/types.h>

struct thread_info {
    unsigned long flags; // work and tracing bits
    int preempt_count;   // 0: preemptible
    u32 cpu;             // CPU the thread runs on
};

#define INIT_THREAD_INFO(tsk) { .flags = 0, .preempt_count = 0, .cpu = 0 }
#endif
