// sched_clock started with no counter registered runs on the tick, and the
// banner's rate units below 4 MHz.
#include <norix/sched_clock.h>
#include <norix/hrtimer.h>
#include <host/layer.h>
#include <gtest/gtest.h>

void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) { *timer = {}; }
void hrtimer_start_range_ns(struct hrtimer *, ktime_t, u64, const enum hrtimer_mode) {}
int hrtimer_cancel(struct hrtimer *) { return 0; }
u64 hrtimer_forward(struct hrtimer *, ktime_t, ktime_t) { return 1; }
ktime_t hrtimer_cb_get_time(struct hrtimer *) { return 0; }

namespace {

u64 zero(void) { return 0; }

TEST(SchedClockFallback, TickAndSmallRates)
{
    host_take_log();
    generic_sched_clock_init();
    EXPECT_NE(host_take_log().find("sched_clock: 32 bits at 100 Hz, resolution 10000000ns, wraps every 21474836475000000ns\n"),
              std::string::npos);
    // Rates rise, so each registration replaces the last.
    sched_clock_register(zero, 32, 3999);
    EXPECT_NE(host_take_log().find("sched_clock: 32 bits at 3999 Hz"), std::string::npos);
    sched_clock_register(zero, 32, 32768);
    EXPECT_NE(host_take_log().find("sched_clock: 32 bits at 33kHz"), std::string::npos);
}

} // namespace
