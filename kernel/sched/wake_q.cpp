// Batched wake-ups.
#include <norix/sched.h>
#include <norix/sched/wake_q.h>
#include <norix/atomic.h>
#include <norix/kernel.h>

// Claims the task's node and appends it. False if the node was claimed
// already: the task is on some queue that will wake it.
static bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
    struct wake_q_node *node = &task->wake_q;
    struct wake_q_node *unqueued = nullptr;

    // Orders the caller's earlier stores (the condition the woken task will
    // test) before the claim, which other wakers observe.
    smp_mb__before_atomic();
    if (!__atomic_compare_exchange_n(&node->next, &unqueued, WAKE_Q_TAIL, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return false;

    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
    if (__wake_q_add(head, task))
        get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
    if (!__wake_q_add(head, task))
        put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
    struct wake_q_node *node = head->first;

    while (node != WAKE_Q_TAIL) {
        struct task_struct *task = container_of(node, struct task_struct, wake_q);

        node = node->next;
        // Once the node is free the task may be queued again, possibly
        // needing a wake-up this one has not yet delivered; it gets one
        // either way.
        WRITE_ONCE(task->wake_q.next, nullptr);
        wake_up_process(task);
        put_task_struct(task);
    }
}
