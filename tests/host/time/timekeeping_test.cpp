// The timekeeper: tick accumulation in power-of-two chunks, the NTP
// multiplier correction, setting the wall time, offsets, suspend.
#include <norix/clocksource.h>
#include <norix/errno.h>
#include <norix/jiffies.h>
#include <norix/sched/loadavg.h>
#include <norix/stop_machine.h>
#include <norix/tick.h>
#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/timekeeping.h>
#include "../../../kernel/time/timekeeping_internal.h"
#include <host/layer.h>
#include <gtest/gtest.h>

#include <vector>

// The counter: 24 MHz, 56 bits, set by the test.
static u64 counter;
static u64 read_counter(struct clocksource *) { return counter; }
static struct clocksource c24 = [] {
    struct clocksource cs = {};
    cs.read = read_counter;
    cs.mask = CLOCKSOURCE_MASK(56);
    cs.name = "c24";
    cs.rating = 300;
    cs.flags = CS_FLAG_CONTINUOUS | CS_FLAG_HRES;
    return cs;
}();

// NTP: a tick length the test sets, and a count of second boundaries.
static u64 tick_length = (u64)TICK_NSEC << 32;
static std::vector<time64_t> seconds_seen;
u64 ntp_tick_length(void) { return tick_length; }
int second_overflow(time64_t secs)
{
    seconds_seen.push_back(secs);
    return 0;
}
ktime_t ntp_get_next_leap(void) { return KTIME_MAX; }
void ntp_clear(void) {}
void ntp_init(void) {}

// What timekeeping calls elsewhere.
static std::vector<unsigned int> clock_sets;
void clock_was_set(unsigned int bases) { clock_sets.push_back(bases); }
void clock_was_set_delayed(void) { clock_sets.push_back(~0u); }
unsigned long long sched_clock(void) { return 0; }
struct clocksource *clocksource_default_clock(void) { return &c24; }
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *) { return fn(data); }
void tick_clock_notify(void) {}
void calc_global_load(void) {}
void clocksource_suspend(void) {}
void clocksource_resume(void) {}
void clockevents_suspend(void) {}
void clockevents_resume(void) {}
void tick_suspend(void) {}
void tick_resume(void) {}
static u64 suspend_ns;
void clocksource_start_suspend_timing(struct clocksource *, u64) {}
u64 clocksource_stop_suspend_timing(struct clocksource *, u64) { return suspend_ns; }

// Nanosecond values are too large for a floating-point comparison.
#define EXPECT_CLOSE(a, b, tol) EXPECT_LE(std::llabs((long long)(a) - (long long)(b)), (long long)(tol))

namespace {

struct Timekeeping : ::testing::Test {
    static void SetUpTestSuite()
    {
        // The factors the registry computes for 24 MHz.
        c24.mult = 699050667;
        c24.shift = 24;
        c24.maxadj = 76895573;
        counter = 1000;
        timekeeping_init();
    }
    u64 interval() const { return tk_core.timekeeper.cycle_interval; }
};

TEST_F(Timekeeping, StartsAtZeroWithTheCounterFactors)
{
    EXPECT_EQ(ktime_get(), 0);
    EXPECT_EQ(ktime_get_real(), 0);
    EXPECT_EQ(ktime_get_resolution_ns(), 41u);
    // Whole cycles of one 10 ms tick, and the rounding remainder.
    EXPECT_EQ(interval(), 240000u);
    struct timespec64 ts;
    getboottime64(&ts);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
}

TEST_F(Timekeeping, LongIdleGapIsAccumulatedInChunksWithOneNtpCallPerSecond)
{
    u64 start = counter;
    ktime_t before = ktime_get();
    seconds_seen.clear();

    // 1,000 intervals and a half: the half stays for the next tick.
    counter = start + 1000 * interval() + interval() / 2;
    ktime_t expect = ktime_get();
    update_wall_time();
    EXPECT_EQ(seconds_seen.size(), 10u);
    EXPECT_EQ(tk_core.timekeeper.tkr_mono.cycle_last, start + 1000 * interval());
    // Nothing jumps: the reading at the same counter value is unchanged.
    EXPECT_CLOSE(ktime_get(), expect, 1);
    EXPECT_CLOSE(ktime_get() - before, 10005000000LL, 1000);
    // Less than an interval pending: a tick does nothing.
    update_wall_time();
    EXPECT_EQ(tk_core.timekeeper.tkr_mono.cycle_last, start + 1000 * interval());
    EXPECT_EQ(ktime_get_seconds(), 10);
}

TEST_F(Timekeeping, TickAccumulatesWholeIntervalsAroundTheChunkBoundary)
{
    // Just below, at and above two intervals the chunk size changes: every
    // whole interval is taken, the rest waits, and nothing jumps.
    const u64 pending[] = { interval(), interval() * 3 / 2, 2 * interval() - 1, 2 * interval(), 3 * interval() + 5 };
    for (u64 offset : pending) {
        u64 last = tk_core.timekeeper.tkr_mono.cycle_last;
        counter = last + offset;
        ktime_t at = ktime_get();
        update_wall_time();
        EXPECT_EQ(tk_core.timekeeper.tkr_mono.cycle_last, last + offset / interval() * interval()) << offset;
        EXPECT_CLOSE(ktime_get(), at, 1) << offset;
    }
}

TEST_F(Timekeeping, PositiveNtpErrorRaisesTheMultiplierByOneWithoutAJump)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    u32 base_mult = tk->tkr_mono.mult;

