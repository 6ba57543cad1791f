#pragma once
// Controls the host tests have over the host layer.
#include <string>

// Play CPU `cpu` on the calling thread (per-CPU data, smp_processor_id).
void host_set_cpu(unsigned int cpu);

// Everything printk and the warning paths wrote since the last call
// (the log is kept only while capturing is on; it is on by default).
std::string host_take_log();
void host_log_to_stderr(bool on);
// Number of WARN reports since start (a test compares before and after).
unsigned long host_warn_count();

// Make the n-th allocation from now (0: the next one) fail, once.
// host_fail_allocs(-1) turns failure injection off.
void host_fail_alloc_after(long n);
// Make every allocation fail while `on`.
void host_fail_all_allocs(bool on);
// Allocations made through the kernel allocators that are still live.
long host_live_allocs();

// RCU: wait for a grace period and run every callback queued before it.
void host_rcu_flush();
// Callbacks queued and not yet run.
long host_rcu_pending();

// Kernel TLB flushes: how many so far, and the range of the last one.
unsigned long host_tlb_flushes();
void host_last_tlb_flush(unsigned long *start, unsigned long *end);

// Signals for the sleeping primitives: 0 none, 1 an ordinary signal
// pending, 2 SIGKILL pending.
struct task_struct;
void host_set_signal_pending(struct task_struct *p, int kind);
