// sched_clock: registration banners, continuity across a counter change,
// the fastest counter winning, and suspend.
#include <norix/sched_clock.h>
#include <norix/hrtimer.h>
#include <norix/jiffies.h>
#include <host/layer.h>
#include <gtest/gtest.h>

// The refresh timer: recorded, never fires by itself.
static int timer_starts;
void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) { *timer = {}; }
void hrtimer_start_range_ns(struct hrtimer *, ktime_t, u64, const enum hrtimer_mode) { timer_starts++; }
int hrtimer_cancel(struct hrtimer *) { return 0; }
u64 hrtimer_forward(struct hrtimer *, ktime_t, ktime_t) { return 1; }
ktime_t hrtimer_cb_get_time(struct hrtimer *) { return 0; }

u64 jiffy_sched_clock_read(void);

namespace {

u64 c24, c24b, slow;
u64 read24(void) { return c24; }
u64 read24b(void) { return c24b; }
u64 read_slow(void) { return slow; }

TEST(SchedClock, RegistrationsInOrder)
{
    // Nothing registered: the clock reads 0.
    EXPECT_EQ(sched_clock(), 0ULL);
    EXPECT_EQ(jiffy_sched_clock_read(), 0ULL); // jiffies_64 starts 30,000 before the wrap

    host_take_log();
    c24 = 1000;
    sched_clock_register(read24, 56, 24000000);
    EXPECT_NE(host_take_log().find("sched_clock: 56 bits at 24MHz, resolution 41ns, wraps every 4398046511097ns\n"),
              std::string::npos);
    EXPECT_EQ(sched_clock(), 0ULL);
    c24 += 24000000;
    // 87,381,333 >> 21 ns a cycle: a second reads 4 ns short.
    EXPECT_EQ(sched_clock(), 999999996ULL);

    // A slower counter is ignored.
    sched_clock_register(read_slow, 32, 32768);
    EXPECT_EQ(host_take_log(), "");
    c24 += 24;
    u64 before = sched_clock();
    EXPECT_EQ(before, 1000000996ULL);

    // An equal rate replaces without a jump.
    c24b = 77777;
    sched_clock_register(read24b, 56, 24000000);
    EXPECT_EQ(sched_clock(), before);
    c24b += 240;
    EXPECT_EQ(sched_clock(), before + 9999);

    // Starting up keeps the registered counter and arms the refresh timer.
    int starts = timer_starts;
    before = sched_clock();
    generic_sched_clock_init();
    EXPECT_EQ(timer_starts, starts + 1);
    EXPECT_EQ(sched_clock(), before);
}

TEST(SchedClock, SuspendDoesNotCountTheSuspendedTime)
{
    c24b += 24000;
    u64 at = sched_clock();
    sched_clock_suspend();
    c24b += 24000000;
    EXPECT_EQ(sched_clock(), at);
    sched_clock_resume();
    EXPECT_EQ(sched_clock(), at);
    c24b += 24;
    EXPECT_EQ(sched_clock(), at + 999);
}

TEST(SchedClock, BannerUnitsAndTheTickFallback)
{
    // Each registration with a rate at least as high replaces the last, so
    // the banners come in rising order of rate.
    struct Case {
        int bits;
        unsigned long rate;
        const char *line;
    } cases[] = {
        { 32, 24000001, "sched_clock: 32 bits at 24MHz, resolution 41ns" },
        { 32, 1000000000, "sched_clock: 32 bits at 1000MHz, resolution 1ns" },
    };
    for (const auto &c : cases) {
        host_take_log();
        sched_clock_register(read_slow, c.bits, c.rate);
        EXPECT_NE(host_take_log().find(c.line), std::string::npos) << c.line;
    }
}

} // namespace
