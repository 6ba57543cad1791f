// High-resolution timers. Each CPU keeps eight ordered trees (four clocks,
// each for hard-interrupt and softirq expiry). Before the CPU switches to
// high resolution they run from the periodic tick; afterwards the tick
// device is programmed for the earliest hard expiry and hrtimer_interrupt
// runs them.
#include <norix/hrtimer.h>
#include <norix/timer.h>
#include <norix/interrupt.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/smp.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/workqueue.h>
#include <norix/clockchips.h>
#include <norix/string.h>
#include <norix/math64.h>
#include <asm/processor.h>
#include "timer_internal.h"


DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases) = {
    .lock = __RAW_SPIN_LOCK_UNLOCKED(hrtimer_bases.lock),
    .clock_base = {
        { .index = HRTIMER_BASE_MONOTONIC, .clockid = CLOCK_MONOTONIC, .get_time = &ktime_get },
        { .index = HRTIMER_BASE_REALTIME, .clockid = CLOCK_REALTIME, .get_time = &ktime_get_real },
        { .index = HRTIMER_BASE_BOOTTIME, .clockid = CLOCK_BOOTTIME, .get_time = &ktime_get_boottime },
        { .index = HRTIMER_BASE_TAI, .clockid = CLOCK_TAI, .get_time = &ktime_get_clocktai },
        { .index = HRTIMER_BASE_MONOTONIC_SOFT, .clockid = CLOCK_MONOTONIC, .get_time = &ktime_get },
        { .index = HRTIMER_BASE_REALTIME_SOFT, .clockid = CLOCK_REALTIME, .get_time = &ktime_get_real },
        { .index = HRTIMER_BASE_BOOTTIME_SOFT, .clockid = CLOCK_BOOTTIME, .get_time = &ktime_get_boottime },
        { .index = HRTIMER_BASE_TAI_SOFT, .clockid = CLOCK_TAI, .get_time = &ktime_get_clocktai },
    },
};

// The tick period until the first switch to high resolution, then 1 ns.
unsigned int hrtimer_resolution = NSEC_PER_SEC / HZ;
bool hrtimer_hres_enabled = true;

// Clock id to base index; -1: invalid.
static constexpr int hrtimer_clock_to_base_table[16] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, -1, -1, -1, -1, -1, HRTIMER_BASE_BOOTTIME,
    -1, -1, -1, HRTIMER_BASE_TAI, -1, -1, -1, -1,
};

// Base 0 of this CPU base is the `base` of a timer moving between CPUs:
// lock_hrtimer_base spins while a timer points there.
static struct hrtimer_cpu_base migration_cpu_base = {
    .clock_base = { { .cpu_base = &migration_cpu_base } },
};
#define migration_base migration_cpu_base.clock_base[0]

static int __init setup_hrtimer_hres(char *str)
{
    return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

s64 __ktime_divns(const ktime_t kt, s64 div)
{
    int sft = 0;
    s64 dclc;
    u64 tmp;

    dclc = kt;
    tmp = dclc < 0 ? -dclc : dclc;

    // Shift the divisor and the magnitude together until the divisor fits
    // a 32-bit division.
    while (div >> 32) {
        sft++;
        div >>= 1;
    }
    tmp >>= sft;
    tmp = div_u64(tmp, (u32)div);
    return dclc < 0 ? -(s64)tmp : (s64)tmp;
}

// The seq count of a clock base: odd while `running` changes hands.
static inline void seq_write_barrier(struct hrtimer_clock_base *base)
{
    WRITE_ONCE(base->seq, base->seq + 1);
    smp_wmb();
    WRITE_ONCE(base->seq, base->seq + 1);
}

static inline unsigned int seq_read_begin(const struct hrtimer_clock_base *base)
{
    unsigned int seq;

    while ((seq = READ_ONCE(base->seq)) & 1)
        cpu_relax();
    smp_rmb();
    return seq;
}

static inline bool seq_read_retry(const struct hrtimer_clock_base *base, unsigned int seq)
{
    smp_rmb();
    return READ_ONCE(base->seq) != seq;
}

static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
    for (;;) {
        struct hrtimer_clock_base *base = READ_ONCE(timer->base);

        if (likely(base != &migration_base)) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (likely(base == timer->base))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

static inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

static inline bool hrtimer_hres_active(struct hrtimer_cpu_base *cpu_base) { return cpu_base->hres_active; }

// The monotonic time now; refreshes the clock offsets when a clock was set.
static ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
    ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
    ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);

    base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
    base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
    base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
    return now;
}

static ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
                                         unsigned int active, ktime_t expires_next)
{
    while (active) {
        unsigned int idx = __builtin_ctz(active);
        struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
        struct timerqueue_node *next;
        struct hrtimer *timer;
        ktime_t expires;

        active &= ~(1u << idx);
        next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        timer = container_of(next, struct hrtimer, node);
        if (timer == exclude) {
            next = timerqueue_iterate_next(next);
            if (!next)
                continue;
            timer = container_of(next, struct hrtimer, node);
        }
        expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
        if (expires < expires_next) {
            expires_next = expires;
            if (exclude)
                continue;
            if (timer->is_soft)
                cpu_base->softirq_next_timer = timer;
            else
                cpu_base->next_timer = timer;
        }
    }
    // A real-time timer set before the offset would expire before 0.
    if (expires_next < 0)
        expires_next = 0;
    return expires_next;
}

static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
    struct hrtimer *next_timer = nullptr;
    ktime_t expires_next = KTIME_MAX;

    if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
        cpu_base->softirq_next_timer = nullptr;
        expires_next = __hrtimer_next_event_base(cpu_base, nullptr, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT,
                                                 KTIME_MAX);
        next_timer = cpu_base->softirq_next_timer;
    }
    if (active_mask & HRTIMER_ACTIVE_HARD) {
        cpu_base->next_timer = next_timer;
        expires_next = __hrtimer_next_event_base(cpu_base, nullptr, cpu_base->active_bases & HRTIMER_ACTIVE_HARD,
                                                 expires_next);
    }
    return expires_next;
}

static ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base)
{
    ktime_t expires_next, soft = KTIME_MAX;

    // While the softirq is raised it re-evaluates the soft bases itself.
    if (!cpu_base->softirq_activated) {
        soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
        cpu_base->softirq_expires_next = soft;
    }
    expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
    if (expires_next > soft) {
        cpu_base->next_timer = cpu_base->softirq_next_timer;
        expires_next = soft;
    }
    return expires_next;
}

static void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, struct hrtimer *next_timer, ktime_t expires_next)
{
    cpu_base->expires_next = expires_next;
    cpu_base->next_timer = next_timer;
    // After a hang the interrupt's forced delay stays programmed.
    if (!hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
        return;
    tick_program_event(expires_next, 1);
}

static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
    ktime_t expires_next = hrtimer_update_next_event(cpu_base);

    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    __hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

// A timer became the first of its base: program the device if it is now
// this CPU's first event.
static void hrtimer_reprogram(struct hrtimer *timer)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    struct hrtimer_clock_base *base = timer->base;
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

    WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
    if (expires < 0)
        expires = 0;

    if (timer->is_soft) {
        struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;

        if (timer_cpu_base->softirq_activated)
            return;
        if (!ktime_before(expires, timer_cpu_base->softirq_expires_next))
            return;
        timer_cpu_base->softirq_next_timer = timer;
        timer_cpu_base->softirq_expires_next = expires;
        if (!ktime_before(expires, timer_cpu_base->expires_next))
            return;
    }

    // A remote CPU gets no reprogramming: a timer that would be its first
    // event is never queued there (switch_hrtimer_base).
    if (base->cpu_base != cpu_base)
        return;
    if (expires >= cpu_base->expires_next)
        return;
    // The interrupt re-evaluates the first event when it is done.
    if (cpu_base->in_hrtirq)
        return;
    __hrtimer_reprogram(cpu_base, timer, expires);
}

