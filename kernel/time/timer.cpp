// The timer wheel. Each CPU has two bases (standard and deferrable); each
// base has 8 levels of 64 buckets, level n with a granularity of 8^n
// jiffies. A timer goes into the bucket of the first level that can hold its
// delta, rounded up to the next bucket boundary, so it is never run early.
#include <norix/timer.h>
#include "timer_internal.h"
#include <norix/hrtimer.h>
#include <norix/interrupt.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/sched.h>
#include <norix/bitops.h>
#include <norix/find.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/mutex.h>
#include <norix/workqueue.h>
#include <asm/processor.h>

DEFINE_PER_CPU_ALIGNED(struct timer_base[NR_BASES], timer_bases);

int sysctl_timer_migration = 1;
// Plain flags standing for static keys: turned on once idle tick stopping
// is active (timers_update_nohz), changed only under timer_keys_mutex.
bool timers_nohz_active;
bool timers_migration_enabled;
static DEFINE_MUTEX(timer_keys_mutex);


// __mod_timer option bits.
enum : unsigned int {
    MOD_TIMER_PENDING_ONLY = 0x01,
    MOD_TIMER_REDUCE = 0x02,
    MOD_TIMER_NOTPENDING = 0x04,
};

static inline unsigned int timer_get_idx(const struct timer_list *timer)
{
    return (timer->flags & TIMER_F_INDEX) >> TIMER_F_ARRAYSHIFT;
}

static inline void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
    timer->flags = (timer->flags & ~TIMER_F_INDEX) | (idx << TIMER_F_ARRAYSHIFT);
}

// Bucket of `expires` at level lvl, rounded up to the next bucket boundary.
static inline unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
    expires = (expires >> LVL_SHIFT(lvl)) + 1;
    *bucket_expiry = expires << LVL_SHIFT(lvl);
    return LVL_OFFS(lvl) + (expires & LVL_MASK);
}

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
    unsigned long delta = expires - clk;

    for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++) {
        if (delta < LVL_START(lvl + 1))
            return calc_index(expires, lvl, bucket_expiry);
    }
    if ((long)delta < 0) {
        // Already expired: run at the next processing.
        *bucket_expiry = clk;
        return clk & LVL_MASK;
    }
    if (delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

static inline struct timer_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
    int index = (tflags & TIMER_F_DEFERRABLE) ? BASE_DEF : BASE_STD;
    return per_cpu_ptr(&timer_bases[index], cpu);
}

static inline struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
    return get_timer_cpu_base(tflags, smp_processor_id());
}

static inline struct timer_base *get_timer_base(u32 tflags) { return get_timer_cpu_base(tflags, tflags & TIMER_F_CPU); }

static inline struct timer_base *get_target_base(struct timer_base *base, u32 tflags)
{
    if (READ_ONCE(timers_migration_enabled) && !(tflags & TIMER_F_PINNED))
        return get_timer_cpu_base(tflags, get_nohz_timer_target());
    return get_timer_this_cpu_base(tflags);
}

// A non-deferrable timer that becomes the first of an idle CPU's base must
// wake that CPU so it re-evaluates its next event.
static void trigger_dyntick_cpu(struct timer_base *base, struct timer_list *timer)
{
    if (!READ_ONCE(timers_nohz_active) || (timer->flags & TIMER_F_DEFERRABLE))
        return;
    if (base->is_idle)
        wake_up_nohz_cpu(base->cpu);
}

static void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx,
                          unsigned long bucket_expiry)
{
    hlist_add_head(&timer->entry, base->vectors + idx);
    __set_bit(idx, base->pending_map);
    timer_set_idx(timer, idx);

    if (time_before(bucket_expiry, base->next_expiry)) {
        // Read locklessly by run_local_timers and __run_timers.
        WRITE_ONCE(base->next_expiry, bucket_expiry);
        base->timers_pending = true;
        base->next_expiry_recalc = false;
        trigger_dyntick_cpu(base, timer);
    }
}

