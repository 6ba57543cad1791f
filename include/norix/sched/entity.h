#pragma once
// The per-task records of the scheduling classes, embedded in task_struct:
// the fair entity, the real-time entity, the deadline entity, and the
// queue-delay statistics.
#include <norix/types.h>

// A weight and its inverse 2^32 / weight, so that dividing by the weight
// is a multiplication and a shift.
struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

struct sched_entity {
    struct load_weight load;
    // Links the task on its run queue's cfs_tasks list while queued.
    struct list_head group_node;
    unsigned int on_rq;
    u64 exec_start;       // task clock when it last started or was accounted
    u64 sum_exec_runtime; // ns run in total
    u64 prev_sum_exec_runtime;
    u64 nr_migrations;
    u64 vruntime;
    s64 vlag;
    u64 deadline;
    u64 slice;
    struct cfs_rq *cfs_rq; // queue the entity is (to be) queued on
};

struct sched_rt_entity {
    struct list_head run_list; // link in its priority's queue
    unsigned long timeout;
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