static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode mode)
{
    WARN_ON_ONCE(!base->cpu_base->online);
    base->cpu_base->active_bases |= 1u << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, int reprogram)
{
    struct hrtimer_cpu_base *cpu_base = base->cpu_base;
    u8 state = timer->state;

    WRITE_ONCE(timer->state, newstate);
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    if (!timerqueue_del(&base->active, &timer->node))
        cpu_base->active_bases &= ~(1u << base->index);
    if (reprogram && timer == cpu_base->next_timer)
        hrtimer_force_reprogram(cpu_base, 1);
}

// A timer about to be restarted keeps the enqueued state so that
// hrtimer_active never sees it inactive in between.
static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
    u8 state = timer->state;

    if (!(state & HRTIMER_STATE_ENQUEUED))
        return 0;
    // A remote CPU just gets one spurious interrupt.
    bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
    if (!restart)
        state = HRTIMER_STATE_INACTIVE;
    else
        reprogram &= !keep_local;
    __remove_hrtimer(timer, base, state, reprogram);
    return 1;
}

static inline struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, bool pinned)
{
    if (!pinned && READ_ONCE(timers_migration_enabled))
        return per_cpu_ptr(&hrtimer_bases, get_nohz_timer_target());
    return base;
}

// Would the timer expire before the target CPU's programmed event? Then it
// must not go there: that CPU is never reprogrammed from here.
static bool hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), new_base->offset);
    return expires < new_base->cpu_base->expires_next;
}

static struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base,
                                                      bool pinned, struct hrtimer_cpu_base *this_cpu_base)
{
    struct hrtimer_cpu_base *new_cpu_base = get_target_base(this_cpu_base, pinned);
    unsigned int basenum = base->index;
    struct hrtimer_clock_base *new_base;

again:
    new_base = &new_cpu_base->clock_base[basenum];
    if (base != new_base) {
        // A running callback keeps its timer where hrtimer_cancel looks.
        if (hrtimer_callback_running(timer))
            return base;
        WRITE_ONCE(timer->base, &migration_base);
        raw_spin_unlock(&base->cpu_base->lock);
        raw_spin_lock(&new_base->cpu_base->lock);
        if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
            raw_spin_unlock(&new_base->cpu_base->lock);
            raw_spin_lock(&base->cpu_base->lock);
            new_cpu_base = this_cpu_base;
            WRITE_ONCE(timer->base, base);
            goto again;
        }
        WRITE_ONCE(timer->base, new_base);
    } else if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
        new_cpu_base = this_cpu_base;
        goto again;
    }
    return new_base;
}

// Returns true when the timer became the first of its base.
static bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode,
                                     struct hrtimer_clock_base *base, struct hrtimer_cpu_base *this_cpu_base)
{
    struct hrtimer_clock_base *new_base;
    bool force_local, first;

    // Restarting the event the device is programmed for: remove it without
    // reprogramming and reprogram once, after the enqueue.
    force_local = base->cpu_base == this_cpu_base && this_cpu_base->next_timer == timer;
    if (timer->state & HRTIMER_STATE_ENQUEUED)
        remove_hrtimer(timer, base, true, force_local);

    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    if (delta_ns)
        hrtimer_set_expires_range_ns(timer, tim, delta_ns);
    else
        hrtimer_set_expires(timer, tim);

    new_base = force_local ? base : switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED, this_cpu_base);
    first = enqueue_hrtimer(timer, new_base, mode);
    if (!force_local)
        return first;
    hrtimer_force_reprogram(new_base->cpu_base, 1);
    return false;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode)
{
    struct hrtimer_clock_base *base;
    unsigned long flags;

    if (WARN_ON_ONCE(!timer->function))
        return;
    // The expiry context was fixed at initialisation and stays.
    WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);

    base = lock_hrtimer_base(timer, &flags);
    if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base, this_cpu_ptr(&hrtimer_bases)))
        hrtimer_reprogram(timer);
    unlock_hrtimer_base(timer, &flags);
}

