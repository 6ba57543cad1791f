#pragma once
// The per-task records of the scheduling classes, embedded in task_struct:
// the fair entity, the real-time entity, the deadline entity, and the
// queue-delay statistics.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/list.h>
#include <norix/rbtree_types.h>

// A weight and its inverse 2^32 / weight, so that dividing by the weight
// is a multiplication and a shift.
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
// (kernel/sched/pelt.cpp).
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
    struct rb_node run_node; // link in its queue's tree
    u64 deadline;            // virtual deadline
    u64 min_deadline;        // smallest deadline in this node's subtree
    // Links the task on its run queue's cfs_tasks list while queued.
    struct list_head group_node;
    unsigned int on_rq;   // queued, including while running as its queue's curr
    u64 exec_start;       // task clock when it last started or was accounted
    u64 sum_exec_runtime; // ns run in total
    u64 prev_sum_exec_runtime;
    u64 vruntime;
    // Off the queue: the lag saved when it left. Running: the deadline it
    // had when it was picked (the pick keeps it until it gets a new one).
    s64 vlag;
    u64 slice; // requested slice, real ns
    u64 nr_migrations;
    int depth;
    struct sched_entity *parent;
    struct cfs_rq *cfs_rq; // queue the entity is (to be) queued on
    struct cfs_rq *my_q;   // a group's own queue; null for a task
    unsigned long runnable_weight;
    struct sched_avg avg __aligned(64);
};

struct sched_rt_entity {
    struct list_head run_list; // link in its priority's queue
    unsigned long timeout;        // ticks run since it last woke (RLIMIT_RTTIME watchdog)
    unsigned long watchdog_stamp; // jiffies of the last timeout step
    unsigned int time_slice; // round-robin ticks left
    unsigned short on_rq;
    unsigned short on_list;
};

// The deadline class is empty in this kernel: the entity only carries the
// parameters a task asks for.
struct sched_dl_entity {
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
};

struct sched_info {
    unsigned long pcount; // times run on a CPU
    u64 run_delay;        // ns spent queued and waiting
    u64 last_arrival;     // rq clock when last put on the CPU
    u64 last_queued;      // rq clock when last queued; 0 when not waiting
};
