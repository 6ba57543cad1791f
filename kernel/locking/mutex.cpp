// Mutexes and wound/wait mutexes.
//
// The owner word is the whole protocol: the owning task in bits 3 and up,
// and three flags below (mutex.h). The fast paths are one compare-and-
// exchange of an entirely zero word to the current task and back; anything
// else (a flag set, an owner present) goes to the slow paths here.
//
// A contended locker first spins while the owner runs on another CPU, then
// queues on wait_list under wait_lock and sleeps. The first waiter, once
// woken, may set the handoff flag: the next unlock then gives the lock to it
// directly (owner = waiter | pickup) instead of releasing it to whoever
// comes first.
#include "mutex.h"
#include "lock_events.h"
#include <norix/ww_mutex.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/kernel.h>

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
    atomic_long_set(&lock->owner, 0);
    raw_spin_lock_init(&lock->wait_lock);
    osq_lock_init(&lock->osq);
    INIT_LIST_HEAD(&lock->wait_list);
}

static inline unsigned long __owner_flags(unsigned long owner) { return owner & MUTEX_FLAGS; }
static inline struct task_struct *__owner_task(unsigned long owner)
{
    return (struct task_struct *)(owner & ~MUTEX_FLAGS);
}

// The try-acquire step of every path. With handoff set, a first waiter
// that finds the lock owned asks for a handoff instead. Returns null when
// the lock was taken, else the owner found.
static struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff)
{
    unsigned long curr = (unsigned long)current;
    long owner = atomic_long_read(&lock->owner);

    for (;;) {
        unsigned long flags = __owner_flags(owner);
        unsigned long task = owner & ~MUTEX_FLAGS;

        if (task) {
            if (flags & MUTEX_FLAG_PICKUP) {
                // Handed over: only its addressee may take it.
                if (task != curr)
                    break;
                flags &= ~MUTEX_FLAG_PICKUP;
            } else if (handoff) {
                if (flags & MUTEX_FLAG_HANDOFF)
                    break;
                flags |= MUTEX_FLAG_HANDOFF;
            } else {
                break;
            }
        } else {
            task = curr;
        }

        if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, (long)(task | flags))) {
            if (task == curr)
                return nullptr;
            break;
        }
    }
    return __owner_task(owner);
}

static inline bool __mutex_trylock_or_handoff(struct mutex *lock, bool handoff)
{
    return !__mutex_trylock_common(lock, handoff);
}

static inline bool __mutex_trylock(struct mutex *lock) { return !__mutex_trylock_common(lock, false); }

static __always_inline bool __mutex_trylock_fast(struct mutex *lock)
{
    long zero = 0;
    return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)current);
}

static __always_inline bool __mutex_unlock_fast(struct mutex *lock)
{
    long curr = (long)current;
    return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0L);
}

static inline void __mutex_set_flag(struct mutex *lock, unsigned long flag) { atomic_long_or(flag, &lock->owner); }

static inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
    return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

// Links the waiter before `list` (the tail for a plain waiter).
static void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *list)
{
    list_add_tail(&waiter->list, list);
    if (__mutex_waiter_is_first(lock, waiter))
        __mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

// The last waiter to leave clears all three flags at once: with nobody
// waiting, none of them can mean anything.
static void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
    list_del(&waiter->list);
    if (list_empty(&lock->wait_list))
        atomic_long_and(~(long)MUTEX_FLAGS, &lock->owner);
}

// Gives the lock to task (marked for pickup), or releases it when task is
// null, keeping the waiters flag.
static void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
    long owner = atomic_long_read(&lock->owner);

    for (;;) {
        long next = (owner & MUTEX_FLAG_WAITERS) | (long)task;
        if (task)
            next |= MUTEX_FLAG_PICKUP;
        if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, next))
            break;
    }
}

// ---- Wound/wait rules --------------------------------------------------

