#pragma once
// What the wheel and the hrtimers use of their neighbours, and the wheel's
// index computation for the host tests.
#include <norix/types.h>
#include <norix/ktime.h>
#include <norix/jiffies.h>
#include <norix/timekeeping.h>
#include <norix/tick.h>
#include <norix/smp.h>
#include <norix/irq_work.h>
#include <norix/preempt.h>
#include <norix/sched.h>

struct task_struct;

// Scheduler.
int get_nohz_timer_target(void);
void wake_up_nohz_cpu(int cpu);
void scheduler_tick(void);
void account_process_tick(struct task_struct *p, int user_tick);
// RCU and the POSIX CPU-time timers: their share of each tick.
void rcu_sched_clock_irq(int user);
void run_posix_cpu_timers(void);

// Bucket index of `expires` against the base clock `clk`, and the jiffy at
// which that bucket is processed.
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);

extern bool timers_nohz_active;
extern bool timers_migration_enabled;

// CPU hotplug, cross-CPU calls and timer file descriptors.
void cpus_read_lock(void);
void cpus_read_unlock(void);
void timerfd_clock_was_set(void);

// User-space copies of time values.
struct old_timespec32;
struct __kernel_timespec;
long sys_nanosleep_time32(const struct old_timespec32 *rqtp, struct old_timespec32 *rmtp);
