// Task work: a lock-free stack of callbacks per task, pushed by anyone and
// run by the task itself. Adders only compare-and-exchange the head;
// cancels serialise with each other and with the start of a run through
// the task's pi_lock.
#include <norix/task_work.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/spinlock.h>
#include <norix/bitops.h>
#include <norix/errno.h>
#include <norix/bug.h>

// Never run: once it is the head, the task has run its last work.
static void work_exited_fn(struct callback_head *) {}
static struct callback_head work_exited = { nullptr, work_exited_fn };

void kick_process(struct task_struct *p);

static bool cmpxchg_head(struct callback_head **link, struct callback_head **expected, struct callback_head *desired)
{
    return __atomic_compare_exchange_n(link, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify)
{
    struct callback_head *head = READ_ONCE(task->task_works);
    do {
        if (unlikely(head == &work_exited))
            return -ESRCH;
        work->next = head;
    } while (!cmpxchg_head(&task->task_works, &head, work));

    switch (notify) {
    case TWA_NONE:
        break;
    case TWA_RESUME:
        if (!test_and_set_bit(TIF_NOTIFY_RESUME, &task->thread_info.flags))
            kick_process(task);
        break;
    case TWA_SIGNAL:
        if (!test_and_set_bit(TIF_NOTIFY_SIGNAL, &task->thread_info.flags)) {
            if (!wake_up_state(task, TASK_INTERRUPTIBLE))
                kick_process(task);
        }
        break;
    case TWA_SIGNAL_NO_IPI:
        if (!test_and_set_bit(TIF_NOTIFY_SIGNAL, &task->thread_info.flags))
            wake_up_state(task, TASK_INTERRUPTIBLE);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    return 0;
}

struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
                                             void *data)
{
    if (!READ_ONCE(task->task_works))
        return nullptr;

    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    struct callback_head **pprev = &task->task_works;
    struct callback_head *work = READ_ONCE(*pprev);
    while (work) {
        if (!match(work, data)) {
            pprev = &work->next;
            work = READ_ONCE(*pprev);
        } else if (cmpxchg_head(pprev, &work, work->next)) {
            break;
        }
        // A failed exchange left the link's new value in work: go on from
        // there.
    }
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

static bool task_work_func_match(struct callback_head *cb, void *data) { return (void *)cb->func == data; }

struct callback_head *task_work_cancel_func(struct task_struct *task, task_work_func_t func)
{
    return task_work_cancel_match(task, task_work_func_match, (void *)func);
}

static bool task_work_match(struct callback_head *cb, void *data) { return cb == data; }

bool task_work_cancel(struct task_struct *task, struct callback_head *cb)
{
    return task_work_cancel_match(task, task_work_match, cb) == cb;
}

void task_work_run(void)
{
    struct task_struct *task = current;

    for (;;) {
        struct callback_head *work = READ_ONCE(task->task_works);
        do {
            if (work == &work_exited)
                return;
            struct callback_head *replacement = nullptr;
            if (!work) {
                if (!(task->flags & PF_EXITING))
                    return;
                replacement = &work_exited;
            }
            if (cmpxchg_head(&task->task_works, &work, replacement))
                break;
        } while (true);
        if (!work)
            return; // work_exited is now in place

        // A cancel may still be walking the list just taken: wait for it.
        raw_spin_lock_irq(&task->pi_lock);
        raw_spin_unlock_irq(&task->pi_lock);

        do {
            struct callback_head *next = work->next;
            work->func(work);
            work = next;
        } while (work);
    }
}
