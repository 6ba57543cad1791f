// The timekeeper: one record from which every system clock is read, and its
// readers. Readers run lock-free against the one writer (timekeeper_lock)
// under tk_core.seq; the fast readers use latched copies and are safe
// anywhere, even inside the writer. Updates are in timekeeping_update.cpp.
#include "timekeeping_internal.h"

#include <norix/clocksource.h>
#include <norix/sched_clock.h>
#include <norix/bug.h>
#include <norix/kernel.h>
#include <norix/printk.h>

struct tk_core_t tk_core __aligned(64);
DEFINE_RAW_SPINLOCK(timekeeper_lock);
struct timekeeper shadow_timekeeper;
int timekeeping_suspended;
u64 cycles_at_suspend;

// While suspended the fast readers return the frozen suspend moment instead
// of touching a stopped counter; before any clocksource they follow
// sched_clock.
static u64 dummy_clock_read(struct clocksource *cs)
{
    if (timekeeping_suspended)
        return cycles_at_suspend;
    return sched_clock();
}

struct clocksource dummy_clock = {
    .read = dummy_clock_read,
};

#define FAST_TK_INIT                                                                                      \
    {                                                                                                     \
        .clock = &dummy_clock, .mask = CLOCKSOURCE_MASK(64), .cycle_last = 0, .mult = 1, .shift = 0,      \
    }

struct tk_fast tk_fast_mono = {
    .seq = SEQCNT_LATCH_ZERO(tk_fast_mono.seq),
    .base = { FAST_TK_INIT, FAST_TK_INIT },
};

struct tk_fast tk_fast_raw = {
    .seq = SEQCNT_LATCH_ZERO(tk_fast_raw.seq),
    .base = { FAST_TK_INIT, FAST_TK_INIT },
};

// A counter snapshot taken inside the read section; the arithmetic is done
// once, after it.
struct tk_sample {
    u64 delta;
    u64 xtime_nsec;
    u32 mult;
    u32 shift;
};

static __always_inline void tk_sample_take(const struct tk_read_base *tkr, struct tk_sample *s)
{
    struct clocksource *clock = READ_ONCE(tkr->clock);
    // The counter first: nothing else has to live across the call.
    u64 now = clock->read(clock);

    s->delta = (now - tkr->cycle_last) & tkr->mask;
    s->xtime_nsec = tkr->xtime_nsec;
    s->mult = tkr->mult;
    s->shift = tkr->shift;
}

static __always_inline u64 tk_sample_ns(const struct tk_sample *s)
{
    return (s->delta * s->mult + s->xtime_nsec) >> s->shift;
}

static __always_inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
    struct clocksource *clock = READ_ONCE(tkr->clock);
    return clock->read(clock);
}

static void timespec64_add_ns_normalised(struct timespec64 *ts, time64_t sec, u64 nsec)
{
    // At most a few seconds of nanoseconds: subtract rather than divide.
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        sec++;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

ktime_t ktime_get(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;

    WARN_ON(timekeeping_suspended);
    // The hottest reader: converting inside the section keeps every value
    // in a register (a retry is rare and only repeats the sum).
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        nsecs = timekeeping_cycles_to_ns(&tk->tkr_mono, tk_clock_read(&tk->tkr_mono));
        // Keeps the compiler from moving the sum out of the loop, where
        // its inputs would have to be spilled.
        __asm__("" : "+r"(nsecs));
        base = tk->tkr_mono.base;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

static ktime_t *const offsets[TK_OFFS_MAX] = {
    [TK_OFFS_REAL] = &tk_core.timekeeper.offs_real,
    [TK_OFFS_BOOT] = &tk_core.timekeeper.offs_boot,
    [TK_OFFS_TAI] = &tk_core.timekeeper.offs_tai,
};

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct tk_sample s;
    unsigned int seq;
    ktime_t base, *offset = offsets[offs];

    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = ktime_add(tk->tkr_mono.base, *offset);
        tk_sample_take(&tk->tkr_mono, &s);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, tk_sample_ns(&s));
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base, *offset = offsets[offs];
    u64 nsecs;

    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = ktime_add(tk->tkr_mono.base, *offset);
        nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
    ktime_t *offset = offsets[offs];
    unsigned int seq;
    ktime_t tconv;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        tconv = ktime_add(tmono, *offset);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return tconv;
}

ktime_t ktime_get_raw(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct tk_sample s;
    unsigned int seq;
    ktime_t base;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr_raw.base;
        tk_sample_take(&tk->tkr_raw, &s);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, tk_sample_ns(&s));
}