// Whether context a is younger (a later ticket) than b.
static inline bool __ww_ctx_less(struct ww_acquire_ctx *a, struct ww_acquire_ctx *b)
{
    return (long)(a->stamp - b->stamp) > 0;
}

static inline void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx)
{
    ww->ctx = ww_ctx;
    ww_ctx->acquired++;
}

// Wait-die: a waiter younger than the context now acquiring, and holding
// locks, must die; wake it so that it notices. True for every wait-die
// context (the caller's walk stops at the first waiter with a context).
static bool __ww_mutex_die(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
    if (!ww_ctx->is_wait_die)
        return false;
    if (waiter->ww_ctx->acquired > 0 && __ww_ctx_less(waiter->ww_ctx, ww_ctx))
        wake_up_process(waiter->task);
    return true;
}

// Wound-wait: an older context that holds locks wounds a younger holder,
// waking its owner so that it backs off at its next blocking point.
static bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct ww_acquire_ctx *hold_ctx)
{
    struct task_struct *owner = __mutex_owner(lock);

    if (!hold_ctx || !owner)
        return false;
    if (ww_ctx->acquired > 0 && __ww_ctx_less(hold_ctx, ww_ctx)) {
        hold_ctx->wounded = 1;
        if (owner != current)
            wake_up_process(owner);
        return true;
    }
    return false;
}

// After ww_ctx took the lock: the first waiters with a context may have to
// die (wait-die) or may wound the new holder (wound-wait).
static void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    struct mutex_waiter *cur;

    list_for_each_entry(cur, &lock->wait_list, list) {
        if (!cur->ww_ctx)
            continue;
        if (__ww_mutex_die(lock, cur, ww_ctx) || __ww_mutex_wound(lock, cur->ww_ctx, ww_ctx))
            break;
    }
}

// Records a fast-path acquisition. The store of ww->ctx and the read of the
// waiters flag are ordered against a waiter's flag store and ctx read, so at
// least one side runs the wound check.
static void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    ww_mutex_lock_acquired(lock, ctx);
    smp_mb();
    if (!(atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS))
        return;
    raw_spin_lock(&lock->base.wait_lock);
    __ww_mutex_check_waiters(&lock->base, ctx);
    raw_spin_unlock(&lock->base.wait_lock);
}

// Whether a waiting context must back off now.
static int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx)
{
    struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
    struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
    struct mutex_waiter *cur;

    if (ctx->acquired == 0)
        return 0;

    if (!ctx->is_wait_die)
        return ctx->wounded ? -EDEADLK : 0;

    if (hold_ctx && __ww_ctx_less(ctx, hold_ctx))
        return -EDEADLK;

    // An older context may wait ahead of us: then we die as well.
    for (cur = list_prev_entry(waiter, list); !list_entry_is_head(cur, &lock->wait_list, list);
         cur = list_prev_entry(cur, list)) {
        if (cur->ww_ctx)
            return -EDEADLK;
    }
    return 0;
}

// Queues a waiter: plain waiters at the tail; context waiters in stamp
// order among the waiters with a context, so that the oldest is served
// first.
static int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    struct list_head *pos = &lock->wait_list;
    struct mutex_waiter *cur;

    if (!ww_ctx) {
        __mutex_add_waiter(lock, waiter, pos);
        return 0;
    }

    list_for_each_entry_reverse(cur, &lock->wait_list, list) {
        if (!cur->ww_ctx)
            continue;
        if (__ww_ctx_less(ww_ctx, cur->ww_ctx)) {
            // An older transaction waits ahead: under wait-die, a context
            // holding locks dies instead of waiting behind it.
            if (ww_ctx->is_wait_die && ww_ctx->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = &cur->list;
        __ww_mutex_die(lock, cur, ww_ctx);
    }

    __mutex_add_waiter(lock, waiter, pos);

    if (!ww_ctx->is_wait_die) {
        struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
        smp_mb();
        __ww_mutex_wound(lock, ww_ctx, READ_ONCE(ww->ctx));
    }
    return 0;
}

// ---- Optimistic spinning -----------------------------------------------

// Spins while `owner` holds the lock and runs. True when the owner changed
// (worth another try), false when spinning should stop.
static bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner, struct ww_acquire_ctx *ww_ctx,
                                struct mutex_waiter *waiter)
{
    while (__mutex_owner(lock) == owner) {
        barrier();
        if (!owner_on_cpu(owner) || need_resched())
            return false;
        if (ww_ctx) {
            struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
            // A transaction holding locks must not spin on one whose holder
            // may in turn wait for it.
            if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx))
                return false;
            if (!waiter && (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS))
                return false;
            if (waiter && !__mutex_waiter_is_first(lock, waiter))
                return false;
        }
        cpu_relax();
    }
    return true;
}

