// Reader-writer semaphores.
//
// A reader adds its bias to `count` before it tests anything, so readers
// never lose a race to a writer's test; if the word shows a writer, waiters
// or a handoff, the reader takes the slow path, which either steals the lock
// (no writer, no handoff) or takes its bias back out and queues. Granting
// queued readers is two passes under wait_lock: all of them are counted into
// `count` first, then each is told (its waiter's task pointer cleared) and
// woken, so that none can unlock before every bias is in.
#include "lock_events.h"
#include <norix/rwsem.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/rt.h>
#include <norix/jiffies.h>
#include <norix/bug.h>
#include <norix/time64.h>

u64 sched_clock(void);

enum rwsem_waiter_type {
    RWSEM_WAITING_FOR_WRITE = 0,
    RWSEM_WAITING_FOR_READ = 1,
};

enum rwsem_wake_type {
    RWSEM_WAKE_ANY = 0,        // a writer at the head, or readers
    RWSEM_WAKE_READERS = 1,    // readers only
    RWSEM_WAKE_READ_OWNED = 2, // readers; the caller holds a read lock already
};

enum owner_state {
    OWNER_NULL = 1 << 0,
    OWNER_WRITER = 1 << 1,
    OWNER_READER = 1 << 2,
    OWNER_NONSPINNABLE = 1 << 3,
};
#define OWNER_SPINNABLE (OWNER_NULL | OWNER_WRITER | OWNER_READER)

struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task; // a reader's is cleared by the waker: the grant
    enum rwsem_waiter_type type;
    unsigned long timeout; // after this jiffy the waiter may demand a handoff
    bool handoff_set;
};

// Readers granted by one wake-up at most.
#define MAX_READERS_WAKEUP 0x100
// Jiffies a waiter lets others steal the lock before asking for a handoff.
#define RWSEM_WAIT_TIMEOUT 1

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    atomic_long_set(&sem->count, 0);
    atomic_long_set(&sem->owner, 0);
    osq_lock_init(&sem->osq);
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

// ---- The owner word ----------------------------------------------------

static inline void rwsem_set_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, (long)current); }
static inline void rwsem_clear_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, 0); }

static inline bool rwsem_test_oflags(struct rw_semaphore *sem, long flags)
{
    return atomic_long_read(&sem->owner) & flags;
}

// Marks the lock reader-owned by `owner`, keeping the non-spinnable flag.
static inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
    long val = (long)owner | RWSEM_READER_OWNED | (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);
    atomic_long_set(&sem->owner, val);
}

static inline void rwsem_set_reader_owned(struct rw_semaphore *sem) { __rwsem_set_reader_owned(sem, current); }

// Stops writers spinning on this lock's readers, as long as readers own it.
static inline void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
    long owner = atomic_long_read(&sem->owner);

    do {
        if (!(owner & RWSEM_READER_OWNED))
            break;
        if (owner & RWSEM_NONSPINNABLE)
            break;
    } while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

static inline void clear_nonspinnable(struct rw_semaphore *sem)
{
    if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
        atomic_long_andnot(RWSEM_NONSPINNABLE, &sem->owner);
}

static inline struct task_struct *rwsem_owner_flags(struct rw_semaphore *sem, unsigned long *pflags)
{
    unsigned long owner = atomic_long_read(&sem->owner);
    *pflags = owner & RWSEM_OWNER_FLAGS_MASK;
    return (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

static inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags)
{
    if (flags & RWSEM_NONSPINNABLE)
        return OWNER_NONSPINNABLE;
    if (flags & RWSEM_READER_OWNED)
        return OWNER_READER;
    return owner ? OWNER_WRITER : OWNER_NULL;
}

// ---- Fast paths --------------------------------------------------------

static inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
    *cntp = atomic_long_add_return_acquire(RWSEM_READER_BIAS, &sem->count);

    // The reader count ran into the top bit: too many readers. New ones
    // queue from now on, and writers stop spinning on them.
    if (WARN_ON_ONCE(*cntp < 0))
        rwsem_set_nonspinnable(sem);

    if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
        rwsem_set_reader_owned(sem);
        return true;
    }
    return false;
}

