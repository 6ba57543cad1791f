#pragma once
// The real-time class's neighbours: moving tasks between CPUs (push and
// pull), the CPU priority map and the run-time limit.
#include "sched.h"

extern int sysctl_sched_rr_timeslice;
DECLARE_PER_CPU(struct cpumask, local_cpu_mask);
void init_sched_rt_class(void);

// Push and pull between CPUs.
void push_rt_tasks(struct rq *rq);
void pull_rt_task(struct rq *this_rq);
int find_lowest_rq(struct task_struct *task);
struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq);
void task_woken_rt(struct rq *rq, struct task_struct *p);
void rq_online_rt(struct rq *rq);
void rq_offline_rt(struct rq *rq);
void update_rt_migration(struct rt_rq *rt_rq);
// The CPU priority map: each CPU's most urgent real-time priority, and a
// CPU where a task would run at once.
void cpupri_set(int cpu, int prio);
int cpupri_find(struct rq *rq, struct task_struct *p, struct cpumask *lowest_mask);
// The run-time limit's period timer.
void start_rt_bandwidth(struct rt_rq *rt_rq);
// The POSIX CPU timers enforce the real-time CPU-time limit from the
// task's run time `runtime` on.
void posix_cputimers_rt_watchdog(struct task_struct *p, u64 runtime);
// The frequency governor's hook.
void cpufreq_update_util(struct rq *rq, unsigned int flags);

int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent);
void free_rt_sched_group(struct task_group *tg);
void unregister_rt_sched_group(struct task_group *tg);
