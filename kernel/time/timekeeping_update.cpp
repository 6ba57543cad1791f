// Changing the timekeeper: per-tick accumulation with the multiplier
// correction, setting the wall time, offsets, sleep time, clocksource
// changes, suspend and resume. Every change is made under timekeeper_lock
// and published to the readers in one fixed order (timekeeping_update).
#include "timekeeping_internal.h"
#include "tick-internal.h"

#include <norix/hrtimer.h>

#include <norix/clocksource.h>
#include <norix/jiffies.h>
#include <norix/sched_clock.h>
#include <norix/stop_machine.h>
#include <norix/time.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/log2.h>
#include <norix/math64.h>
#include <norix/printk.h>
#include <norix/sched/loadavg.h>
#include <norix/string.h>

#define NTP_INTERVAL_LENGTH TICK_NSEC
#define NTP_SCALE_SHIFT 32

static bool persistent_clock_exists;
static bool suspend_timing_needed;
static struct timespec64 timekeeping_suspend_time;
int persistent_clock_is_local;

// The user-space time data page is written here once it exists.
__weak void update_vsyscall(struct timekeeper *tk) {}

// Timer files re-arm on a resume once they exist.
__weak void timerfd_resume(void) {}

// No platform registers a persistent clock: the time reads as zero.
__weak void read_persistent_clock64(struct timespec64 *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

static inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
    struct timespec64 ts;

    ts.tv_sec = tk->xtime_sec;
    ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
    return ts;
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
    tk->xtime_sec = ts->tv_sec;
    tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
    tk->xtime_sec += ts->tv_sec;
    tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_normalize_xtime(struct timekeeper *tk)
{
    while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
        tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
        tk->xtime_sec++;
    }
    while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
        tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
        tk->raw_sec++;
    }
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
    struct timespec64 tmp;

    // offs_real must always be the negation of wall_to_monotonic.
    set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -tk->wall_to_monotonic.tv_nsec);
    WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
    tk->wall_to_monotonic = wtm;
    set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
    tk->offs_real = timespec64_to_ktime(tmp);
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
    tk->offs_boot = ktime_add(tk->offs_boot, delta);
    tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
    tk->tai_offset = tai_offset;
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
    u64 interval, tmp, ntpinterval;
    struct clocksource *old_clock;

    ++tk->cs_was_changed_seq;
    old_clock = tk->tkr_mono.clock;
    tk->tkr_mono.clock = clock;
    tk->tkr_mono.mask = clock->mask;
    tk->tkr_mono.cycle_last = clock->read(clock);
    tk->tkr_raw.clock = clock;
    tk->tkr_raw.mask = clock->mask;
    tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

    // Whole cycles in one NTP interval, rounded to nearest.
    tmp = NTP_INTERVAL_LENGTH;
    tmp <<= clock->shift;
    ntpinterval = tmp;
    tmp += clock->mult / 2;
    do_div(tmp, clock->mult);
    if (tmp == 0)
        tmp = 1;

    interval = tmp;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * clock->mult;
    tk->xtime_remainder = ntpinterval - tk->xtime_interval;
    tk->raw_interval = interval * clock->mult;

    if (old_clock) {
        int shift_change = clock->shift - old_clock->shift;
        if (shift_change < 0) {
            tk->tkr_mono.xtime_nsec >>= -shift_change;
            tk->tkr_raw.xtime_nsec >>= -shift_change;
        } else {
            tk->tkr_mono.xtime_nsec <<= shift_change;
            tk->tkr_raw.xtime_nsec <<= shift_change;
        }
    }

    tk->tkr_mono.shift = clock->shift;
    tk->tkr_raw.shift = clock->shift;
    tk->ntp_error = 0;
    tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
    tk->tkr_mono.mult = clock->mult;
    tk->tkr_raw.mult = clock->mult;
    tk->ntp_err_mult = 0;
    tk->skip_second_overflow = 0;
}

static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
    struct tk_read_base *base = tkf->base;

    // Readers move to base[1] while base[0] is rewritten, then back.
    raw_write_seqcount_latch(&tkf->seq);
    *base = *tkr;
    raw_write_seqcount_latch(&tkf->seq);
    base[1] = base[0];
}

