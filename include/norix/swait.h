#pragma once
// Simple wait queues: waiters are always tasks, woken in arrival order,
// one per wake-up (or all), under a raw spinlock, so they may be used
// where an ordinary wait queue's lock may not.
#include <norix/list.h>
#include <norix/sched.h>
#include <norix/spinlock.h>

struct lock_class_key;

struct swait_queue_head {
    raw_spinlock_t lock;
    struct list_head task_list;
};

struct swait_queue {
    struct task_struct *task;
    struct list_head task_list; // points to itself while not queued
};

#define __SWAITQUEUE_HEAD_INITIALIZER(name) \
    { .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .task_list = LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAITQUEUE_HEAD_INITIALIZER(name)
#define DECLARE_SWAITQUEUE(name) \
    struct swait_queue name = { .task = current, .task_list = LIST_HEAD_INIT((name).task_list) }

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

// Lock-free: see waitqueue_active.
static inline bool swait_active(struct swait_queue_head *wq) { return !list_empty(&wq->task_list); }

// Waking. The _locked forms expect the caller to hold the lock.
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_all_locked(struct swait_queue_head *q);
void swake_up_one(struct swait_queue_head *q);
// Interrupts must be enabled: they are re-enabled between wake-ups.
void swake_up_all(struct swait_queue_head *q);

// Waiting.
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
