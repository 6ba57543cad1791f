#pragma once
// Host build: each test thread has its own preemption count.
extern thread_local int host_preempt_count;
static inline volatile int *preempt_count_ptr(void) { return &host_preempt_count; }