    // NTP asks for a slightly longer tick: the clock is behind.
    tick_length = ((u64)TICK_NSEC << 32) + (1ULL << 32) / 2;
    for (int i = 0; i < 3; i++) {
        counter += interval() + 7;
        ktime_t at = ktime_get();
        update_wall_time();
        EXPECT_CLOSE(ktime_get(), at, 1) << i;
    }
    EXPECT_GT(tk->ntp_error, 0);
    EXPECT_EQ(tk->ntp_err_mult, 1u);
    u32 raised = tk->tkr_mono.mult;
    EXPECT_GE(raised, base_mult + 1);

    // Back to the nominal length: the base multiplier returns and the error
    // is worked off one unit of mult at a time.
    tick_length = (u64)TICK_NSEC << 32;
    counter += interval();
    update_wall_time();
    EXPECT_EQ(tk->tkr_mono.mult - tk->ntp_err_mult, base_mult);
}

TEST_F(Timekeeping, SettingTheWallTime)
{
    ktime_t mono = ktime_get();
    struct timespec64 ts = { 1000000000, 5 };

    clock_sets.clear();
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(clock_sets, std::vector<unsigned int>{ CLOCK_SET_WALL });
    // REALTIME and MONOTONIC read together differ by offs_real.
    ktime_t real = ktime_get_real(), now = ktime_get();
    EXPECT_EQ(real - now, tk_core.timekeeper.offs_real);
    EXPECT_CLOSE(real, 1000000000LL * NSEC_PER_SEC + 5, 2);
    struct timespec64 boot;
    getboottime64(&boot);
    EXPECT_EQ(timespec64_to_ns(&boot), 1000000000LL * NSEC_PER_SEC + 5 - mono);

    // Earlier than CLOCK_MONOTONIC: refused, clocks kept, still published.
    struct timespec64 early = { 0, 0 };
    clock_sets.clear();
    EXPECT_EQ(do_settimeofday64(&early), -EINVAL);
    EXPECT_EQ(clock_sets.size(), 1u);
    EXPECT_CLOSE(ktime_get_real(), real, 2);

    struct timespec64 last_ok = { 8277292035LL, 0 }, first_bad = { 8277292036LL, 0 };
    EXPECT_EQ(do_settimeofday64(&last_ok), 0);
    EXPECT_EQ(do_settimeofday64(&first_bad), -EINVAL);
    struct timespec64 bad_ns = { 5, 1000000000 };
    EXPECT_EQ(do_settimeofday64(&bad_ns), -EINVAL);
}