static inline bool rwsem_write_trylock(struct rw_semaphore *sem)
{
    long unlocked = 0;

    if (atomic_long_try_cmpxchg_acquire(&sem->count, &unlocked, RWSEM_WRITER_LOCKED)) {
        rwsem_set_owner(sem);
        return true;
    }
    return false;
}

// ---- The wait list -----------------------------------------------------

static inline struct rwsem_waiter *rwsem_first_waiter(struct rw_semaphore *sem)
{
    return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

static inline void rwsem_add_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
    list_add_tail(&waiter->list, &sem->wait_list);
    // The caller sets the waiters flag.
}

// Unlinks a waiter; the last one out clears the waiters and handoff flags
// in one step. Returns whether waiters remain.
static inline bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
    list_del(&waiter->list);
    if (!list_empty(&sem->wait_list))
        return true;
    atomic_long_andnot(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS, &sem->count);
    return false;
}

// Chooses whom to wake, with wait_lock held and a non-empty list: a writer
// at the head (which then competes for the lock itself), or the queued
// readers, which are granted the lock here.
static void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
                            struct wake_q_head *wake_q)
{
    struct rwsem_waiter *waiter, *tmp;
    long oldcount, woken = 0, adjustment = 0;
    struct list_head wlist;

    waiter = rwsem_first_waiter(sem);

    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (wake_type == RWSEM_WAKE_ANY)
            wake_q_add(wake_q, waiter->task);
        return;
    }

    // Too many readers: granting more would overflow the count.
    if (atomic_long_read(&sem->count) < 0)
        return;

    if (wake_type != RWSEM_WAKE_READ_OWNED) {
        // Take a first read lock for the readers before waking anyone, so
        // that a writer cannot slip in while they are being counted.
        adjustment = RWSEM_READER_BIAS;
        oldcount = atomic_long_fetch_add(adjustment, &sem->count);
        if (oldcount & RWSEM_WRITER_MASK) {
            // A writer stole it. A reader kept waiting too long asks for
            // the next handoff.
            if (time_after(jiffies, waiter->timeout)) {
                if (!(oldcount & RWSEM_FLAG_HANDOFF))
                    adjustment -= RWSEM_FLAG_HANDOFF;
                waiter->handoff_set = true;
            }
            atomic_long_add(-adjustment, &sem->count);
            return;
        }
        __rwsem_set_reader_owned(sem, waiter->task);
    }

    // Every queued reader, wherever it stands, up to the limit.
    INIT_LIST_HEAD(&wlist);
    list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
        if (waiter->type == RWSEM_WAITING_FOR_WRITE)
            continue;
        woken++;
        list_move_tail(&waiter->list, &wlist);
        if (woken >= MAX_READERS_WAKEUP)
            break;
    }

    adjustment = woken * RWSEM_READER_BIAS - adjustment;

    oldcount = atomic_long_read(&sem->count);
    if (list_empty(&sem->wait_list)) {
        adjustment -= RWSEM_FLAG_WAITERS;
        if (oldcount & RWSEM_FLAG_HANDOFF)
            adjustment -= RWSEM_FLAG_HANDOFF;
    } else if (woken) {
        // The handoff was for a reader, which has it now.
        if (oldcount & RWSEM_FLAG_HANDOFF)
            adjustment -= RWSEM_FLAG_HANDOFF;
    }
    if (adjustment)
        atomic_long_add(adjustment, &sem->count);

    // Second pass: tell each granted reader. Once its task pointer is
    // cleared it may return and its waiter record vanish, so nothing of the
    // record is touched after that; the task reference keeps the task.
    list_for_each_entry_safe(waiter, tmp, &wlist, list) {
        struct task_struct *tsk = waiter->task;

        get_task_struct(tsk);
        smp_store_release(&waiter->task, nullptr);
        wake_q_add_safe(wake_q, tsk);
    }
}

// Removes a waiter that gives up, waking the next ones if it was at the
// head; releases wait_lock.
static void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter,
                                  struct wake_q_head *wake_q)
{
    bool first = rwsem_first_waiter(sem) == waiter;

