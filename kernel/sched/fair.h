#pragma once
// The fair class's load tracking (fair_load.cpp), as its operations
// (fair.cpp) and the balancing code use it.
#include "sched.h"

// update_load_avg flags.
#define UPDATE_TG 0x1     // update the group's load contribution
#define SKIP_AGE_LOAD 0x2 // the entity is already aged
#define DO_ATTACH 0x4     // a new or newly arrived entity joins
#define DO_DETACH 0x8     // a migrating entity leaves

#define UTIL_EST_WEIGHT_SHIFT 2
#define scale_load_down(w) (w)

extern int sched_thermal_decay_shift;

u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq);
u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq);
void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
// update_load_avg (se, UPDATE_TG) for an entity about to run, right after
// the queue's own signal was brought up to the same clock by the update of
// the entity that stops.
void update_load_avg_next(struct cfs_rq *cfs_rq, struct sched_entity *se);
void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void sync_entity_load_avg(struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void attach_entity_cfs_rq(struct sched_entity *se);
void detach_entity_cfs_rq(struct sched_entity *se);
bool list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq);
void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq);
void update_blocked_averages(int cpu);
unsigned long task_h_load(struct task_struct *p);
unsigned long task_util_est(struct task_struct *p);
unsigned long cpu_util(int cpu, struct task_struct *p, int dst_cpu, int boost);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
unsigned long cpu_util_without(int cpu, struct task_struct *p);
void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next);
void migrate_se_pelt_lag(struct sched_entity *se);
static inline bool load_avg_is_decayed(struct sched_avg *sa)
{
    return !sa->load_sum && !sa->runnable_sum && !sa->util_sum;
}
// The PELT clock of a queue that became empty, for migration estimates.
void update_idle_cfs_rq_clock_pelt(struct cfs_rq *cfs_rq);

// Neighbours: the frequency governor's hook, the capacity lost to thermal
// capping.
void cpufreq_update_util(struct rq *rq, unsigned int flags);
unsigned long arch_scale_thermal_pressure(int cpu);