static void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
    unsigned long bucket_expiry;
    unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
    enqueue_timer(base, timer, idx, bucket_expiry);
}

static inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
    struct hlist_node *entry = &timer->entry;

    __hlist_del(entry);
    if (clear_pending)
        entry->pprev = nullptr;
    entry->next = (struct hlist_node *)LIST_POISON2;
}

static int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
    unsigned int idx = timer_get_idx(timer);

    if (!timer_pending(timer))
        return 0;
    // The only timer of its bucket: the bucket empties.
    if (timer->entry.pprev == &base->vectors[idx].first && !timer->entry.next) {
        __clear_bit(idx, base->pending_map);
        base->next_expiry_recalc = true;
    }
    detach_timer(timer, clear_pending);
    return 1;
}

// Brings an idle base's clock up to jiffies (or up to its first timer), so
// that a new timer is placed relative to now and not to a stale clock.
static void forward_timer_base(struct timer_base *base)
{
    unsigned long jnow = READ_ONCE(jiffies);

    if ((long)(jnow - base->clk) < 1)
        return;
    if (time_after(base->next_expiry, jnow)) {
        base->clk = jnow;
    } else {
        if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
            return;
        base->clk = base->next_expiry;
    }
}

// Takes the lock of the base that holds the timer; the lock follows a timer
// that migrates meanwhile (MIGRATING is set while no lock covers it).
static struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
    for (;;) {
        u32 tf = READ_ONCE(timer->flags);

        if (!(tf & TIMER_F_MIGRATING)) {
            struct timer_base *base = get_timer_base(tf);

            raw_spin_lock_irqsave(&base->lock, *flags);
            if (READ_ONCE(timer->flags) == tf)
                return base;
            raw_spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
    if (WARN_ON_ONCE(flags & ~TIMER_F_INIT_FLAGS))
        flags &= TIMER_F_INIT_FLAGS;
    timer->entry.pprev = nullptr;
    timer->entry.next = (struct hlist_node *)LIST_POISON2;
    timer->function = func;
    timer->flags = flags | raw_smp_processor_id();
}

static int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
    unsigned long clk = 0, flags, bucket_expiry = 0;
    struct timer_base *base, *new_base;
    unsigned int idx = ~0u;
    int ret = 0;

    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
        long diff = (long)(timer->expires - expires);

        // Re-arming to the same expiry, or a reduce that would move it
        // later, changes nothing.
        if (!diff)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && diff <= 0)
            return 1;

        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);

        if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
            ret = 1;
            goto out_unlock;
        }

        clk = base->clk;
        idx = calc_wheel_index(expires, clk, &bucket_expiry);
        // Same bucket: only the expiry changes, the lists stay as they are.
        if (timer_pending(timer) && idx == timer_get_idx(timer)) {
            if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
                timer->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    } else {
        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);
    }

    ret = detach_if_pending(timer, base, false);
    if (!ret && (options & MOD_TIMER_PENDING_ONLY))
        goto out_unlock;

    new_base = get_target_base(base, timer->flags);
    // A timer whose callback runs stays on its base: timer_delete_sync
    // looks for the running callback there.
    if (base != new_base && base->running_timer != timer) {
        timer->flags |= TIMER_F_MIGRATING;
        raw_spin_unlock(&base->lock);
        base = new_base;
        raw_spin_lock(&base->lock);
        WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_F_MIGRATING | TIMER_F_CPU)) | base->cpu);
        forward_timer_base(base);
    }

    timer->expires = expires;
    if (idx != ~0u && clk == base->clk)
        enqueue_timer(base, timer, idx, bucket_expiry);
    else
        internal_add_timer(base, timer);