TEST_F(Timekeeping, SuspendFreezesFastReadersAndSleepMovesBootTime)
{
    counter += 12345;
    u64 mono_at_suspend = ktime_get_mono_fast_ns();
    ktime_t boot_offset = ktime_get_boottime() - ktime_get();

    timekeeping_suspend();
    EXPECT_EQ(random_get_entropy_fallback(), 0ul);
    counter += 24000000; // the counter ran a second meanwhile
    EXPECT_EQ(ktime_get_mono_fast_ns(), mono_at_suspend);

    // A nonstop suspend clocksource measured 3 s.
    suspend_ns = 3ULL * NSEC_PER_SEC;
    timekeeping_resume();
    suspend_ns = 0;
    EXPECT_TRUE(timekeeping_rtc_skipresume());
    // MONOTONIC does not advance over the suspend; BOOTTIME does.
    EXPECT_CLOSE((s64)ktime_get_mono_fast_ns(), (s64)mono_at_suspend, 1);
    EXPECT_EQ(ktime_get_boottime() - ktime_get(), boot_offset + 3LL * NSEC_PER_SEC);
    EXPECT_EQ(ktime_get_boot_fast_ns() - ktime_get_mono_fast_ns(), (u64)(boot_offset + 3LL * NSEC_PER_SEC));

    // An invalid sleep delta is reported and ignored.
    host_take_log();
    struct timespec64 bad = { -1, 0 };
    timekeeping_inject_sleeptime64(&bad);
    EXPECT_NE(host_take_log().find("__timekeeping_inject_sleeptime: Invalid sleep delta value!"), std::string::npos);
    EXPECT_EQ(ktime_get_boottime() - ktime_get(), boot_offset + 3LL * NSEC_PER_SEC);
}

struct DeviceTime {
    u64 cycles;
    struct clocksource *cs;
    ktime_t device;
};

int report_device_time(ktime_t *device, struct system_counterval_t *cv, void *ctx)
{
    auto *d = static_cast<DeviceTime *>(ctx);
    *device = d->device;
    cv->cycles = d->cycles;
    cv->cs = d->cs;
    return 0;
}

TEST_F(Timekeeping, CorrelatedDeviceAndSystemTimes)
{
    struct system_time_snapshot history;
    struct system_device_crosststamp xt;

    // A snapshot, then a tick's accumulation, then a bit more.
    ktime_get_snapshot(&history);
    EXPECT_EQ(history.cycles, counter);
    counter += interval() + 1000;
    update_wall_time();
    u64 start = tk_core.timekeeper.tkr_mono.cycle_last;
    counter += 500;

    // Inside the current interval: the clocks at that very counter value.
    DeviceTime inside = { start + 100, &c24, 42 };
    ASSERT_EQ(get_device_system_crosststamp(report_device_time, &inside, nullptr, &xt), 0);
    EXPECT_EQ(xt.device, 42);
    EXPECT_EQ(xt.sys_monoraw, (ktime_t)(tk_core.timekeeper.tkr_raw.base +
                                        timekeeping_cycles_to_ns(&tk_core.timekeeper.tkr_raw, start + 100)));

    // Older than the interval: interpolated between the history and the
    // interval start, so halfway lands halfway.
    u64 mid = history.cycles + (start - history.cycles) / 2;
    DeviceTime older = { mid, &c24, 7 };
    ASSERT_EQ(get_device_system_crosststamp(report_device_time, &older, &history, &xt), 0);
    ktime_t raw_start = tk_core.timekeeper.tkr_raw.base + timekeeping_cycles_to_ns(&tk_core.timekeeper.tkr_raw, start);
    EXPECT_CLOSE(xt.sys_monoraw, history.raw + (raw_start - history.raw) / 2, 2);

    // Without a history, or older than it: refused.
    EXPECT_EQ(get_device_system_crosststamp(report_device_time, &older, nullptr, &xt), -EINVAL);
    DeviceTime ancient = { history.cycles - 10, &c24, 0 };
    EXPECT_EQ(get_device_system_crosststamp(report_device_time, &ancient, &history, &xt), -EINVAL);
    // Another clocksource's counter.
    struct clocksource other = {};
    DeviceTime foreign = { start, &other, 0 };
    EXPECT_EQ(get_device_system_crosststamp(report_device_time, &foreign, &history, &xt), -ENODEV);
}

} // namespace
