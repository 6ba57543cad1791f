// sched_clock: a counter converted to nanoseconds since an epoch, read
// through a latch so that readers never wait, even when they interrupt the
// writer. An hrtimer refreshes the epoch before the counter wraps.
#define pr_fmt(fmt) "sched_clock: " fmt

#include <norix/sched_clock.h>
#include <norix/clocksource.h>
#include <norix/hrtimer.h>
#include <norix/jiffies.h>
#include <norix/seqlock.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/preempt.h>
#include <norix/printk.h>

struct clock_data {
    seqcount_latch_t seq;
    struct clock_read_data read_data[2];
    ktime_t wrap_kt;
    unsigned long rate;
    u64 (*actual_read_sched_clock)(void);
};

static struct hrtimer sched_clock_timer;
// No interrupt-time accounting in this build: accepted and ignored.
static int irqtime = -1;
static int __init irqtime_setup(char *str)
{
    if (kstrtoint(str, 0, &irqtime))
        irqtime = -1;
    return 1;
}
__setup("irqtime=", irqtime_setup);

// The tick count since boot: jiffies_64 starts 30,000 ticks before the wrap.
u64 jiffy_sched_clock_read(void) { return (u64)(u32)(jiffies - INITIAL_JIFFIES); }

// Until a counter registers, the mask is 0 and the clock reads 0.
static struct clock_data cd __aligned(64) = {
    .seq = SEQCNT_LATCH_ZERO(cd.seq),
    .read_data = { { .epoch_ns = 0, .epoch_cyc = 0, .sched_clock_mask = 0,
                     .read_sched_clock = jiffy_sched_clock_read, .mult = (u32)TICK_NSEC, .shift = 0 },
                   {} },
    .wrap_kt = 0,
    .rate = 0,
    .actual_read_sched_clock = jiffy_sched_clock_read,
};

static __always_inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

struct clock_read_data *sched_clock_read_begin(unsigned int *seq)
{
    *seq = raw_read_seqcount_latch(&cd.seq);
    return cd.read_data + (*seq & 1);
}

int sched_clock_read_retry(unsigned int seq) { return raw_read_seqcount_latch_retry(&cd.seq, seq); }

unsigned long long notrace sched_clock_noinstr(void)
{
    struct clock_read_data *rd;
    unsigned int seq;
    u64 cyc, res;

    do {
        seq = raw_read_seqcount_latch(&cd.seq);
        rd = cd.read_data + (seq & 1);
        cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
        res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
    } while (raw_read_seqcount_latch_retry(&cd.seq, seq));
    return res;
}

unsigned long long notrace sched_clock(void)
{
    unsigned long long ns;

    preempt_disable_notrace();
    ns = sched_clock_noinstr();
    preempt_enable_notrace();
    return ns;
}

// Readers use copy 1 while copy 0 is rewritten.
static void update_clock_read_data(struct clock_read_data *rd)
{
    raw_write_seqcount_latch(&cd.seq);
    cd.read_data[1] = *rd;
    raw_write_seqcount_latch(&cd.seq);
    cd.read_data[0] = *rd;
}

static void update_sched_clock(void)
{
    struct clock_read_data rd = cd.read_data[0];
    u64 cyc = cd.actual_read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);

    rd.epoch_ns = ns;
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

static enum hrtimer_restart sched_clock_poll(struct hrtimer *hrt)
{
    update_sched_clock();
    hrtimer_forward_now(hrt, cd.wrap_kt);
    return HRTIMER_RESTART;
}

// The rate for the banner: nearest MHz from 4 MHz, nearest kHz from 4 kHz.
static unsigned long sched_clock_rate_unit(unsigned long rate, char *unit)
{
    if (rate >= 4000000) {
        *unit = 'M';
        return (rate + 500000) / 1000000;
    }
    if (rate >= 4000) {
        *unit = 'k';
        return (rate + 500) / 1000;
    }
    *unit = ' ';
    return rate;
}

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
    u64 res, wrap, new_mask, new_epoch, cyc, ns;
    u32 new_mult, new_shift;
    unsigned long r, flags;
    char r_unit;
    struct clock_read_data rd;

    // The fastest counter wins; an equal rate replaces.
    if (cd.rate > rate)
        return;

    local_irq_save(flags);

    clocks_calc_mult_shift(&new_mult, &new_shift, rate, NSEC_PER_SEC, 3600);
    new_mask = CLOCKSOURCE_MASK(bits);
    cd.rate = rate;

    wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
    cd.wrap_kt = ns_to_ktime(wrap);

    rd = cd.read_data[0];

    // Continue from the old counter's current time, without a jump.
    new_epoch = read();
    cyc = cd.actual_read_sched_clock();
    ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    cd.actual_read_sched_clock = read;

    rd.read_sched_clock = read;
    rd.sched_clock_mask = new_mask;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);

    if (sched_clock_timer.function != nullptr)
        hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);

    r = sched_clock_rate_unit(rate, &r_unit);
    res = cyc_to_ns(1ULL, new_mult, new_shift);
    pr_info("%u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r, r_unit, res, wrap);

    local_irq_restore(flags);
    pr_debug("Registered %pS as sched_clock source\n", read);
}

void __init generic_sched_clock_init(void)
{
    if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, 32, HZ);

    update_sched_clock();

    hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    sched_clock_timer.function = sched_clock_poll;
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
}

// Returns the epoch of the copy in use: the clock stands still.
static u64 notrace suspended_sched_clock_read(void)
{
    unsigned int seq = raw_read_seqcount_latch(&cd.seq);
    return cd.read_data[seq & 1].epoch_cyc;
}

int sched_clock_suspend(void)
{
    struct clock_read_data *rd = &cd.read_data[0];

    update_sched_clock();
    hrtimer_cancel(&sched_clock_timer);
    rd->read_sched_clock = suspended_sched_clock_read;
    return 0;
}

void sched_clock_resume(void)
{
    struct clock_read_data *rd = &cd.read_data[0];

    // The time spent suspended is not counted.
    rd->epoch_cyc = cd.actual_read_sched_clock();
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
    rd->read_sched_clock = cd.actual_read_sched_clock;
}