    wake_q_init(wake_q);
    if (rwsem_del_waiter(sem, waiter) && first)
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
    raw_spin_unlock_irq(&sem->wait_lock);
    if (!wake_q_empty(wake_q))
        wake_up_q(wake_q);
}

// After a new waiter joined: if nobody holds the lock for writing, wake
// whoever can go now.
static void rwsem_cond_wake_waiter(struct rw_semaphore *sem, long count, struct wake_q_head *wake_q)
{
    enum rwsem_wake_type wake_type;

    if (count & RWSEM_WRITER_MASK)
        return;

    if (count & RWSEM_READER_MASK) {
        wake_type = RWSEM_WAKE_READERS;
    } else {
        wake_type = RWSEM_WAKE_ANY;
        clear_nonspinnable(sem);
    }
    rwsem_mark_wake(sem, wake_type, wake_q);
}

// A queued writer's attempt, with wait_lock held. While the lock is held
// it may instead set the handoff flag (real-time, or waited too long).
static bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
    struct rwsem_waiter *first = rwsem_first_waiter(sem);
    long count, next;

    count = atomic_long_read(&sem->count);
    do {
        bool has_handoff = count & RWSEM_FLAG_HANDOFF;

        if (has_handoff && first->handoff_set && waiter != first)
            return false;

        next = count;
        if (count & RWSEM_LOCK_MASK) {
            if (has_handoff || (!rt_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
                return false;
            next |= RWSEM_FLAG_HANDOFF;
        } else {
            next |= RWSEM_WRITER_LOCKED;
            next &= ~RWSEM_FLAG_HANDOFF;
            if (list_is_singular(&sem->wait_list))
                next &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, next));

    if (next & RWSEM_FLAG_HANDOFF) {
        first->handoff_set = true;
        return false;
    }

    list_del(&waiter->list);
    rwsem_set_owner(sem);
    return true;
}

static void rwsem_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    DEFINE_WAKE_Q(wake_q);

    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (!list_empty(&sem->wait_list))
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    wake_up_q(&wake_q);
}

static void rwsem_downgrade_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    DEFINE_WAKE_Q(wake_q);

    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (!list_empty(&sem->wait_list))
        rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    wake_up_q(&wake_q);
}

// ---- Writers' optimistic spinning --------------------------------------

static bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);

    while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
        if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | RWSEM_WRITER_LOCKED)) {
            rwsem_set_owner(sem);
            return true;
        }
    }
    return false;
}

static bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
    struct task_struct *owner;
    unsigned long flags;
    bool ret = true;

    if (need_resched())
        return false;

    preempt_disable();
    owner = rwsem_owner_flags(sem, &flags);
    if ((flags & RWSEM_NONSPINNABLE) || (owner && !(flags & RWSEM_READER_OWNED) && !owner_on_cpu(owner)))
        ret = false;
    preempt_enable();
    return ret;
}

// Spins while a writer owner runs; returns the state of whatever owns the
// lock when the owner word changes, or non-spinnable when spinning must end.
static enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
    struct task_struct *owner, *now;
    unsigned long flags, now_flags;
    enum owner_state state;

    owner = rwsem_owner_flags(sem, &flags);
    state = rwsem_owner_state(owner, flags);
    if (state != OWNER_WRITER)
        return state;

    for (;;) {
        now = rwsem_owner_flags(sem, &now_flags);
        if (now != owner || now_flags != flags) {
            state = rwsem_owner_state(now, now_flags);
            break;
        }
        barrier();
        if (need_resched() || !owner_on_cpu(owner)) {
            state = OWNER_NONSPINNABLE;
            break;
        }
        cpu_relax();
    }
    return state;
}