out_unlock:
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
    struct timer_base *new_base, *base;
    unsigned long flags;

    if (WARN_ON_ONCE(timer_pending(timer)))
        return;

    new_base = get_timer_cpu_base(timer->flags, cpu);
    base = lock_timer_base(timer, &flags);
    if (!timer->function)
        goto out_unlock;

    if (base != new_base) {
        timer->flags |= TIMER_F_MIGRATING;
        raw_spin_unlock(&base->lock);
        base = new_base;
        raw_spin_lock(&base->lock);
        WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_F_MIGRATING | TIMER_F_CPU)) | cpu);
    }
    forward_timer_base(base);
    internal_add_timer(base, timer);
out_unlock:
    raw_spin_unlock_irqrestore(&base->lock, flags);
}

static int __timer_delete(struct timer_list *timer, bool shutdown)
{
    struct timer_base *base;
    unsigned long flags;
    int ret = 0;

    // A shutdown takes the lock even for an idle timer, so that a
    // concurrent arming sees the cleared function.
    if (timer_pending(timer) || shutdown) {
        base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, base, true);
        if (shutdown)
            timer->function = nullptr;
        raw_spin_unlock_irqrestore(&base->lock, flags);
    }
    return ret;
}

int timer_delete(struct timer_list *timer) { return __timer_delete(timer, false); }
int timer_shutdown(struct timer_list *timer) { return __timer_delete(timer, true); }

// -1 when the callback runs right now; *running_cpu then names its CPU.
static int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown, unsigned int *running_cpu)
{
    struct timer_base *base;
    unsigned long flags;
    int ret = -1;

    base = lock_timer_base(timer, &flags);
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, base, true);
    else if (running_cpu)
        *running_cpu = base->cpu;
    if (shutdown)
        timer->function = nullptr;
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) { return __try_to_del_timer_sync(timer, false, nullptr); }

static int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
    // A hard interrupt may have interrupted this very timer's callback in
    // the softirq of this CPU: waiting for it would spin forever. Only an
    // IRQSAFE callback (run with interrupts off) cannot be interrupted so.
    bool from_hardirq = in_hardirq() && !(timer->flags & TIMER_F_IRQSAFE);
    unsigned int running_cpu = 0;
    int ret;

    WARN(from_hardirq, "timer: synchronous delete of %ps from hard interrupt context\n", timer->function);

    for (;;) {
        ret = __try_to_del_timer_sync(timer, shutdown, &running_cpu);
        if (ret >= 0)
            return ret;
        if (from_hardirq && running_cpu == smp_processor_id()) {
            // Cannot wait: take it off the wheel if it re-armed itself and
            // leave the running callback alone.
            return __timer_delete(timer, shutdown);
        }
        cpu_relax();
    }
}

int timer_delete_sync(struct timer_list *timer) { return __timer_delete_sync(timer, false); }
int timer_shutdown_sync(struct timer_list *timer) { return __timer_delete_sync(timer, true); }

static void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned long baseclk)
{
    int count = preempt_count();

    fn(timer);

    // A callback that leaves the count changed would corrupt the softirq
    // that runs it: report it and put the count back.
    if (count != preempt_count()) {
        WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", fn, count, preempt_count());
        preempt_count_set(count);
    }
}

static void expire_timers(struct timer_base *base, struct hlist_head *head)
{
    // clk is one ahead of the jiffy being processed.
    unsigned long baseclk = base->clk - 1;

    while (!hlist_empty(head)) {
        struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
        void (*fn)(struct timer_list *);

        base->running_timer = timer;
        detach_timer(timer, true);

        fn = timer->function;
        if (WARN_ON_ONCE(!fn)) {
            base->running_timer = nullptr;
            continue;
        }
        if (timer->flags & TIMER_F_IRQSAFE) {
            raw_spin_unlock(&base->lock);
            call_timer_fn(timer, fn, baseclk);
            raw_spin_lock(&base->lock);
        } else {
            raw_spin_unlock_irq(&base->lock);
            call_timer_fn(timer, fn, baseclk);
            raw_spin_lock_irq(&base->lock);
        }
        base->running_timer = nullptr;
    }
}

