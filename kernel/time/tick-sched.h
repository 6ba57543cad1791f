#pragma once
// Per-CPU state of the emulated tick and of idle tick stopping.
#include <norix/hrtimer.h>
#include <norix/ktime.h>
#include <norix/seqlock.h>
#include <norix/atomic.h>

enum tick_nohz_mode {
    NOHZ_MODE_INACTIVE = 0,
    NOHZ_MODE_LOWRES,
    NOHZ_MODE_HIGHRES,
};

struct tick_sched {
    unsigned int inidle : 1;
    unsigned int tick_stopped : 1;
    unsigned int idle_active : 1;
    unsigned int do_timer_last : 1;
    unsigned int stalled_jiffies;
    unsigned long last_tick_jiffies;
    struct hrtimer sched_timer;
    ktime_t last_tick;
    ktime_t next_tick;
    unsigned long idle_jiffies;
    ktime_t idle_waketime;
    unsigned int got_idle_tick;
    seqcount_t idle_sleeptime_seq;
    ktime_t idle_entrytime;
    enum tick_nohz_mode nohz_mode;
    unsigned long last_jiffies;
    u64 timer_expires_base;
    u64 timer_expires;
    u64 next_timer;
    ktime_t idle_expires;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    atomic_t tick_dep_mask;
    unsigned long check_clocks;
};

extern ktime_t last_jiffies_update;
extern int sched_skew_tick;

// What the idle tick asks of the scheduler, RCU and memory statistics.
struct task_struct;
bool rcu_needs_cpu(void);
unsigned int nr_iowait_cpu(int cpu);
void account_idle_ticks(unsigned long ticks);
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
void quiet_vmstat(void);
void nohz_balance_enter_idle(int cpu);
