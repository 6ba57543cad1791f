#pragma once
// Wait queues: a task that must wait for a condition links an entry for
// itself into a queue head, sets its task state and calls the scheduler; a
// waker walks the queue under the head's lock and calls each entry's wake
// function.
//
// Queue order, kept by the insert operations: priority entries first, then
// the non-exclusive entries (newest first), then the exclusive entries
// (first come, first woken).
#include <norix/list.h>
#include <norix/sched.h>
#include <norix/spinlock.h>
#include <norix/timer.h>

struct lock_class_key;
struct wait_queue_entry;
typedef struct wait_queue_entry wait_queue_entry_t;

// Result: negative stops the walk, 0 means not woken, positive means woken
// (and uses up one of the walk's exclusive budget on an exclusive entry).
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_BOOKMARK 0x04 // a walk bookmark: skipped, never called
#define WQ_FLAG_CUSTOM 0x08   // for other subsystems' wake functions
#define WQ_FLAG_DONE 0x10     // likewise
#define WQ_FLAG_PRIORITY 0x20 // always together with WQ_FLAG_EXCLUSIVE

struct wait_queue_entry {
    unsigned int flags;
    void *private_; // the waiting task, or whatever the wake function wants
    wait_queue_func_t func;
    struct list_head entry; // points to itself while not queued
};

struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { .lock = __SPIN_LOCK_UNLOCKED(name.lock), .head = LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// The name and lock-class key are accepted for callers that pass them and
// ignored.
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key);
#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
    wq_entry->flags = 0;
    wq_entry->private_ = nullptr;
    wq_entry->func = func;
}

// Lock-free: a waker that skips its wake-up on an empty queue must put a
// full barrier between its condition store and this test.
static inline bool waitqueue_active(struct wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }

// For callers that hold the lock.
void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    list_add_tail(&wq_entry->entry, &wq_head->head);
}
static inline void __remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    list_del(&wq_entry->entry);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
// Leaves the link invalid: the entry must not be tested for membership
// afterwards.
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

// Waking. nr_exclusive <= 0 wakes every entry. __wake_up returns the
// number of exclusive entries woken.
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry_t *bookmark);
void __wake_up_pollfree(struct wait_queue_head *wq_head);

#define wake_up(x) __wake_up((x), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up((x), TASK_NORMAL, (nr), nullptr)
#define wake_up_all(x) __wake_up((x), TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up((x), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up((x), TASK_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(x) __wake_up((x), TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE)

// Waiting: queue the entry and set the task state, test the condition,
// schedule() while it is false, then finish_wait.
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
// True only when the entry went onto an empty queue (the first waiter).
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

// -ERESTARTSYS with the entry off the queue when a signal ends a sleep in
// `state`; else the entry is queued (once) and the state set.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
// Sleeps up to `timeout` jiffies unless woken_wake_function ran since the
// last call; returns the jiffies left.
long wait_woken(struct wait_queue_entry *wq_entry, unsigned mode, long timeout);
// For callers holding the lock (plainly, respectively with interrupts
// disabled); the entry stays queued.
int do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait);
int do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait);

#define DEFINE_WAIT_FUNC(name, function) \
    struct wait_queue_entry name = { .flags = 0, .private_ = current, .func = function, .entry = LIST_HEAD_INIT((name).entry) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

// The condition-wait loop. An error from prepare_to_wait_event (a signal,
// in interruptible states only) ends it; the condition is tested first, so
// a waiter woken just before the signal still succeeds.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)               \
    ({                                                                              \
        struct wait_queue_entry __wq_entry;                                         \
        long __ret = ret;                                                           \
        init_wait_entry(&__wq_entry, (exclusive) ? WQ_FLAG_EXCLUSIVE : 0);          \
        for (;;) {                                                                  \
            long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, (state));   \
            if (condition)                                                          \
                break;                                                              \
            if (__int) {                                                            \
                __ret = __int;                                                      \
                break;                                                              \
            }                                                                       \
            cmd;                                                                    \
        }                                                                           \
        finish_wait(&(wq_head), &__wq_entry);                                       \
        __ret;                                                                      \
    })

// A condition that turns true just as the time runs out still counts: the
// result is then 1, not 0.
#define ___wait_cond_timeout(condition)         \
    ({                                          \
        bool __cond = (condition);              \
        if (__cond && !__ret)                   \
            __ret = 1;                          \
        __cond || !__ret;                       \
    })

#define wait_event(wq_head, condition)                                                       \
    do {                                                                                     \
        if (condition)                                                                       \
            break;                                                                           \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());     \
    } while (0)

#define wait_event_interruptible(wq_head, condition)                                          \
    ({                                                                                        \
        long __r = 0;                                                                         \
        if (!(condition))                                                                     \
            __r = ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule());     \
        (int)__r;                                                                             \
    })

#define wait_event_killable(wq_head, condition)                                               \
    ({                                                                                        \
        long __r = 0;                                                                         \
        if (!(condition))                                                                     \
            __r = ___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule());          \
        (int)__r;                                                                             \
    })

// Jiffies left (at least 1) when the condition came true, 0 on time-out.
#define __wait_event_timeout_state(wq_head, condition, state, timeout)                        \
    ({                                                                                        \
        long __ret = (timeout);                                                               \
        if (!___wait_cond_timeout(condition))                                                 \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), (state), 0,       \
                                  (timeout), __ret = schedule_timeout(__ret));                \
        __ret;                                                                                \
    })
#define wait_event_timeout(wq_head, condition, timeout) \
    __wait_event_timeout_state(wq_head, condition, TASK_UNINTERRUPTIBLE, timeout)
// As above, or -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible_timeout(wq_head, condition, timeout) \
    __wait_event_timeout_state(wq_head, condition, TASK_INTERRUPTIBLE, timeout)
