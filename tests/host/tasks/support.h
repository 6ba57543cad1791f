#pragma once
// Tasks on host threads: a woken new task runs its start function on a
// thread of its own with `current` set to it; its death ends that thread
// after the scheduler's last drops. Knobs make the neighbours of task
// creation fail, and timers are fired by hand.
#include <norix/sched/task.h>
#include <norix/timer.h>

struct HostKnobs {
    int fail_copy_creds = 0; // error to return, 0 for none
    int fail_copy_namespaces = 0;
    int fail_copy_thread = 0;
    bool fail_stacks = false;
    bool nproc_over_limit = false; // the user's process count is at its limit
    bool privileged = true;        // the caller has every capability
};
// Processes counted against their user's limit, less those released.
long host_nproc_count();
extern HostKnobs knobs;

// Kernel stacks allocated and not yet freed; and allocations ever made.
long host_live_stacks();
long host_stack_allocs();
// Tasks that went through do_task_dead so far.
long host_dead_tasks();
// Wait until `n` tasks have died in all.
void host_wait_dead(long n);
// The kernel-stack statistic, in kB.
long host_kernel_stack_kb();

// Pending timers armed through add_timer; fire runs one's function.
bool host_timer_armed(struct timer_list *t);
void host_fire_timer(struct timer_list *t);

// Starts PID 1 (a thread that ends at once) and kthreadd (PID 2), once
// per test binary.
void host_start_init();
void host_start_kthreadd();
