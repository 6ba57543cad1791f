// Simple wait queues: task-only waiters in arrival order, each wake-up
// waking the first (or all) under a raw spinlock.
#include <norix/swait.h>
#include <norix/sched/signal.h>
#include <norix/errno.h>
#include <norix/bug.h>

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key)
{
    raw_spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

// Only the waker unlinks an entry it wakes, so a wake-up is never spent on
// a waiter that already gave up (it unlinked itself under the lock).
void swake_up_locked(struct swait_queue_head *q, int wake_flags)
{
    struct swait_queue *curr;

    if (list_empty(&q->task_list))
        return;
    curr = list_first_entry(&q->task_list, struct swait_queue, task_list);
    try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
    list_del_init(&curr->task_list);
}

void swake_up_all_locked(struct swait_queue_head *q)
{
    while (!list_empty(&q->task_list))
        swake_up_locked(q, 0);
}

void swake_up_one(struct swait_queue_head *q)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&q->lock, flags);
    swake_up_locked(q, 0);
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

// The lock is dropped between wake-ups to bound the time interrupts stay
// off; waiters queueing meanwhile join the queue, not this walk.
void swake_up_all(struct swait_queue_head *q)
{
    struct swait_queue *curr;
    LIST_HEAD(tmp);

    raw_spin_lock_irq(&q->lock);
    list_splice_init(&q->task_list, &tmp);
    while (!list_empty(&tmp)) {
        curr = list_first_entry(&tmp, struct swait_queue, task_list);

        wake_up_state(curr->task, TASK_NORMAL);
        list_del_init(&curr->task_list);

        if (list_empty(&tmp))
            break;

        raw_spin_unlock_irq(&q->lock);
        raw_spin_lock_irq(&q->lock);
    }
    raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
    wait->task = current;
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&q->lock, flags);
    __prepare_to_swait(q, wait);
    set_current_state(state);
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
    unsigned long flags;
    long ret = 0;

    raw_spin_lock_irqsave(&q->lock, flags);
    if (signal_pending_state(state, current)) {
        // The caller re-tests its condition: a waiter woken just before
        // the signal still reports success.
        list_del_init(&wait->task_list);
        ret = -ERESTARTSYS;
    } else {
        __prepare_to_swait(q, wait);
        set_current_state(state);
    }
    raw_spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
    unsigned long flags;

    __set_current_state(TASK_RUNNING);
    if (!list_empty_careful(&wait->task_list)) {
        raw_spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        raw_spin_unlock_irqrestore(&q->lock, flags);
    }
}