bool hrtimer_active(const struct hrtimer *timer)
{
    struct hrtimer_clock_base *base;
    unsigned int seq;

    do {
        base = READ_ONCE(timer->base);
        seq = seq_read_begin(base);
        if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
            return true;
    } while (seq_read_retry(base, seq) || base != READ_ONCE(timer->base));
    return false;
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    struct hrtimer_clock_base *base;
    unsigned long flags;
    int ret = -1;

    // Neither queued nor running: nothing to take a lock for. A queued
    // timer is active without the sequence-counted look.
    if (!(READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED) && !hrtimer_active(timer))
        return 0;

    base = lock_hrtimer_base(timer, &flags);
    if (!hrtimer_callback_running(timer))
        ret = remove_hrtimer(timer, base, false, false);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
    int ret;

    while ((ret = hrtimer_try_to_cancel(timer)) < 0)
        cpu_relax();
    return ret;
}

static inline void hrtimer_add_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = ktime_add_safe(timer->node.expires, time);
    timer->_softexpires = ktime_add_safe(timer->_softexpires, time);
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
    u64 orun = 1;

    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    if (interval < hrtimer_resolution)
        interval = hrtimer_resolution;

    if (unlikely(delta >= interval)) {
        s64 incr = ktime_to_ns(interval);

        orun = __ktime_divns(delta, incr);
        timer->node.expires += incr * orun;
        timer->_softexpires += incr * orun;
        if (hrtimer_get_expires(timer) > now)
            return orun;
        orun++;
    }
    hrtimer_add_expires(timer, interval);
    return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
    unsigned long flags;
    ktime_t rem;

    lock_hrtimer_base(timer, &flags);
    rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
    unlock_hrtimer_base(timer, &flags);
    return rem;
}

ktime_t hrtimer_cb_get_time(struct hrtimer *timer) { return timer->base->get_time(); }

u64 hrtimer_get_next_event(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    u64 expires = KTIME_MAX;
    unsigned long flags;

    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    if (!hrtimer_hres_active(cpu_base))
        expires = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return expires;
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    u64 expires = KTIME_MAX;
    unsigned long flags;

    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    if (hrtimer_hres_active(cpu_base)) {
        unsigned int active;

        if (!cpu_base->softirq_activated) {
            active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
            expires = __hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX);
        }
        active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
        expires = __hrtimer_next_event_base(cpu_base, exclude, active, expires);
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return expires;
}

static inline int hrtimer_clockid_to_base(clockid_t clock_id)
{
    if (likely(clock_id >= 0 && clock_id < 16)) {
        int base = hrtimer_clock_to_base_table[clock_id];
        if (likely(base >= 0))
            return base;
    }
    WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
    return HRTIMER_BASE_MONOTONIC;
}

static void __hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    bool softtimer = !!(mode & HRTIMER_MODE_SOFT);
    int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
    struct hrtimer_cpu_base *cpu_base;

    memset(timer, 0, sizeof(struct hrtimer));
    cpu_base = raw_cpu_ptr(&hrtimer_bases);

    // A relative real-time timer measures an interval: it must not move
    // when the wall clock is set.
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;

    base += hrtimer_clockid_to_base(clock_id);
    timer->is_soft = softtimer;
    timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
    timer->base = &cpu_base->clock_base[base];
    timerqueue_init(&timer->node);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    __hrtimer_init(timer, clock_id, mode);
}

static void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base, struct hrtimer *timer,
                          unsigned long flags)
{
    enum hrtimer_restart (*fn)(struct hrtimer *);
    enum hrtimer_restart restart;

    base->running = timer;
    // Between the two barriers hrtimer_active sees the timer as running or
    // as enqueued, never as neither.
    seq_write_barrier(base);
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, 0);
    fn = timer->function;

    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    restart = fn(timer);
    raw_spin_lock_irq(&cpu_base->lock);

    // The callback (or another CPU) may have started it again meanwhile.
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);

    seq_write_barrier(base);
    WARN_ON_ONCE(base->running != timer);
    base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
                                 unsigned int active_mask)
{
    unsigned int active = cpu_base->active_bases & active_mask;

    while (active) {
        unsigned int idx = __builtin_ctz(active);
        struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
        ktime_t basenow = ktime_add(now, base->offset);
        struct timerqueue_node *node;

        active &= ~(1u << idx);
        base->pass_now = basenow;
        // Only the head of the tree: a later timer whose soft expiry has
        // passed waits for the interrupt its earlier neighbour forces.
        while ((node = timerqueue_getnext(&base->active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);

            if (basenow < hrtimer_get_softexpires(timer))
                break;
            __run_hrtimer(cpu_base, base, timer, flags);
        }
    }
}

static void hrtimer_run_softirq(struct softirq_action *h)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    unsigned long flags;
    ktime_t now;

    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    now = hrtimer_update_base(cpu_base);
    __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
    cpu_base->softirq_activated = 0;
    if (__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT) != KTIME_MAX)
        hrtimer_reprogram(cpu_base->softirq_next_timer);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Lock held: hands the soft bases to the softirq once their first expiry
