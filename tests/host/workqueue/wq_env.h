#pragma once
// What the workqueue engine needs of the rest of the kernel, on host
// threads: kernel threads that run once woken, a kthread worker, timers
// that fire when a test says so, and two CPUs.
#include <functional>

struct task_struct;

// Runs every armed timer whose expiry has come (all of them with `all`),
// with interrupts off as the timer softirq would.
void host_fire_timers(bool all);
// Armed timers right now.
int host_pending_timers();
// Waits until cond() holds, polling; false after about ten seconds.
bool host_wait_for(const std::function<bool()> &cond);
// Kernel threads created so far, and those still running.
int host_kthreads_created();
// Makes the next kthread creations fail with this error (0: stop).
void host_fail_kthreads(int err);
// Wait for the release worker to run everything queued on it.
void host_flush_release_worker();
// Brings the two CPUs up in the masks (once).
void host_wq_cpus();
