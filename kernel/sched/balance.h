#pragma once
// Load balancing and wake-up CPU choice: the statistics both keep of a
// group of CPUs, and what they read of the fair class's load tracking.
#include "topology.h"
#include "external.h"

struct task_group;

enum group_type {
    group_has_spare = 0,
    group_fully_busy,
    group_misfit_task,
    group_smt_balance,
    group_asym_packing,
    group_imbalanced,
    group_overloaded,
};

enum cpu_idle_type {
    CPU_IDLE = 0,
    CPU_NOT_IDLE,
    CPU_NEWLY_IDLE,
};

struct sg_lb_stats {
    unsigned long avg_load;
    unsigned long group_load;
    unsigned long group_capacity;
    unsigned long group_util;
    unsigned long group_runnable;
    unsigned int sum_nr_running;
    unsigned int sum_h_nr_running;
    unsigned int idle_cpus;
    unsigned int group_weight;
    enum group_type group_type;
    unsigned int group_asym_packing;
    unsigned int group_smt_balance;
    unsigned long group_misfit_task_load;
};

#define SYSCTL_SCHED_MIGRATION_COST 500000ULL
#define SYSCTL_SCHED_NR_MIGRATE 32U

// Kick bits of rq->nohz_flags.
#define NOHZ_BALANCE_KICK 0x1
#define NOHZ_STATS_KICK 0x2
#define NOHZ_NEWILB_KICK 0x4
#define NOHZ_NEXT_KICK 0x8
#define NOHZ_KICK_MASK (NOHZ_BALANCE_KICK | NOHZ_STATS_KICK | NOHZ_NEXT_KICK)

extern unsigned long max_load_balance_interval;

// What the balancer reads of the fair class's load tracking (fair.cpp).
unsigned long task_h_load(struct task_struct *p);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
unsigned long cpu_util_without(int cpu, struct task_struct *p);
unsigned long task_util_est(struct task_struct *p);
void update_blocked_averages(int cpu);
void update_cpu_capacity(struct sched_domain *sd, int cpu);
void sync_entity_load_avg(struct sched_entity *se);
int throttled_lb_pair(struct task_group *tg, int src_cpu, int dest_cpu);
int arch_asym_cpu_priority(int cpu);

static inline int cpu_of(struct rq *rq) { return rq->cpu; }
static inline bool is_per_cpu_kthread(struct task_struct *p)
{
    return (p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1;
}
static inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
static inline unsigned long cpu_load(struct rq *rq) { return rq->cfs.avg.load_avg; }
static inline unsigned long cpu_runnable(struct rq *rq) { return rq->cfs.avg.runnable_avg; }

// Runnable tasks only of the idle policy.
static inline int sched_idle_rq(struct rq *rq)
{
    return unlikely(rq->nr_running == rq->cfs.idle_h_nr_running && rq->nr_running);
}
static inline int sched_idle_cpu(int cpu) { return sched_idle_rq(cpu_rq(cpu)); }

// a exceeds b by more than the capacity margin (about 5%).
static inline bool capacity_greater(unsigned long a, unsigned long b) { return a * 1024 > b * 1078; }
// Utilisation u leaves the fit margin (20%) on a CPU of capacity c.
static inline bool fits_capacity(unsigned long u, unsigned long c) { return u * 1280 < c * 1024; }
// Some of the CPU's capacity goes to other classes or interrupts.
static inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
    return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

static inline unsigned long task_fit_util(struct task_struct *p)
{
    unsigned long u = READ_ONCE(p->se.avg.util_avg), est = task_util_est(p);
    return u > est ? u : est;
}
// Everything fits unless CPU capacities differ.
static inline bool asym_fits_cpu(unsigned long util, int cpu)
{
    if (sched_asym_cpucapacity)
        return fits_capacity(util, capacity_of(cpu));
    return true;
}

group_type group_classify(unsigned int imbalance_pct, struct sched_group *group, struct sg_lb_stats *sgs);
void update_group_capacity(struct sched_domain *sd, int cpu);
unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy);
bool update_newidle_cost(struct sched_domain *sd, u64 cost);
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
                 int *continue_balancing);
enum fbq_type { regular = 0, remote, all };
enum migration_type { migrate_load = 0, migrate_util, migrate_task, migrate_misfit };

#define LBF_ALL_PINNED 0x01
#define LBF_NEED_BREAK 0x02
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08
#define LBF_ACTIVE_LB 0x10

// One balancing attempt.
struct lb_env {
    struct sched_domain *sd;
    struct rq *src_rq;
    int src_cpu;
    int dst_cpu;
    struct rq *dst_rq;
    struct cpumask *dst_grpmask;
    int new_dst_cpu;
    enum cpu_idle_type idle;
    long imbalance;
    struct cpumask *cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
    enum fbq_type fbq_type;
    enum migration_type migration_type;
    struct list_head tasks;
};

void update_idle_cpu_scan(struct lb_env *env, unsigned long sum_util);
struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu);
int select_idle_sibling(struct task_struct *p, int prev, int target);
void nohz_newidle_balance(struct rq *this_rq);