void ktime_get_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 tomono;
    struct tk_sample s;
    unsigned int seq;
    u64 sec;

    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        sec = tk->xtime_sec;
        tk_sample_take(&tk->tkr_mono, &s);
        tomono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    // wall_to_monotonic.tv_nsec is in 0..10^9-1, so the sum stays unsigned.
    timespec64_add_ns_normalised(ts, sec + tomono.tv_sec, tk_sample_ns(&s) + tomono.tv_nsec);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct tk_sample s;
    unsigned int seq;
    u64 sec;

    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        sec = tk->xtime_sec;
        tk_sample_take(&tk->tkr_mono, &s);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    timespec64_add_ns_normalised(ts, sec, tk_sample_ns(&s));
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct tk_sample s;
    unsigned int seq;
    u64 sec;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        sec = tk->raw_sec;
        tk_sample_take(&tk->tkr_raw, &s);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    timespec64_add_ns_normalised(ts, sec, tk_sample_ns(&s));
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 sec, nsec;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        sec = tk->xtime_sec;
        nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 tomono;
    unsigned int seq;
    u64 sec, nsec;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        sec = tk->xtime_sec;
        nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
        tomono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    timespec64_add_ns_normalised(ts, sec + tomono.tv_sec, nsec + tomono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;

    WARN_ON(timekeeping_suspended);
    return tk->ktime_sec;
}

time64_t ktime_get_real_seconds(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    time64_t seconds;

    // Two loads on this machine: read under the sequence count.
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        seconds = tk->xtime_sec;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return seconds;
}

time64_t __ktime_get_real_seconds(void) { return tk_core.timekeeper.xtime_sec; }

u32 ktime_get_resolution_ns(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u32 nsecs;

    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return nsecs;
}

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base_raw, base_real;
    u64 nsec_raw, nsec_real, now;

    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        struct clocksource *clock = tk->tkr_mono.clock;
        now = clock->read(clock);
        systime_snapshot->cs_id = clock->id;
        systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
        systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
        base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
        base_raw = tk->tkr_raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
        nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
    } while (read_seqcount_retry(&tk_core.seq, seq));

    systime_snapshot->cycles = now;
    systime_snapshot->real = ktime_add_ns(base_real, nsec_real);
    systime_snapshot->raw = ktime_add_ns(base_raw, nsec_raw);
}

void getboottime64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    ktime_t t = ktime_sub(tk->offs_real, tk->offs_boot);

    *ts = ns_to_timespec64(t);
}

unsigned long random_get_entropy_fallback(void)
{
    struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;
    struct clocksource *clock = READ_ONCE(tkr->clock);

    if (unlikely(timekeeping_suspended || !clock))
        return 0;
    return (unsigned long)clock->read(clock);
}

// Fast readers: a latched copy, one complete even when the writer is
// interrupted on this CPU.
static __always_inline u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
    struct tk_read_base *tkr;
    unsigned int seq;
    u64 now;

    do {
        seq = raw_read_seqcount_latch(&tkf->seq);
        tkr = tkf->base + (seq & 0x01);
        now = ktime_to_ns(tkr->base);
        now += timekeeping_cycles_to_ns(tkr, tkr->clock->read(tkr->clock));
    } while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
    return now;
}

u64 ktime_get_mono_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_raw); }

u64 ktime_get_boot_fast_ns(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    return ktime_get_mono_fast_ns() + ktime_to_ns(READ_ONCE(tk->offs_boot));
}

u64 ktime_get_tai_fast_ns(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    return ktime_get_mono_fast_ns() + ktime_to_ns(READ_ONCE(tk->offs_tai));
}

static __always_inline u64 __ktime_get_real_fast(struct tk_fast *tkf, u64 *mono)
{
    struct tk_read_base *tkr;
    u64 basem, baser, delta;
    unsigned int seq;

    do {
        seq = raw_read_seqcount_latch(&tkf->seq);
        tkr = tkf->base + (seq & 0x01);
        basem = ktime_to_ns(tkr->base);
        baser = tkr->base_real;
        delta = timekeeping_cycles_to_ns(tkr, tkr->clock->read(tkr->clock));
    } while (raw_read_seqcount_latch_retry(&tkf->seq, seq));

    if (mono)
        *mono = basem + delta;
    return baser + delta;
}

u64 ktime_get_real_fast_ns(void) { return __ktime_get_real_fast(&tk_fast_mono, nullptr); }

void ktime_get_fast_timestamps(struct ktime_timestamps *snapshot)
{
    struct timekeeper *tk = &tk_core.timekeeper;

    snapshot->real = __ktime_get_real_fast(&tk_fast_mono, &snapshot->mono);
    snapshot->boot = snapshot->mono + ktime_to_ns(READ_ONCE(tk->offs_boot));
}

u64 timekeeping_max_deferment(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 ret;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk->tkr_mono.clock->max_idle_ns;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

int timekeeping_valid_for_hres(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    int ret;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk->tkr_mono.clock->flags & CS_FLAG_HRES;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}