static void tk_update_leap_state(struct timekeeper *tk)
{
    tk->next_leap_ktime = ntp_get_next_leap();
    if (tk->next_leap_ktime != KTIME_MAX)
        tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

static void tk_update_ktime_data(struct timekeeper *tk)
{
    u64 seconds;
    u32 nsec;

    seconds = (u64)(tk->xtime_sec + tk->wall_to_monotonic.tv_sec);
    nsec = (u32)tk->wall_to_monotonic.tv_nsec;
    tk->tkr_mono.base = ns_to_ktime(seconds * NSEC_PER_SEC + nsec);

    // ktime_sec is read without the sequence count: whole seconds only.
    nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->ktime_sec = seconds;

    tk->tkr_raw.base = ns_to_ktime(tk->raw_sec * NSEC_PER_SEC);
}

void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
    if (action & TK_ACT_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
    update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
    if (action & TK_ACT_CLOCK_WAS_SET)
        tk->clock_was_set_seq++;
    // Last, so that the shadow is never older than what was published.
    if (action & TK_ACT_MIRROR)
        shadow_timekeeper = tk_core.timekeeper;
}

static void timekeeping_forward_now(struct timekeeper *tk)
{
    struct clocksource *clock = tk->tkr_mono.clock;
    u64 cycle_now, delta;

    cycle_now = clock->read(clock);
    delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    tk->tkr_mono.cycle_last = cycle_now;
    tk->tkr_raw.cycle_last = cycle_now;
    tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
    tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
    tk_normalize_xtime(tk);
}

// Whole seconds out of xtime_nsec, with the NTP second handler (and the
// leap second it may ask for) at each boundary.
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
    u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
    unsigned int clock_set = 0;

    while (tk->tkr_mono.xtime_nsec >= nsecps) {
        int leap;

        tk->tkr_mono.xtime_nsec -= nsecps;
        tk->xtime_sec++;

        // This second was already handed to NTP before the multiplier
        // correction moved it back.
        if (unlikely(tk->skip_second_overflow)) {
            tk->skip_second_overflow = 0;
            continue;
        }

        leap = second_overflow(tk->xtime_sec);
        if (unlikely(leap)) {
            struct timespec64 ts;

            tk->xtime_sec += leap;
            ts.tv_sec = leap;
            ts.tv_nsec = 0;
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
            __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
            clock_set = TK_ACT_CLOCK_WAS_SET;
        }
    }
    return clock_set;
}

static __always_inline u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift,
                                                    unsigned int *clock_set)
{
    u64 interval = tk->cycle_interval << shift;
    u64 snsec_per_sec;

    if (offset < interval)
        return offset;

    offset -= interval;
    tk->tkr_mono.cycle_last += interval;
    tk->tkr_raw.cycle_last += interval;

    tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);

    tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
    snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
    while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
        tk->tkr_raw.xtime_nsec -= snsec_per_sec;
        tk->raw_sec++;
    }

    tk->ntp_error += tk->ntp_tick << shift;
    tk->ntp_error -= (tk->xtime_interval + tk->xtime_remainder) << (tk->ntp_error_shift + shift);
    return offset;
}

static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
    s64 interval = tk->cycle_interval;

    if (mult_adj == 0)
        return;
    if (mult_adj == -1) {
        interval = -interval;
        offset = -offset;
    } else if (mult_adj != 1) {
        interval *= mult_adj;
        offset *= mult_adj;
    }

    if (mult_adj > 0 && tk->tkr_mono.mult + mult_adj < tk->tkr_mono.mult) {
        WARN_ON_ONCE(1);
        return;
    }

    // Keep the time at the current counter value where it was:
    // xtime_nsec absorbs what the new multiplier adds to the pending cycles.
    tk->tkr_mono.mult += mult_adj;
    tk->xtime_interval += interval;
    tk->tkr_mono.xtime_nsec -= offset;
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
    u64 ntp_tl = ntp_tick_length();
    u32 mult;

    if (likely(tk->ntp_tick == ntp_tl)) {
        mult = tk->tkr_mono.mult - tk->ntp_err_mult;
    } else {
        tk->ntp_tick = ntp_tl;
        mult = (u32)div64_u64((tk->ntp_tick >> tk->ntp_error_shift) - tk->xtime_remainder, tk->cycle_interval);
    }

    // A clock behind NTP runs one unit faster until it has caught up.
    tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
    mult += tk->ntp_err_mult;

    timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

    if (unlikely(tk->tkr_mono.clock->maxadj &&
                 (abs((s64)tk->tkr_mono.mult - (s64)tk->tkr_mono.clock->mult) >
                  (s64)tk->tkr_mono.clock->maxadj))) {
        printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->tkr_mono.clock->name,
                    (long)tk->tkr_mono.mult, (long)(tk->tkr_mono.clock->mult + tk->tkr_mono.clock->maxadj));
    }

    if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
        tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
        tk->xtime_sec--;
        tk->skip_second_overflow = 1;
    }
}

bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
    struct timekeeper *real_tk = &tk_core.timekeeper;
    struct timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;
    unsigned long flags;
    u64 offset;
    int shift = 0, maxshift;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);

    if (unlikely(timekeeping_suspended))
        goto out;

    offset = (tk->tkr_mono.clock->read(tk->tkr_mono.clock) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
        goto out;

    // After a stopped tick, consume the gap in power-of-two chunks, largest
    // first, but never so large that the shifted tick length overflows.
    // Below two intervals (every regular tick) the chunk is one interval: a
    // larger shift would only be stepped down again without accumulating.
    if (offset >= tk->cycle_interval << 1) {
        shift = ilog2(offset) - ilog2(tk->cycle_interval);
        shift = max(0, shift);
        maxshift = (64 - (ilog2(ntp_tick_length()) + 1)) - 1;
        shift = min(shift, maxshift);
    }
    while (offset >= tk->cycle_interval) {
        // The one-interval chunk of every regular tick, without the
        // variable 64-bit shifts.
        if (shift == 0)
            offset = logarithmic_accumulation(tk, offset, 0, &clock_set);
        else
            offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
        if (offset < tk->cycle_interval << shift)
            shift--;
    }

    timekeeping_adjust(tk, offset);
    clock_set |= accumulate_nsecs_to_secs(tk);

    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    // Nothing may follow the copy inside the write section.
    memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
out:
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return !!clock_set;
}

void update_wall_time(void)
{
    if (timekeeping_advance(TK_ADV_TICK))
        clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    calc_global_load();
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr_mono.base;
        nsecs = timekeeping_cycles_to_ns(&tk->tkr_mono, tk->tkr_mono.clock->read(tk->tkr_mono.clock));
        base = ktime_add_ns(base, nsecs);

        if (*cwsseq != tk->clock_was_set_seq) {
            *cwsseq = tk->clock_was_set_seq;
            *offs_real = tk->offs_real;
            *offs_boot = tk->offs_boot;
            *offs_tai = tk->offs_tai;
        }
        // An inserted leap second counts for hrtimers from its instant on.
        if (unlikely(base >= tk->next_leap_ktime))
            *offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return base;
}

int do_settimeofday64(const struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 ts_delta, xt;
    unsigned long flags;
    int ret = 0;

    if (!timespec64_valid_settod(ts))
        return -EINVAL;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);

    timekeeping_forward_now(tk);

    xt = tk_xtime(tk);
    ts_delta = timespec64_sub(*ts, xt);

    if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
        ret = -EINVAL;
        goto out;
    }

    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
    tk_set_xtime(tk, ts);
out:
    // The forwarding is published on failure too.
    timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    return ret;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned long flags;
    struct timespec64 tmp;
    int ret = 0;

    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);

    timekeeping_forward_now(tk);

    tmp = timespec64_add(tk_xtime(tk), *ts);
    if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp)) {
        ret = -EINVAL;
        goto error;
    }

    tk_xtime_add(tk, ts);
    tk_normalize_xtime(tk);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
error:
    timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    return ret;
}

void timekeeping_warp_clock(void)
{
    if (sys_tz.tz_minuteswest != 0) {
        struct timespec64 adjust;

        persistent_clock_is_local = 1;
        adjust.tv_sec = sys_tz.tz_minuteswest * 60;
        adjust.tv_nsec = 0;
        timekeeping_inject_offset(&adjust);
    }
}

// Runs on one CPU while the others spin with interrupts off.
static int change_clocksource(void *data)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct clocksource *new_cs = static_cast<struct clocksource *>(data), *old = nullptr;
    unsigned long flags;
    bool change = false;

    // Built-in clocksources only: the module reference always holds.
    if (!new_cs->enable || new_cs->enable(new_cs) == 0)
        change = true;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);

    timekeeping_forward_now(tk);
    if (change) {
        old = tk->tkr_mono.clock;
        tk_setup_internals(tk, new_cs);
    }
    // The NTP state is reset even when the change failed.
    timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);

    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    if (old && old->disable)
        old->disable(old);
    return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
    struct timekeeper *tk = &tk_core.timekeeper;

    if (tk->tkr_mono.clock == clock)
        return 0;
    stop_machine(change_clocksource, clock, nullptr);
    tick_clock_notify();
    return tk->tkr_mono.clock == clock ? 0 : -1;
}

