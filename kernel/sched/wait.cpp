// Wait queues: queue membership, the bounded wake-up walk, and the
// prepare/finish steps of a condition wait.
#include <norix/wait.h>
#include <norix/sched/signal.h>
#include <norix/kthread.h>
#include <norix/timer.h>
#include <norix/errno.h>
#include <norix/bug.h>

// A locking wake-up calls at most this many wake functions plus one per
// hold of the queue lock, so a long queue does not keep interrupts off.
static constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;

// Hang-up plus the poll-free bit: each poll waiter unlinks itself on it.
static constexpr unsigned long POLLFREE_KEY = 0x10 | 0x4000;

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

// Behind the last priority entry: priority entries stay ahead of the rest
// and the newest non-exclusive waiter comes right after them.
void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    struct list_head *pos = &wq_head->head;
    struct wait_queue_entry *wq;

    list_for_each_entry(wq, &wq_head->head, entry) {
        if (!(wq->flags & WQ_FLAG_PRIORITY))
            break;
        pos = &wq->entry;
    }
    list_add(&wq_entry->entry, pos);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    guard<spinlock_irqsave> g(&wq_head->lock);
    __add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    guard<spinlock_irqsave> g(&wq_head->lock);
    __add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    guard<spinlock_irqsave> g(&wq_head->lock);
    __add_wait_queue(wq_head, wq_entry);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    guard<spinlock_irqsave> g(&wq_head->lock);
    __remove_wait_queue(wq_head, wq_entry);
}

// Called with the lock held; returns the exclusive budget left. With a
// bookmark the walk stops after WAITQUEUE_WALK_BREAK_CNT + 1 calls and
// leaves the bookmark in front of the next entry so the caller can drop
// the lock and resume there.
static int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                            void *key, wait_queue_entry_t *bookmark)
{
    struct list_head *pos;
    int cnt = 0;

    lockdep_assert_held(&wq_head->lock);
    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        pos = bookmark->entry.next;
        list_del(&bookmark->entry);
        bookmark->flags = 0;
    } else {
        pos = wq_head->head.next;
    }

    while (pos != &wq_head->head) {
        struct wait_queue_entry *curr = list_entry(pos, struct wait_queue_entry, entry);
        // Both read before the call: the wake function may unlink the
        // entry, and its owner may return and reuse the memory at once.
        struct list_head *next = pos->next;
        unsigned int flags = curr->flags;

        pos = next;
        if (flags & WQ_FLAG_BOOKMARK)
            continue;
        int ret = curr->func(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && next != &wq_head->head) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            list_add_tail(&bookmark->entry, next);
            break;
        }
    }
    return nr_exclusive;
}

static int __wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
                                 int wake_flags, void *key)
{
    wait_queue_entry_t bookmark = {.flags = 0, .private_ = nullptr, .func = nullptr, .entry = {}};
    int remaining = nr_exclusive;

    INIT_LIST_HEAD(&bookmark.entry);
    do {
        guard<spinlock_irqsave> g(&wq_head->lock);
        remaining = __wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
    return nr_exclusive - remaining;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
    if (unlikely(!wq_head))
        return;
    __wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode)
{
    __wake_up_sync_key(wq_head, mode, nullptr);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
    __wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry_t *bookmark)
{
    __wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

// The object holding the queue is about to be freed: every poll waiter
// must have unlinked itself by the end of this walk.
void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
    __wake_up(wq_head, TASK_NORMAL, 0, (void *)POLLFREE_KEY);
    WARN_ON_ONCE(waitqueue_active(wq_head));
}

// The state is set under the lock so that a waker walking the queue after
// the entry became visible sees the task asleep.
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    guard<spinlock_irqsave> g(&wq_head->lock);
    if (list_empty(&wq_entry->entry))
        __add_wait_queue(wq_head, wq_entry);
    set_current_state(state);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
    bool was_empty = false;

    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    guard<spinlock_irqsave> g(&wq_head->lock);
    if (list_empty(&wq_entry->entry)) {
        was_empty = list_empty(&wq_head->head);
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    }
    set_current_state(state);
    return was_empty;
}

// An entry autoremove_wake_function already took off the queue is seen
// empty without the lock (it resets prev before next, next with release).
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty_careful(&wq_entry->entry)) {
        guard<spinlock_irqsave> g(&wq_head->lock);
        list_del_init(&wq_entry->entry);
    }
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wq_entry, mode, sync, key);

    if (ret)
        list_del_init_careful(&wq_entry->entry);
    return ret;
}

// The barrier pairs with the sleeper's: either it sees the woken flag or
// try_to_wake_up sees it asleep.
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    smp_mb();
    wq_entry->flags |= WQ_FLAG_WOKEN;
    return default_wake_function(wq_entry, mode, sync, key);
}

// One step of the condition-wait loop: -ERESTARTSYS (entry off the queue)
// when a signal ends a sleep in `state`, else queued and the state set.
// The caller re-tests its condition after an error, so a waiter woken just
// before the signal still reports success.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
    guard<spinlock_irqsave> g(&wq_head->lock);

    if (signal_pending_state(state, current)) {
        list_del_init(&wq_entry->entry);
        return -ERESTARTSYS;
    }
    if (list_empty(&wq_entry->entry)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            __add_wait_queue_entry_tail(wq_head, wq_entry);
        else
            __add_wait_queue(wq_head, wq_entry);
    }
    set_current_state(state);
    return 0;
}

// Sleeps unless woken_wake_function already ran. The barriers pair with
// its: either this sees the woken flag, or the waker sees the sleeping
// state.
long wait_woken(struct wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
    set_current_state(mode);
    if (!(wq_entry->flags & WQ_FLAG_WOKEN) && !kthread_should_stop_or_park())
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);

    // Clearing the flag must not pass the caller's next test of its
    // condition.
    smp_store_mb(wq_entry->flags, wq_entry->flags & ~WQ_FLAG_WOKEN);
    return timeout;
}

// For callers holding the queue lock: the entry goes to the tail whatever
// its flags and stays queued on return.
int do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait)
{
    if (likely(list_empty(&wait->entry)))
        __add_wait_queue_entry_tail(wq, wait);

    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current))
        return -ERESTARTSYS;

    spin_unlock(&wq->lock);
    schedule();
    spin_lock(&wq->lock);
    return 0;
}

int do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait)
{
    if (likely(list_empty(&wait->entry)))
        __add_wait_queue_entry_tail(wq, wait);

    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current))
        return -ERESTARTSYS;

    spin_unlock_irq(&wq->lock);
    schedule();
    spin_lock_irq(&wq->lock);
    return 0;
}
