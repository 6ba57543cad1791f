// The tick layers over fake clock-event devices: the emulated periodic
// tick, device replacement, one-shot programming, the jiffies catch-up and
// idle tick stopping.
#include <norix/clockchips.h>
#include <norix/clocksource.h>
#include <norix/cpumask.h>
#include <norix/init.h>
#include <norix/errno.h>
#include <norix/hrtimer.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/tick.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include "../../../kernel/time/tick-sched.h"
#include "tick_env.h"
#include <host/layer.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct Tick : ::testing::Test {
    // The idle task of CPU 0.
    static inline struct task_struct idle = {};
    void SetUp() override { host_current_task = &idle; }
    static void SetUpTestSuite()
    {
        idle.flags = PF_IDLE;
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        set_cpu_online(0, true);
        set_cpu_active(0, true);
        host_set_cpu(0);
        tick_init();
    }
};

// Devices outlive the tests: the registry keeps them.
FakeDev oneshot0, same0, global_hi, local_lo1, global1, periodic_only;

TEST_F(Tick, OneShotOnlyDeviceEmulatesThePeriodicTick)
{
    now_ns = 5 * NSEC_PER_MSEC;
    make_fake(&oneshot0, "oneshot0", 300, CLOCK_EVT_F_ONESHOT, cpumask_of(0));
    clockevents_config_and_register(&oneshot0.ced, 1000000000, 1, 0x7fffffff);
    struct tick_device *td = tick_get_device(0);
    ASSERT_EQ(td->evtdev, &oneshot0.ced);
    EXPECT_EQ(tick_do_timer_cpu, 0);
    EXPECT_EQ(tick_next_period, 5 * NSEC_PER_MSEC);
    // The first period is programmed at once (1 GHz: ticks are ns).
    EXPECT_TRUE(clockevent_state_oneshot(&oneshot0.ced));

    unsigned long j0 = jiffies;
    now_ns = oneshot0.ced.next_event;
    oneshot0.ced.event_handler(&oneshot0.ced);
    EXPECT_EQ(jiffies - j0, 1UL);
    EXPECT_EQ(oneshot0.ced.next_event, now_ns + TICK_NSEC);

    // Delayed by three and a half periods: caught up one tick per missed
    // period, and the next event is the first period in the future.
    ktime_t due = oneshot0.ced.next_event;
    now_ns = due + 3 * TICK_NSEC + TICK_NSEC / 2;
    j0 = jiffies;
    oneshot0.ced.event_handler(&oneshot0.ced);
    EXPECT_EQ(jiffies - j0, 4UL);
    EXPECT_EQ(oneshot0.ced.next_event, due + 4 * TICK_NSEC);
    EXPECT_EQ(tick_next_period, due + 3 * TICK_NSEC);
}

TEST_F(Tick, ReplacementRules)
{
    // Same rating, same mask: kept; the newcomer becomes the broadcast
    // device.
    make_fake(&same0, "same0", 300, CLOCK_EVT_F_ONESHOT, cpumask_of(0));
    clockevents_config_and_register(&same0.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot0.ced);
    EXPECT_TRUE(tick_is_broadcast_device(&same0.ced));

    // A global device of higher rating never replaces a CPU-local one; it
    // replaces the broadcast device of lower rating.
    make_fake(&global_hi, "global_hi", 1000, CLOCK_EVT_F_ONESHOT, cpu_possible_mask);
    clockevents_config_and_register(&global_hi.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot0.ced);
    EXPECT_TRUE(tick_is_broadcast_device(&global_hi.ced));
    EXPECT_TRUE(clockevent_state_detached(&same0.ced));

    // On CPU 1: a global device first, then a local one of lower rating
    // replaces it.
    host_set_cpu(1);
    make_fake(&global1, "global1", 500, CLOCK_EVT_F_ONESHOT, cpu_possible_mask);
    clockevents_config_and_register(&global1.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(1)->evtdev, &global1.ced);
    make_fake(&local_lo1, "local_lo1", 100, CLOCK_EVT_F_ONESHOT, cpumask_of(1));
    clockevents_config_and_register(&local_lo1.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(1)->evtdev, &local_lo1.ced);
    host_set_cpu(0);
}