static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
    if (!timespec64_valid_strict(delta)) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
    tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
}

bool timekeeping_rtc_skipresume(void) { return !suspend_timing_needed; }
bool timekeeping_rtc_skipsuspend(void) { return persistent_clock_exists; }

void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned long flags;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);

    suspend_timing_needed = false;
    timekeeping_forward_now(tk);
    __timekeeping_inject_sleeptime(tk, delta);
    timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);

    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

void timekeeping_resume(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct clocksource *clock = tk->tkr_mono.clock;
    unsigned long flags;
    struct timespec64 ts_new, ts_delta;
    u64 cycle_now, nsec;
    bool inject_sleeptime = false;

    read_persistent_clock64(&ts_new);

    clockevents_resume();
    clocksource_resume();

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);

    // The sleep time comes from the first source that has it: a nonstop
    // suspend clocksource, then the persistent clock; otherwise the RTC
    // class injects it later.
    cycle_now = clock->read(clock);
    nsec = clocksource_stop_suspend_timing(clock, cycle_now);
    if (nsec > 0) {
        ts_delta = ns_to_timespec64(nsec);
        inject_sleeptime = true;
    } else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
        ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
        inject_sleeptime = true;
    }

    if (inject_sleeptime) {
        suspend_timing_needed = false;
        __timekeeping_inject_sleeptime(tk, &ts_delta);
    }

    // What the counter ran during suspend is not counted twice.
    tk->tkr_mono.cycle_last = cycle_now;
    tk->tkr_raw.cycle_last = cycle_now;
    tk->ntp_error = 0;
    timekeeping_suspended = 0;
    timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    tick_resume();
    timerfd_resume();
}

// Freezes a read base for the fast readers: they see the suspend moment.
static void halt_fast_timekeeper(const struct timekeeper *tk)
{
    static struct tk_read_base tkr_dummy;
    const struct tk_read_base *tkr = &tk->tkr_mono;

    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    cycles_at_suspend = tkr->clock->read(tkr->clock);
    tkr_dummy.clock = &dummy_clock;
    tkr_dummy.base_real = tkr->base + tk->offs_real;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

    tkr = &tk->tkr_raw;
    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    tkr_dummy.clock = &dummy_clock;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

int timekeeping_suspend(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned long flags;
    struct timespec64 delta, delta_delta;
    static struct timespec64 old_delta;
    struct clocksource *curr_clock;
    u64 cycle_now;

    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;

    suspend_timing_needed = true;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;

    curr_clock = tk->tkr_mono.clock;
    cycle_now = tk->tkr_mono.cycle_last;
    clocksource_start_suspend_timing(curr_clock, cycle_now);

    if (persistent_clock_exists) {
        // A difference to the persistent clock that changed by less than
        // two seconds since the last suspend is rounding, not a correction.
        delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
        delta_delta = timespec64_sub(delta, old_delta);
        if (abs(delta_delta.tv_sec) >= 2) {
            old_delta = delta;
        } else {
            timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
        }
    }

    timekeeping_update(tk, TK_ACT_MIRROR);
    halt_fast_timekeeper(tk);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

static void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time, struct timespec64 *boot_offset)
{
    read_persistent_clock64(wall_time);
    *boot_offset = ns_to_timespec64(sched_clock());
}

void __init timekeeping_init(void)
{
    struct timespec64 wall_time, boot_offset, wall_to_mono;
    struct timekeeper *tk = &tk_core.timekeeper;
    struct clocksource *clock;
    unsigned long flags;

    read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
    if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
        persistent_clock_exists = true;
    } else if (timespec64_to_ns(&wall_time) != 0) {
        pr_warn("Persistent clock returned invalid value");
        wall_time = (struct timespec64){};
    }

    // Without a wall time the boot offset is dropped: MONOTONIC and
    // REALTIME both start at 0.
    if (timespec64_compare(&wall_time, &boot_offset) < 0)
        boot_offset = (struct timespec64){};

    wall_to_mono = timespec64_sub(boot_offset, wall_time);

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    ntp_init();

    clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);

    tk_set_xtime(tk, &wall_time);
    tk->raw_sec = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);

    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}
