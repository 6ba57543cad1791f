// Placeholders for what the scheduling policy, affinity and accounting code
// calls in areas still being built. Each is weak: the real definition
// replaces it when it lands.
#include <norix/sched.h>
#include <norix/compiler.h>
#include <norix/cpumask.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/sched/attr.h>
#include "../sched/services.h"
#include "../sched/fair.h"
#include "../sched/rt.h"

// proc (credentials): every task shares init's user IDs.
__weak bool check_same_owner(struct task_struct *p) { return true; }

// cgroups (cpusets): no cpusets; every possible CPU is in the root set.
__weak void cpuset_lock(void) {}
__weak void cpuset_unlock(void) {}
__weak void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }
__weak bool cpuset_cpus_allowed_fallback(struct task_struct *p) { return false; }

// locks (real-time mutexes): no priority-inheritance chain to walk.
__weak void rt_mutex_adjust_pi(struct task_struct *task) {}

// sched, real-time bandwidth: the default limit, 0.95 s of every second.
__weak int sysctl_sched_rt_runtime = 950000;

// sched, deadline class: none yet, so no deadline parameters are valid
// and no task can hold the deadline policy.
__weak bool __checkparam_dl(const struct sched_attr *attr) { return false; }
__weak void __setparam_dl(struct task_struct *p, const struct sched_attr *attr) {}
__weak void __getparam_dl(struct task_struct *p, struct sched_attr *attr) {}
__weak bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr) { return true; }
__weak int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr) { return 0; }
__weak int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial) { return 1; }

// time (POSIX CPU timers): no group CPU timer is ever armed, so the group
// sums are not kept.
__weak void account_group_user_time(struct task_struct *p, u64 cputime) {}
__weak void account_group_system_time(struct task_struct *p, u64 cputime) {}
// cgroups (cpu accounting controller and statistics): no cgroups.
__weak void cpuacct_account_field(struct task_struct *p, int index, u64 val) {}
__weak void cgroup_account_cputime_field(struct task_struct *p, int index, u64 delta_exec) {}
// proc (extended task accounting): not kept.
__weak void acct_account_cputime(struct task_struct *tsk) {}

// arch topology: no thermal capping.
__weak unsigned long arch_scale_thermal_pressure(int cpu) { return 0; }
// sched, schedutil governor: no frequency governor listens.
__weak void cpufreq_update_util(struct rq *rq, unsigned int flags) {}

// sched, real-time push and pull: one queue per CPU keeps its tasks.
__weak void push_rt_tasks(struct rq *rq) {}
__weak void pull_rt_task(struct rq *this_rq) {}
__weak int find_lowest_rq(struct task_struct *task) { return -1; }
__weak struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq) { return nullptr; }
__weak void task_woken_rt(struct rq *rq, struct task_struct *p) {}
__weak void rq_online_rt(struct rq *rq) {}
__weak void rq_offline_rt(struct rq *rq) {}
__weak void update_rt_migration(struct rt_rq *rt_rq) {}
// sched, CPU priority map: no map; no other CPU is ever found.
__weak void cpupri_set(int cpu, int prio) {}
__weak int cpupri_find(struct rq *rq, struct task_struct *p, struct cpumask *lowest_mask) { return 0; }
// sched, real-time bandwidth: no run-time limit is kept.
__weak void start_rt_bandwidth(struct rt_rq *rt_rq) {}
// time (POSIX CPU timers): nothing enforces RLIMIT_RTTIME yet.
__weak void posix_cputimers_rt_watchdog(struct task_struct *p, u64 runtime) {}
