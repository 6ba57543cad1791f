#pragma once
// Host build: each test thread has its own preemption count.
extern thread_local int host_preempt_count;
static inline volatile int *preempt_count_ptr(void) { return &host_preempt_count; }
// The running task's preempt_disable_ip (tests/host/layer/sched.cpp).
unsigned long *preempt_disable_ip_ptr(void);
// preempt_schedule decides for itself.
static inline bool preempt_need_resched(void) { return true; }
