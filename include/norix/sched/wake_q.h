#pragma once
// Batched wake-ups: code that decides whom to wake while holding a lock
// collects the tasks on a wake queue local to it and wakes them after the
// lock is released.
//
//     DEFINE_WAKE_Q(wake_q);
//     raw_spin_lock(&lock->wait_lock);
//     wake_q_add(&wake_q, waiter->task);
//     raw_spin_unlock(&lock->wait_lock);
//     wake_up_q(&wake_q);
//
// A task is on at most one wake queue at a time (its node is claimed by
// compare-and-exchange); a second add, by anyone, finds it queued and leaves
// the wake-up to the queue that has it.

struct task_struct;

struct wake_q_node {
    struct wake_q_node *next; // null: not queued
};

struct wake_q_head {
    struct wake_q_node *first;
    struct wake_q_node **lastp;
};

// Ends a queue; also marks the last node as queued (non-null).
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)

#define WAKE_Q_HEAD_INITIALIZER(name) { WAKE_Q_TAIL, &name.first }
#define DEFINE_WAKE_Q(name) struct wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(struct wake_q_head *head)
{
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}

static inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

// Queues task, taking a reference on it, unless it is queued already.
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
// As wake_q_add, for a caller that holds a reference on task already: the
// reference passes to the queue (or is dropped if task was queued).
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
// Wakes every queued task and drops the queue's references.
void wake_up_q(struct wake_q_head *head);