static bool mutex_can_spin_on_owner(struct mutex *lock)
{
    struct task_struct *owner;

    if (need_resched())
        return false;
    owner = __mutex_owner(lock);
    return owner ? owner_on_cpu(owner) : true;
}

// Spins for the lock while its owner runs. A locker without a waiter
// record first queues on the spin queue, so that only one CPU at a time
// spins on the owner word; the first waiter (with a record) spins directly.
static bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
    if (!waiter) {
        if (!mutex_can_spin_on_owner(lock))
            goto fail;
        if (!osq_lock(&lock->osq))
            goto fail;
    }

    for (;;) {
        struct task_struct *owner = __mutex_trylock_common(lock, false);
        if (!owner)
            break;
        if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
            goto fail_unlock;
        cpu_relax();
    }

    if (!waiter)
        osq_unlock(&lock->osq);
    return true;

fail_unlock:
    if (!waiter)
        osq_unlock(&lock->osq);
fail:
    // Spinning stopped for a reschedule: take it now rather than go to
    // sleep with it pending.
    if (need_resched()) {
        __set_current_state(TASK_RUNNING);
        schedule_preempt_disabled();
    }
    return false;
}

// ---- The common lock routine -------------------------------------------

static int __mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx)
{
    struct mutex_waiter waiter;
    struct ww_mutex *ww = nullptr;
    int ret;

    if (ww_ctx) {
        ww = container_of(lock, struct ww_mutex, base);
        if (ww_ctx == READ_ONCE(ww->ctx))
            return -EALREADY;
        // A context that holds nothing starts afresh.
        if (ww_ctx->acquired == 0)
            ww_ctx->wounded = 0;
    }

    preempt_disable();
    trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
    if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
        if (ww_ctx)
            ww_mutex_set_context_fastpath(ww, ww_ctx);
        trace_contention_end(lock, 0);
        preempt_enable();
        return 0;
    }

    raw_spin_lock(&lock->wait_lock);
    if (__mutex_trylock(lock)) {
        if (ww_ctx)
            __ww_mutex_check_waiters(lock, ww_ctx);
        goto skip_wait;
    }

    waiter.task = current;
    waiter.ww_ctx = ww_ctx;
    if (!ww_ctx) {
        __mutex_add_waiter(lock, &waiter, &lock->wait_list);
    } else {
        ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx);
        if (ret)
            goto err_early_kill;
    }

    set_current_state(state);
    trace_contention_begin(lock, LCB_F_MUTEX);
    for (;;) {
        bool first;

        // Under wait_lock, before the signal test: a handoff that reached
        // us meanwhile is taken, never lost to the signal.
        if (__mutex_trylock(lock))
            goto acquired;

        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            goto err;
        }

        if (ww_ctx) {
            ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
            if (ret)
                goto err;
        }

        raw_spin_unlock(&lock->wait_lock);
        schedule_preempt_disabled();

        first = __mutex_waiter_is_first(lock, &waiter);
        set_current_state(state);
        if (__mutex_trylock_or_handoff(lock, first))
            break;

        if (first) {
            trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
            if (mutex_optimistic_spin(lock, ww_ctx, &waiter))
                break;
            trace_contention_begin(lock, LCB_F_MUTEX);
        }

        raw_spin_lock(&lock->wait_lock);
    }
    raw_spin_lock(&lock->wait_lock);