// How long a writer may spin on reader owners: 10 us plus half a
// microsecond per reader, at most 25 us.
static inline u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);
    int readers = count >> RWSEM_READER_SHIFT;

    if (readers > 30)
        readers = 30;
    return sched_clock() + ((readers + 20) * NSEC_PER_USEC) / 2;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
    enum owner_state prev_owner_state = OWNER_NULL;
    u64 rspin_threshold = 0;
    bool taken = false;
    int loop = 0;

    if (!osq_lock(&sem->osq))
        return false;

    for (;;) {
        enum owner_state owner_state = rwsem_spin_on_owner(sem);

        if (!(owner_state & OWNER_SPINNABLE))
            break;

        taken = rwsem_try_write_lock_unqueued(sem);
        if (taken)
            break;

        // Readers give no sign of when they leave: spin on them for a
        // bounded time only, then mark the lock so that writers queue.
        if (owner_state == OWNER_READER) {
            if (prev_owner_state != OWNER_READER) {
                if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
                    break;
                rspin_threshold = rwsem_rspin_threshold(sem);
                loop = 0;
            } else if (!(++loop & 0xf) && sched_clock() > rspin_threshold) {
                rwsem_set_nonspinnable(sem);
                break;
            }
        }

        if (owner_state != OWNER_WRITER) {
            if (need_resched())
                break;
            // A real-time spinner could keep a lower-priority owner from
            // ever running on this CPU.
            if (rt_task(current) && prev_owner_state != OWNER_WRITER)
                break;
        }

        prev_owner_state = owner_state;
        cpu_relax();
    }
    osq_unlock(&sem->osq);
    return taken;
}

// ---- Slow paths --------------------------------------------------------

static int rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state)
{
    long adjustment = -RWSEM_READER_BIAS;
    long rcnt = count >> RWSEM_READER_SHIFT;
    struct rwsem_waiter waiter;
    DEFINE_WAKE_Q(wake_q);

    // With readers likely holding it, stealing could starve a queued
    // writer indefinitely: queue instead.
    if ((atomic_long_read(&sem->owner) & RWSEM_READER_OWNED) && rcnt > 1 && !(count & RWSEM_WRITER_LOCKED))
        goto queue;

    // No writer and no handoff: the bias already added holds the lock.
    if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
        rwsem_set_reader_owned(sem);
        // The first reader in brings the queued readers along.
        if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS)) {
            raw_spin_lock_irq(&sem->wait_lock);
            if (!list_empty(&sem->wait_list))
                rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
            raw_spin_unlock_irq(&sem->wait_lock);
            wake_up_q(&wake_q);
        }
        return 0;
    }

queue:
    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_READ;
    waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
    waiter.handoff_set = false;

    raw_spin_lock_irq(&sem->wait_lock);
    if (list_empty(&sem->wait_list)) {
        // Nobody queued and no writer: the bias grants the lock after all.
        if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_MASK)) {
            smp_rmb();
            raw_spin_unlock_irq(&sem->wait_lock);
            rwsem_set_reader_owned(sem);
            return 0;
        }
        adjustment += RWSEM_FLAG_WAITERS;
    }
    rwsem_add_waiter(sem, &waiter);

    count = atomic_long_add_return(adjustment, &sem->count);
    rwsem_cond_wake_waiter(sem, count, &wake_q);
    raw_spin_unlock_irq(&sem->wait_lock);
    if (!wake_q_empty(&wake_q))
        wake_up_q(&wake_q);

    trace_contention_begin(sem, LCB_F_READ);
    for (;;) {
        set_current_state(state);
        if (!smp_load_acquire(&waiter.task))
            break;
        if (signal_pending_state(state, current)) {
            raw_spin_lock_irq(&sem->wait_lock);
            if (waiter.task)
                goto out_nolock;
            // The grant came first: keep the lock.
            raw_spin_unlock_irq(&sem->wait_lock);
            break;
        }
        schedule_preempt_disabled();
    }
    __set_current_state(TASK_RUNNING);
    trace_contention_end(sem, 0);
    return 0;

out_nolock:
    rwsem_del_wake_waiter(sem, &waiter, &wake_q);
    __set_current_state(TASK_RUNNING);
    trace_contention_end(sem, -EINTR);
    return -EINTR;
}