// Moves the buckets due at next_expiry to heads[]: one bucket per level,
// going up a level only when the lower level's clock wraps.
static int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
    unsigned long clk = base->clk = base->next_expiry;
    int levels = 0;

    for (unsigned int i = 0; i < LVL_DEPTH; i++) {
        unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;

        if (__test_and_clear_bit(idx, base->pending_map)) {
            hlist_move_list(base->vectors + idx, heads++);
            levels++;
        }
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

// Distance from clk's slot to the next pending bucket of the level starting
// at `offset`, wrapping round its 64 buckets; -1 when the level is empty.
static int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
    unsigned int pos, start = offset + clk;
    unsigned int end = offset + LVL_SIZE;

    pos = find_next_bit(base->pending_map, end, start);
    if (pos < end)
        return pos - start;
    pos = find_next_bit(base->pending_map, start, offset);
    return pos < start ? pos + LVL_SIZE - start : -1;
}

static unsigned long __next_timer_interrupt(struct timer_base *base)
{
    unsigned long clk, next;
    unsigned int lvl, offset;

    next = base->clk + NEXT_TIMER_MAX_DELTA;
    clk = base->clk;
    for (lvl = 0, offset = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
        unsigned long lvl_clk = clk & LVL_CLK_MASK;

        if (pos >= 0) {
            unsigned long tmp = (clk + (unsigned long)pos) << LVL_SHIFT(lvl);

            if (time_before(tmp, next))
                next = tmp;
            // Due before the next level's buckets come round: nothing
            // above can be earlier.
            if ((unsigned int)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        clk >>= LVL_CLK_SHIFT;
        if (lvl_clk)
            clk += 1;
    }
    base->next_expiry_recalc = false;
    base->timers_pending = !(next == base->clk + NEXT_TIMER_MAX_DELTA);
    return next;
}

static void __run_timers(struct timer_base *base)
{
    struct hlist_head heads[LVL_DEPTH];
    int levels;

    if (time_before(jiffies, READ_ONCE(base->next_expiry)))
        return;

    raw_spin_lock_irq(&base->lock);
    while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
        levels = collect_expired_timers(base, heads);
        // Nothing due although next_expiry said so, and no deletion left it
        // stale: the wheel and next_expiry disagree.
        WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
        // A timer re-armed for this jiffy by a callback goes to a later
        // bucket.
        base->clk++;
        base->next_expiry = __next_timer_interrupt(base);

        while (levels--)
            expire_timers(base, heads + levels);
    }
    raw_spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(struct softirq_action *h)
{
    __run_timers(this_cpu_ptr(&timer_bases[BASE_STD]));
    __run_timers(this_cpu_ptr(&timer_bases[BASE_DEF]));
}

void run_local_timers(void)
{
    struct timer_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);

    hrtimer_run_queues();
    if (time_before(jiffies, READ_ONCE(base->next_expiry))) {
        base = this_cpu_ptr(&timer_bases[BASE_DEF]);
        if (time_before(jiffies, READ_ONCE(base->next_expiry)))
            return;
    }
    raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
    struct task_struct *p = current;

    account_process_tick(p, user_tick);
    run_local_timers();
    rcu_sched_clock_irq(user_tick);
    if (in_hardirq())
        irq_work_tick();
    scheduler_tick();
    run_posix_cpu_timers();
}

// Combines the wheel's next event with the hrtimers': in low-resolution
// mode an hrtimer runs from the tick after its expiry.
static u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
    u64 nextevt = hrtimer_get_next_event();

    if (expires <= nextevt)
        return expires;
    if (nextevt <= basem)
        return basem;
    return ((nextevt + TICK_NSEC - 1) / TICK_NSEC) * TICK_NSEC;
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
    struct timer_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
    u64 expires = KTIME_MAX;
    unsigned long nextevt;

    if (!cpu_online(smp_processor_id()))
        return expires;

    raw_spin_lock(&base->lock);
    if (base->next_expiry_recalc)
        base->next_expiry = __next_timer_interrupt(base);
    nextevt = base->next_expiry;

    // The clock moves on with the idle jiffies, but never past the first
    // timer.
    if (time_after(basej, base->clk)) {
        if (time_after(nextevt, basej))
            base->clk = basej;
        else if (time_after(nextevt, base->clk))
            base->clk = nextevt;
    }

    if (time_before_eq(nextevt, basej)) {
        expires = basem;
        base->is_idle = false;
    } else {
        if (base->timers_pending)
            expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
        // Sleeping for more than a tick: arming a timer here must kick
        // this CPU.
        if ((s64)(expires - basem) > (s64)TICK_NSEC)
            base->is_idle = true;
    }
    raw_spin_unlock(&base->lock);

    return cmp_next_hrtimer_event(basem, expires);
}

