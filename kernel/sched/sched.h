#pragma once
// The scheduler's internal types: the fair class's entity and queue and the
// load-tracking signal.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/list.h>
#include <norix/rbtree_types.h>
#include <norix/spinlock_types.h>

#define NICE_0_LOAD 1024

// A weight and its cached inverse (2^32 - 1) / weight; 0: not yet computed.
struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

// The fair class's utilisation estimate of a task.
struct util_est {
    unsigned int enqueued; // top bit: util_avg unchanged since it was taken
    unsigned int ewma;
};
#define UTIL_AVG_UNCHANGED 0x80000000u

// A geometrically decaying history of load, runnability and running time
// (pelt.cpp).
struct sched_avg {
    u64 last_update_time; // ns, whole 1024 ns units, up to which the sums are complete
    u64 load_sum;
    u64 runnable_sum;
    u32 util_sum;
    u32 period_contrib; // units already in the current, unfinished period
    unsigned long load_avg;
    unsigned long runnable_avg;
    unsigned long util_avg;
    struct util_est util_est;
};

struct cfs_rq;

// A task, or a task group's representative on its parent group's queue.
struct sched_entity {
    struct load_weight load;
    struct rb_node run_node;
    u64 deadline;     // virtual deadline
    u64 min_deadline; // smallest deadline in this node's subtree
    struct list_head group_node;
    unsigned int on_rq; // queued, including while running as curr
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 prev_sum_exec_runtime;
    u64 vruntime;
    // Off the queue: the lag saved when it left. Running: the deadline it
    // had when it was picked (RUN_TO_PARITY).
    s64 vlag;
    u64 slice; // requested slice, real ns
    u64 nr_migrations;
    int depth;
    struct sched_entity *parent;
    struct cfs_rq *cfs_rq; // the queue it is (or will be) on
    struct cfs_rq *my_q;   // a group's own queue; null for a task
    unsigned long runnable_weight;
    struct sched_avg avg __aligned(64);
};

// One queue of fair entities. Virtual times are kept relative to
// min_vruntime in the sums, so that they fit in 64 bits.
struct cfs_rq {
    struct load_weight load; // all queued entities, curr included
    unsigned int nr_running;
    unsigned int h_nr_running;
    unsigned int idle_nr_running;
    unsigned int idle_h_nr_running;
    s64 avg_vruntime; // sum of (vruntime - min_vruntime) * weight over the tree
    u64 avg_load;     // sum of weights over the tree
    u64 exec_clock;
    u64 min_vruntime;
    u64 min_vruntime_copy; // for lock-free readers on this 32-bit machine
    struct rb_root_cached tasks_timeline;
    struct sched_entity *curr; // running; never in the tree
    struct sched_entity *next;
    struct sched_avg avg __aligned(64);
};

static inline bool entity_is_task(const struct sched_entity *se) { return !se->my_q; }

// The EEVDF queue (eevdf.cpp).
extern unsigned int sysctl_sched_base_slice;
enum sched_tunable_scaling {
    SCHED_TUNABLESCALING_NONE,
    SCHED_TUNABLESCALING_LOG,
    SCHED_TUNABLESCALING_LINEAR,
    SCHED_TUNABLESCALING_END,
};
extern enum sched_tunable_scaling sysctl_sched_tunable_scaling;

#define ENQUEUE_INITIAL 0x80 // first enqueue of a new task

u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_min_vruntime(struct cfs_rq *cfs_rq);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_eevdf(struct cfs_rq *cfs_rq);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
// Charges the running entity for the time up to now (the run queue's task
// clock); returns whether it got a new deadline with others queued, so
// that the CPU must reschedule.
bool __update_curr(struct cfs_rq *cfs_rq, u64 now);
// Changes an entity's weight keeping its lag and relative deadline meaningful;
// the caller has charged the running entity up to now.
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);
void update_sysctl(void);
void sched_init_granularity(void);