static int rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
    struct rwsem_waiter waiter;
    DEFINE_WAKE_Q(wake_q);

    if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
        return 0;

    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_WRITE;
    waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
    waiter.handoff_set = false;

    raw_spin_lock_irq(&sem->wait_lock);
    rwsem_add_waiter(sem, &waiter);

    if (rwsem_first_waiter(sem) != &waiter) {
        rwsem_cond_wake_waiter(sem, atomic_long_read(&sem->count), &wake_q);
        if (!wake_q_empty(&wake_q)) {
            raw_spin_unlock_irq(&sem->wait_lock);
            wake_up_q(&wake_q);
            wake_q_init(&wake_q);
            raw_spin_lock_irq(&sem->wait_lock);
        }
    } else {
        atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
    }

    set_current_state(state);
    trace_contention_begin(sem, LCB_F_WRITE);
    for (;;) {
        if (rwsem_try_write_lock(sem, &waiter))
            break;

        raw_spin_unlock_irq(&sem->wait_lock);

        if (signal_pending_state(state, current))
            goto out_nolock;

        // The waiter the handoff is for spins on a running owner rather
        // than sleep through the moment the lock is free.
        if (waiter.handoff_set && rwsem_spin_on_owner(sem) == OWNER_NULL)
            goto trylock_again;

        schedule_preempt_disabled();
        set_current_state(state);
trylock_again:
        raw_spin_lock_irq(&sem->wait_lock);
    }
    __set_current_state(TASK_RUNNING);
    raw_spin_unlock_irq(&sem->wait_lock);
    trace_contention_end(sem, 0);
    return 0;

out_nolock:
    __set_current_state(TASK_RUNNING);
    raw_spin_lock_irq(&sem->wait_lock);
    rwsem_del_wake_waiter(sem, &waiter, &wake_q);
    trace_contention_end(sem, -EINTR);
    return -EINTR;
}

// ---- Entry points ------------------------------------------------------

static inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
    long count;
    int ret = 0;

    preempt_disable();
    if (!rwsem_read_trylock(sem, &count))
        ret = rwsem_down_read_slowpath(sem, count, state);
    preempt_enable();
    return ret;
}

void down_read(struct rw_semaphore *sem) { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_interruptible(struct rw_semaphore *sem) { return __down_read_common(sem, TASK_INTERRUPTIBLE); }
int down_read_killable(struct rw_semaphore *sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(struct rw_semaphore *sem)
{
    int ret = 0;
    long tmp;

    preempt_disable();
    tmp = atomic_long_read(&sem->count);
    while (!(tmp & RWSEM_READ_FAILED_MASK)) {
        if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, tmp + RWSEM_READER_BIAS)) {
            rwsem_set_reader_owned(sem);
            ret = 1;
            break;
        }
    }
    preempt_enable();
    return ret;
}

static inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
    int ret = 0;

    preempt_disable();
    if (!rwsem_write_trylock(sem))
        ret = rwsem_down_write_slowpath(sem, state);
    preempt_enable();
    return ret;
}

void down_write(struct rw_semaphore *sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(struct rw_semaphore *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(struct rw_semaphore *sem)
{
    int ret;

    preempt_disable();
    ret = rwsem_write_trylock(sem);
    preempt_enable();
    return ret;
}

void up_read(struct rw_semaphore *sem)
{
    long tmp;

    preempt_disable();
    tmp = atomic_long_add_return_release(-(long)RWSEM_READER_BIAS, &sem->count);
    // Nobody holds it any more and somebody waits.
    if ((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS) {
        clear_nonspinnable(sem);
        rwsem_wake(sem);
    }
    preempt_enable();
}

void up_write(struct rw_semaphore *sem)
{
    long tmp;

    preempt_disable();
    rwsem_clear_owner(sem);
    tmp = atomic_long_fetch_add_release(-(long)RWSEM_WRITER_LOCKED, &sem->count);
    if (tmp & RWSEM_FLAG_WAITERS)
        rwsem_wake(sem);
    preempt_enable();
}

void downgrade_write(struct rw_semaphore *sem)
{
    long tmp;

    preempt_disable();
    tmp = atomic_long_fetch_add_release(-(long)RWSEM_WRITER_LOCKED + (long)RWSEM_READER_BIAS, &sem->count);
    rwsem_set_reader_owned(sem);
    if (tmp & RWSEM_FLAG_WAITERS)
        rwsem_downgrade_wake(sem);
    preempt_enable();
}
