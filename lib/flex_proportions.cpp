// Flexible proportions: shares of recent events per source, aged by
// halving per period (see the header).
#include <norix/flex_proportions.h>
#include <norix/seqlock.h>
#include <norix/math64.h>
#include <norix/irqflags.h>

// Below this many events a period has nothing left worth aging.
static constexpr s64 prop_batch_min = 1;

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
    p->period = 0;
    // A first event must not become a share of one: start from one.
    int err = percpu_counter_init(&p->events, 1, gfp);
    if (err)
        return err;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(struct fprop_global *p, int periods)
{
    unsigned long flags;
    s64 events = percpu_counter_sum(&p->events);

    if (events <= prop_batch_min)
        return false;
    local_irq_save(flags);
    write_seqcount_begin(&p->sequence);
    if (periods < 64)
        events -= events >> periods;
    // Take away what aged out, keeping what arrived meanwhile.
    percpu_counter_add(&p->events, -events);
    p->period += (unsigned int)periods;
    write_seqcount_end(&p->sequence);
    local_irq_restore(flags);
    return true;
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
    int err = percpu_counter_init(&pl->events, 0, gfp);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

static void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    unsigned int period = p->period;
    unsigned long flags;

    if (pl->period == period)
        return;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period >= period) {
        raw_spin_unlock_irqrestore(&pl->lock, flags);
        return;
    }
    s64 val = percpu_counter_sum(&pl->events);
    unsigned int missed = period - pl->period;
    if (missed < 64)
        val -= val >> missed;
    percpu_counter_add(&pl->events, -val); // what aged out
    pl->period = period;
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr)
{
    fprop_reflect_period_percpu(p, pl);
    percpu_counter_add(&pl->events, nr);
    percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;

    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_reflect_period_percpu(p, pl);
        num = percpu_counter_read_positive(&pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));

    // Approximate counters may disagree a little: never more than all.
    if (den <= num) {
        if (num)
            den = num;
        else
            den = 1;
    }
    *denominator = (unsigned long)den;
    *numerator = (unsigned long)num;
}

void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long max_frac, long nr)
{
    if (max_frac < FPROP_FRAC_BASE) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        s64 tmp = (s64)div_u64((u64)denominator * max_frac, FPROP_FRAC_BASE);
        if ((s64)numerator > tmp - nr) {
            // Adding nr would take the share above the cap.
            s64 room = tmp - (s64)numerator;
            if (room <= 0)
                return;
            nr = (long)room;
        }
    }
    __fprop_add_percpu(p, pl, nr);
}