// has passed.
static void hrtimer_raise_softirq_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
    if (!ktime_before(now, cpu_base->softirq_expires_next)) {
        cpu_base->softirq_expires_next = KTIME_MAX;
        cpu_base->softirq_activated = 1;
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
}

static constexpr int HRTIMER_INTERRUPT_ATTEMPTS = 3;
static constexpr s64 HRTIMER_HANG_DELAY_MAX = 100 * NSEC_PER_MSEC;

void hrtimer_interrupt(struct clock_event_device *dev)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    ktime_t expires_next, now, entry_time, delta;
    unsigned long flags;
    int retries = 0;

    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;

    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    entry_time = now = hrtimer_update_base(cpu_base);
retry:
    cpu_base->in_hrtirq = 1;
    // A timer migrating here meanwhile is then always accepted.
    cpu_base->expires_next = KTIME_MAX;
    hrtimer_raise_softirq_if_due(cpu_base, now);
    __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);

    expires_next = hrtimer_update_next_event(cpu_base);
    cpu_base->expires_next = expires_next;
    cpu_base->in_hrtirq = 0;
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

    if (!tick_program_event(expires_next, 0)) {
        cpu_base->hang_detected = 0;
        return;
    }

    // The next event is already past: run again, at most three times.
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
    if (++retries < HRTIMER_INTERRUPT_ATTEMPTS)
        goto retry;

    // Give the system room to breathe: delay the next interrupt by as long
    // as this one took, at most 100 ms.
    cpu_base->nr_hangs++;
    cpu_base->hang_detected = 1;
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

    delta = ktime_sub(now, entry_time);
    if ((unsigned int)delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = (unsigned int)delta;
    if (delta > HRTIMER_HANG_DELAY_MAX)
        expires_next = ktime_add_ns(now, HRTIMER_HANG_DELAY_MAX);
    else
        expires_next = ktime_add(now, delta);
    tick_program_event(expires_next, 1);
    pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)ktime_to_ns(delta));
}