void timer_clear_idle(void)
{
    // Lockless: the worst outcome of a race is one unneeded kick.
    WRITE_ONCE(this_cpu_ptr(&timer_bases[BASE_STD])->is_idle, false);
}

static void timer_update_keys(struct work_struct *work)
{
    guard<mutex> g(&timer_keys_mutex);
    WRITE_ONCE(timers_migration_enabled, sysctl_timer_migration != 0);
    WRITE_ONCE(timers_nohz_active, true);
}

static DECLARE_WORK(timer_update_work, timer_update_keys);

void timers_update_nohz(void) { schedule_work(&timer_update_work); }

// Rounds to a whole second, skewed by 3 jiffies per CPU so that periodic
// housekeeping of the CPUs does not fall on one tick.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    unsigned long rem;

    j += cpu * 3;
    rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;

    return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }

unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }

unsigned long round_jiffies_up_relative(unsigned long j)
{
    return __round_jiffies_up_relative(j, raw_smp_processor_id());
}

static void init_timer_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        struct timer_base *base = per_cpu_ptr(&timer_bases[b], cpu);

        base->cpu = cpu;
        raw_spin_lock_init(&base->lock);
        base->clk = jiffies;
        base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
    }
}

int timers_prepare_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        struct timer_base *base = per_cpu_ptr(&timer_bases[b], cpu);

        base->clk = jiffies;
        base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
        base->next_expiry_recalc = false;
        base->timers_pending = false;
        base->is_idle = false;
    }
    return 0;
}

static void migrate_timer_list(struct timer_base *new_base, struct hlist_head *head)
{
    unsigned int cpu = new_base->cpu;

    while (!hlist_empty(head)) {
        struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

        detach_timer(timer, false);
        timer->flags = (timer->flags & ~TIMER_F_CPU) | cpu;
        internal_add_timer(new_base, timer);
    }
}

int timers_dead_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        struct timer_base *old_base = per_cpu_ptr(&timer_bases[b], cpu);
        struct timer_base *new_base = get_cpu_ptr(&timer_bases[b]);

        // Local first; hotplug is serialised, so no other path nests the
        // two locks the other way round.
        raw_spin_lock_irq(&new_base->lock);
        raw_spin_lock(&old_base->lock);

        forward_timer_base(new_base);

        WARN_ON_ONCE(old_base->running_timer);
        old_base->running_timer = nullptr;

        for (unsigned int i = 0; i < WHEEL_SIZE; i++)
            migrate_timer_list(new_base, old_base->vectors + i);
        bitmap_zero(old_base->pending_map, WHEEL_SIZE);

        raw_spin_unlock(&old_base->lock);
        raw_spin_unlock_irq(&new_base->lock);
        put_cpu_ptr(&timer_bases);
    }
    return 0;
}

void init_timers(void)
{
    unsigned int cpu;

    for_each_possible_cpu(cpu)
        init_timer_cpu(cpu);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
