// Correlated device and system times for precision clock drivers: the
// system clocks at the counter value a device reported, interpolated
// between a history snapshot and the current interval when that value is
// older than the last accumulation.
#include "timekeeping_internal.h"

#include <norix/clocksource.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/log2.h>
#include <norix/math64.h>

// *base * mult / div, or -EOVERFLOW when a partial product does not fit
// 64 bits.
static int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
    u64 tmp, rem;

    tmp = div64_u64_rem(*base, div, &rem);
    if (((int)fls64(mult) + fls64(tmp)) > 64 || ((int)fls64(mult) + fls64(rem)) > 64)
        return -EOVERFLOW;
    tmp *= mult;
    rem = div64_u64(rem * mult, div);
    *base = tmp + rem;
    return 0;
}

static int adjust_historical_crosststamp(struct system_time_snapshot *history, u64 partial_history_cycles,
                                         u64 total_history_cycles, bool discontinuity,
                                         struct system_device_crosststamp *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    u64 corr_raw, corr_real;
    bool interp_forward;
    int ret;

    if (total_history_cycles == 0 || partial_history_cycles == 0)
        return 0;

    // Interpolate from the nearer end.
    interp_forward = partial_history_cycles > total_history_cycles / 2;
    partial_history_cycles = interp_forward ? total_history_cycles - partial_history_cycles : partial_history_cycles;

    corr_raw = (u64)ktime_to_ns(ktime_sub(ts->sys_monoraw, history->raw));
    ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_raw);
    if (ret)
        return ret;

    // A clock setting in between: the real-time correction follows the
    // raw one at the ratio of the multipliers.
    if (discontinuity) {
        corr_real = mul_u64_u64_div_u64(corr_raw, tk->tkr_mono.mult, tk->tkr_raw.mult);
    } else {
        corr_real = (u64)ktime_to_ns(ktime_sub(ts->sys_realtime, history->real));
        ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_real);
        if (ret)
            return ret;
    }

    if (interp_forward) {
        ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
        ts->sys_realtime = ktime_add_ns(history->real, corr_real);
    } else {
        ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, corr_raw);
        ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, corr_real);
    }
    return 0;
}

// Whether `cycles` lies in [start, end], the interval wrapping when
// start > end.
static bool cycle_between(u64 start, u64 cycles, u64 end)
{
    if (start <= end)
        return start <= cycles && cycles <= end;
    return cycles >= start || cycles <= end;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, struct system_counterval_t *sys_counterval,
                                                      void *ctx),
                                  void *ctx, struct system_time_snapshot *history_begin,
                                  struct system_device_crosststamp *xtstamp)
{
    struct system_counterval_t system_counterval;
    struct timekeeper *tk = &tk_core.timekeeper;
    u64 cycles, now, interval_start;
    unsigned int clock_was_set_seq = 0;
    ktime_t base_real, base_raw;
    u64 nsec_real, nsec_raw;
    u8 cs_was_changed_seq;
    unsigned int seq;
    bool do_interp;
    int ret;

    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
        if (ret)
            return ret;

        if (tk->tkr_mono.clock != system_counterval.cs)
            return -ENODEV;
        cycles = system_counterval.cycles;

        // Within the current interval the value is used as it is.
        now = tk->tkr_mono.clock->read(tk->tkr_mono.clock);
        interval_start = tk->tkr_mono.cycle_last;
        if (!cycle_between(interval_start, cycles, now)) {
            clock_was_set_seq = tk->clock_was_set_seq;
            cs_was_changed_seq = tk->cs_was_changed_seq;
            cycles = interval_start;
            do_interp = true;
        } else {
            do_interp = false;
        }

        base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
        base_raw = tk->tkr_raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, cycles);
        nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, cycles);
    } while (read_seqcount_retry(&tk_core.seq, seq));

    xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
    xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);

    if (do_interp) {
        u64 partial_history_cycles, total_history_cycles;
        bool discontinuity;

        // The history must cover the value and belong to this clocksource.
        if (!history_begin || !cycle_between(history_begin->cycles, system_counterval.cycles, cycles) ||
            history_begin->cs_was_changed_seq != cs_was_changed_seq)
            return -EINVAL;
        partial_history_cycles = cycles - system_counterval.cycles;
        total_history_cycles = cycles - history_begin->cycles;
        discontinuity = history_begin->clock_was_set_seq != clock_was_set_seq;

        ret = adjust_historical_crosststamp(history_begin, partial_history_cycles, total_history_cycles, discontinuity,
                                            xtstamp);
        if (ret)
            return ret;
    }
    return 0;
}