acquired:
    __set_current_state(TASK_RUNNING);
    if (ww_ctx && !ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
        __ww_mutex_check_waiters(lock, ww_ctx);
    __mutex_remove_waiter(lock, &waiter);
skip_wait:
    trace_contention_end(lock, 0);
    if (ww_ctx)
        ww_mutex_lock_acquired(ww, ww_ctx);
    raw_spin_unlock(&lock->wait_lock);
    preempt_enable();
    return 0;

err:
    __set_current_state(TASK_RUNNING);
    __mutex_remove_waiter(lock, &waiter);
err_early_kill:
    trace_contention_end(lock, ret);
    raw_spin_unlock(&lock->wait_lock);
    preempt_enable();
    return ret;
}

noinline void __mutex_lock_slowpath(struct mutex *lock) { __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }

noinline int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

noinline int __mutex_lock_killable_slowpath(struct mutex *lock)
{
    return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

noinline int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

noinline int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

void mutex_lock(struct mutex *lock)
{
    if (!__mutex_trylock_fast(lock))
        __mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(struct mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_killable_slowpath(lock);
}

void mutex_lock_io(struct mutex *lock)
{
    int token = io_schedule_prepare();
    mutex_lock(lock);
    io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock) { return __mutex_trylock(lock); }

// Releases the lock (or, with a handoff requested, passes it to the first
// waiter) and wakes the first waiter.
noinline void __mutex_unlock_slowpath(struct mutex *lock, unsigned long ip)
{
    struct task_struct *next = nullptr;
    DEFINE_WAKE_Q(wake_q);
    long owner = atomic_long_read(&lock->owner);

    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF)
            break;
        if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, (long)__owner_flags(owner))) {
            if (owner & MUTEX_FLAG_WAITERS)
                break;
            return;
        }
    }

    raw_spin_lock(&lock->wait_lock);
    if (!list_empty(&lock->wait_list)) {
        struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
        next = waiter->task;
        wake_q_add(&wake_q, next);
    }
    if (owner & MUTEX_FLAG_HANDOFF)
        __mutex_handoff(lock, next);
    raw_spin_unlock(&lock->wait_lock);

    wake_up_q(&wake_q);
}

void mutex_unlock(struct mutex *lock)
{
    if (__mutex_unlock_fast(lock))
        return;
    __mutex_unlock_slowpath(lock, (unsigned long)__builtin_return_address(0));
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
    // Not the last reference: no need for the lock.
    if (atomic_add_unless(cnt, -1, 1))
        return 0;
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

// ---- Wound/wait entry points -------------------------------------------

void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}

void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
    ctx->task = current;
    ctx->stamp = atomic_long_inc_return_relaxed(&ww_class->stamp);
    ctx->acquired = 0;
    ctx->wounded = 0;
    ctx->is_wait_die = ww_class->is_wait_die;
}

int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (__mutex_trylock_fast(&lock->base)) {
        if (ctx)
            ww_mutex_set_context_fastpath(lock, ctx);
        return 0;
    }
    return __ww_mutex_lock_slowpath(lock, ctx);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (__mutex_trylock_fast(&lock->base)) {
        if (ctx)
            ww_mutex_set_context_fastpath(lock, ctx);
        return 0;
    }
    return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

int ww_mutex_trylock(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
    if (!ctx)
        return mutex_trylock(&ww->base);
    if (ctx->acquired == 0)
        ctx->wounded = 0;
    if (__mutex_trylock(&ww->base)) {
        ww_mutex_set_context_fastpath(ww, ctx);
        return 1;
    }
    return 0;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}
