#pragma once
// Kernel threads: created stopped, woken by their creator, and stopped
// with kthread_stop_put, which also drops the creator's task reference.
#include <norix/types.h>
#include <norix/compiler.h>

struct task_struct;

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...) __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
bool kthread_should_stop(void);
// True if the current task is a kernel thread asked to stop or to park.
bool kthread_should_stop_or_park(void);
int kthread_stop_put(struct task_struct *k);

// A real-time FIFO policy at the default priority.
void sched_set_fifo(struct task_struct *p);
struct cpumask;
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