TEST_F(Tick, OneShotModeAndProgramming)
{
    // The dummy-free one-shot device switches; then a periodic-only device
    // is never taken.
    ASSERT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), 0);
    EXPECT_TRUE(tick_oneshot_mode_active());
    make_fake(&periodic_only, "periodic_only", 900, CLOCK_EVT_F_PERIODIC, cpumask_of(0));
    clockevents_register_device(&periodic_only.ced);
    EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot0.ced);

    // "Never" stops the device.
    EXPECT_EQ(tick_program_event(KTIME_MAX, 1), 0);
    EXPECT_TRUE(clockevent_state_oneshot_stopped(&oneshot0.ced));
    EXPECT_EQ(oneshot0.ced.next_event, KTIME_MAX);
    // A new event restarts it.
    oneshot0.programmed.clear();
    EXPECT_EQ(tick_program_event(now_ns + 2000, 0), 0);
    EXPECT_TRUE(clockevent_state_oneshot(&oneshot0.ced));
    EXPECT_EQ(oneshot0.programmed, std::vector<unsigned long>{ 2000 });
}

TEST_F(Tick, JiffiesCatchUpAfterAStoppedTick)
{
    // High-resolution mode emulates the tick with sched_timer on the grid
    // of whole ticks.
    tick_setup_sched_timer();
    ASSERT_TRUE(tick_nohz_active);
    ktime_t last = last_jiffies_update;
    EXPECT_EQ(last % TICK_NSEC, 0);

    // 240 ms after the period that was due: 25 ticks at once.
    unsigned long j0 = jiffies;
    tick_do_update_jiffies64(tick_next_period + 240 * NSEC_PER_MSEC + 3);
    EXPECT_EQ(jiffies - j0, 25UL);
    EXPECT_EQ(last_jiffies_update, last + 250 * NSEC_PER_MSEC);
    EXPECT_EQ(tick_next_period, last + 260 * NSEC_PER_MSEC);
    // Before the next period: nothing.
    tick_do_update_jiffies64(last + 259 * NSEC_PER_MSEC);
    EXPECT_EQ(jiffies - j0, 25UL);
}

TEST_F(Tick, IdleStopsTheTickUntilTheNextTimer)
{
    // Not the duty CPU: stopped until exactly the timer 3 s away.
    tick_do_timer_cpu = 1;
    next_timer_at = last_jiffies_update + 3ULL * NSEC_PER_SEC;
    tick_nohz_idle_enter();
    tick_nohz_idle_stop_tick();
    EXPECT_TRUE(tick_nohz_tick_stopped());
    EXPECT_EQ(tick_get_tick_sched(0)->idle_expires, (ktime_t)next_timer_at);
    EXPECT_EQ(tick_nohz_get_idle_calls(), 1UL);
    tick_nohz_idle_exit();
    EXPECT_FALSE(tick_nohz_tick_stopped());

    // The duty CPU is bound by how long the clocksource may go unread, and
    // gives the duty up while asleep.
    tick_do_timer_cpu = 0;
    tick_nohz_idle_enter();
    tick_nohz_idle_stop_tick();
    EXPECT_EQ(tick_get_tick_sched(0)->idle_expires, (ktime_t)(last_jiffies_update + 2ULL * NSEC_PER_SEC));
    EXPECT_EQ(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
    tick_nohz_idle_exit();

    // A timer due within the next tick keeps the tick, but counts a call.
    next_timer_at = last_jiffies_update + 5 * NSEC_PER_MSEC;
    tick_nohz_idle_enter();
    tick_nohz_idle_stop_tick();
    EXPECT_FALSE(tick_nohz_tick_stopped());
    EXPECT_EQ(tick_nohz_get_idle_calls(), 3UL);
    tick_nohz_idle_exit();
}

} // namespace