// Re-evaluates this CPU's first event after a clock change, a resume or a
// switch to high resolution.
static void retrigger_next_event(void *arg)
{
    struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

    if (!hrtimer_hres_active(base) && !READ_ONCE(tick_nohz_active))
        return;

    raw_spin_lock(&base->lock);
    hrtimer_update_base(base);
    if (hrtimer_hres_active(base))
        hrtimer_force_reprogram(base, 0);
    else
        hrtimer_update_next_event(base);
    raw_spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres(void)
{
    struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

    if (tick_init_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
        return;
    }
    base->hres_active = 1;
    hrtimer_resolution = 1;
    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
}

void hrtimer_run_queues(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    unsigned long flags;
    ktime_t now;

    if (hrtimer_hres_active(cpu_base))
        return;

    // The switch happens from a tick, once the tick layer reports that
    // one-shot mode is possible.
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
        hrtimer_switch_to_hres();
        return;
    }

    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    now = hrtimer_update_base(cpu_base);
    hrtimer_raise_softirq_if_due(cpu_base, now);
    __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Does this CPU have an affected timer that now expires before its
// programmed event?
static bool update_needs_ipi(struct hrtimer_cpu_base *cpu_base, unsigned int active)
{
    unsigned int seq = cpu_base->clock_was_set_seq;

    hrtimer_update_base(cpu_base);
    if (seq == cpu_base->clock_was_set_seq)
        return false;
    // The interrupt re-evaluates everything when it is done.
    if (cpu_base->in_hrtirq)
        return false;

    active &= cpu_base->active_bases;
    while (active) {
        unsigned int idx = __builtin_ctz(active);
        struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
        struct timerqueue_node *next;
        ktime_t expires;

        active &= ~(1u << idx);
        next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        expires = ktime_sub(next->expires, base->offset);
        if (expires < cpu_base->expires_next)
            return true;
        if (idx >= HRTIMER_BASE_MONOTONIC_SOFT && !cpu_base->softirq_activated &&
            expires < cpu_base->softirq_expires_next)
            return true;
    }
    return false;
}

void clock_was_set(unsigned int bases)
{
    struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
    struct cpumask mask;
    unsigned int cpu;

    if (!hrtimer_hres_active(cpu_base) && !READ_ONCE(tick_nohz_active))
        goto out_timerfd;

    cpumask_clear(&mask);
    cpus_read_lock();
    for_each_online_cpu(cpu) {
        struct hrtimer_cpu_base *cb = per_cpu_ptr(&hrtimer_bases, cpu);
        unsigned long flags;

        raw_spin_lock_irqsave(&cb->lock, flags);
        if (update_needs_ipi(cb, bases))
            cpumask_set_cpu(cpu, &mask);
        raw_spin_unlock_irqrestore(&cb->lock, flags);
    }
    preempt_disable();
    for_each_cpu(cpu, &mask)
        smp_call_function_single(cpu, retrigger_next_event, nullptr, 1);
    preempt_enable();
    cpus_read_unlock();

out_timerfd:
    timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *work) { clock_was_set(CLOCK_SET_WALL); }

static DECLARE_WORK(hrtimer_work, clock_was_set_work);

// For callers in atomic context: the real-time and TAI bases, from a work
// item.
void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

int hrtimers_prepare_cpu(unsigned int cpu)
{
    struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        struct hrtimer_clock_base *clock_b = &cpu_base->clock_base[i];

        clock_b->cpu_base = cpu_base;
        clock_b->seq = 0;
        timerqueue_init_head(&clock_b->active);
    }
    cpu_base->cpu = cpu;
    cpu_base->active_bases = 0;
    cpu_base->hres_active = 0;
    cpu_base->hang_detected = 0;
    cpu_base->next_timer = nullptr;
    cpu_base->softirq_next_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->softirq_expires_next = KTIME_MAX;
    cpu_base->online = 1;
    return 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
    struct timerqueue_node *node;

    while ((node = timerqueue_getnext(&old_base->active))) {
        struct hrtimer *timer = container_of(node, struct hrtimer, node);

        BUG_ON(hrtimer_callback_running(timer));
        // Stays enqueued throughout, so hrtimer_active never sees a gap.
        __remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, 0);
        timer->base = new_base;
        enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS);
    }
}

static DEFINE_PER_CPU(call_single_data_t, hrtimer_csd) = CSD_INIT(retrigger_next_event, nullptr);

int hrtimers_cpu_dying(unsigned int dying_cpu)
{
    struct hrtimer_cpu_base *old_base, *new_base;
    unsigned int ncpu = cpumask_first(cpu_active_mask);

    tick_cancel_sched_timer(dying_cpu);

    old_base = this_cpu_ptr(&hrtimer_bases);
    new_base = &per_cpu(hrtimer_bases, ncpu);

    // Dying base first; hotplug is serialised, so nothing nests the two
    // locks the other way round.
    raw_spin_lock(&old_base->lock);
    raw_spin_lock(&new_base->lock);

    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);

    // The overdue timers run and the device is reprogrammed on the target:
    // asynchronously, as the dying CPU runs with interrupts off.
    if (!new_base->softirq_activated)
        new_base->softirq_expires_next = __hrtimer_get_next_event(new_base, HRTIMER_ACTIVE_SOFT);
    smp_call_function_single_async(ncpu, per_cpu_ptr(&hrtimer_csd, ncpu));

    raw_spin_unlock(&new_base->lock);
    old_base->online = 0;
    raw_spin_unlock(&old_base->lock);
    return 0;
}

void hrtimers_init(void)
{
    hrtimers_prepare_cpu(smp_processor_id());
    open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}
