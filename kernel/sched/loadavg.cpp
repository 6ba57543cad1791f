// The load average. Every LOAD_FREQ each CPU folds the change of its active
// count (runnable plus uninterruptible) into calc_load_tasks; LOAD_FOLD_DELAY
// ticks later the timekeeping CPU damps the three averages towards it. A CPU
// that stops its tick folds into a side counter instead, read by the next
// update; an update missed while the timekeeping CPU slept is made up for
// all the missed samples in one step.
#include "loadavg.h"
#include "sched.h"
#include <norix/jiffies.h>
#include <asm/barrier.h>

unsigned long avenrun[3];
atomic_long_t calc_load_tasks;
unsigned long calc_load_update;
atomic_long_t calc_load_nohz[2];
int calc_load_idx;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    loads[0] = (avenrun[0] + offset) << shift;
    loads[1] = (avenrun[1] + offset) << shift;
    loads[2] = (avenrun[2] + offset) << shift;
}

unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
    unsigned long result = 1UL << frac_bits;

    if (n) {
        for (;;) {
            if (n & 1) {
                result *= x;
                result += 1UL << (frac_bits - 1);
                result >>= frac_bits;
            }
            n >>= 1;
            if (!n)
                break;
            x *= x;
            x += 1UL << (frac_bits - 1);
            x >>= frac_bits;
        }
    }
    return result;
}

// a1 = a0 * e + a * (1 - e), unrolled over n samples with the same active
// count a: an = a0 * e^n + a * (1 - e^n).
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
    return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

// Changes folded once the fold window has opened belong to the next sample.
int calc_load_write_idx(void)
{
    int idx = calc_load_idx;

    // Pairs with the write barrier of calc_global_load: seeing the new
    // index means seeing the new update time.
    smp_rmb();
    if (!time_before(jiffies, READ_ONCE(calc_load_update)))
        idx++;
    return idx & 1;
}

int calc_load_read_idx(void) { return calc_load_idx & 1; }

long calc_load_fold_active(struct rq *this_rq, long adjust)
{
    long nr_active, delta = 0;

    nr_active = this_rq->nr_running - adjust;
    nr_active += (long)this_rq->nr_uninterruptible;

    if (nr_active != this_rq->calc_load_active) {
        delta = nr_active - this_rq->calc_load_active;
        this_rq->calc_load_active = nr_active;
    }
    return delta;
}

void calc_global_load_tick(struct rq *this_rq)
{
    long delta;

    if (time_before(jiffies, this_rq->calc_load_update))
        return;

    delta = calc_load_fold_active(this_rq, 0);
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);

    this_rq->calc_load_update += LOAD_FREQ;
}

static void calc_load_nohz_fold(struct rq *rq)
{
    long delta = calc_load_fold_active(rq, 0);

    if (delta)
        atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

void calc_load_nohz_start(void) { calc_load_nohz_fold(this_rq()); }

void calc_load_nohz_remote(struct rq *rq) { calc_load_nohz_fold(rq); }

void calc_load_nohz_stop(void)
{
    struct rq *this_rq = this_rq();

    // Rejoin the global sample time. Woken inside the fold window, this
    // CPU's change already went in through the side counter: skip a period.
    this_rq->calc_load_update = READ_ONCE(calc_load_update);
    if (time_before(jiffies, this_rq->calc_load_update))
        return;
    if (time_before(jiffies, this_rq->calc_load_update + LOAD_FOLD_DELAY))
        this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_nohz_read(void)
{
    int idx = calc_load_read_idx();

    if (atomic_long_read(&calc_load_nohz[idx]))
        return atomic_long_xchg(&calc_load_nohz[idx], 0);
    return 0;
}

// Catches up with the samples missed while the timekeeping CPU slept.
static void calc_global_nohz(void)
{
    unsigned long sample_window = READ_ONCE(calc_load_update);
    long active;

    if (!time_before(jiffies, sample_window + LOAD_FOLD_DELAY)) {
        unsigned int n = 1 + (jiffies - sample_window - LOAD_FOLD_DELAY) / LOAD_FREQ;

        active = atomic_long_read(&calc_load_tasks);
        active = active > 0 ? active * FIXED_1 : 0;

        avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
        avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
        avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);

        WRITE_ONCE(calc_load_update, sample_window + n * LOAD_FREQ);
    }

    // Flip the side counters: what tickless CPUs fold from now on goes to
    // the next sample.
    smp_wmb();
    calc_load_idx++;
}

void calc_global_load(void)
{
    unsigned long sample_window = READ_ONCE(calc_load_update);
    long active, delta;

    if (time_before(jiffies, sample_window + LOAD_FOLD_DELAY))
        return;

    delta = calc_load_nohz_read();
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);

    // Uninterruptible tasks that woke on another CPU can leave the count
    // briefly negative: that is no load.
    active = atomic_long_read(&calc_load_tasks);
    active = active > 0 ? active * FIXED_1 : 0;

    avenrun[0] = calc_load(avenrun[0], EXP_1, active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, active);

    WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);

    calc_global_nohz();
}
