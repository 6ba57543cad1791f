// The one-shot broadcast: two CPUs whose local timers stop in deep idle
// and one global device that wakes them.
#include <norix/clockchips.h>
#include <norix/cpumask.h>
#include <norix/hrtimer.h>
#include <norix/sched.h>
#include <norix/tick.h>
#include "tick_env.h"
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

FakeDev local0, local1, global;
struct task_struct idle = {};

void noop_handler(struct clock_event_device *) {}

struct Broadcast : ::testing::Test {
    static void SetUpTestSuite()
    {
        host_current_task = &idle;
        for (int cpu = 0; cpu < 2; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_online(cpu, true);
            set_cpu_active(cpu, true);
        }
        tick_init();
        make_fake(&local0, "local0", 450, CLOCK_EVT_F_ONESHOT | CLOCK_EVT_F_STOPS_IN_IDLE, cpumask_of(0));
        make_fake(&local1, "local1", 450, CLOCK_EVT_F_ONESHOT | CLOCK_EVT_F_STOPS_IN_IDLE, cpumask_of(1));
        make_fake(&global, "global", 300, CLOCK_EVT_F_ONESHOT, cpu_possible_mask);
        host_set_cpu(1);
        clockevents_config_and_register(&local1.ced, 1000000000, 1, 0x7fffffff);
        host_set_cpu(0);
        clockevents_config_and_register(&local0.ced, 1000000000, 1, 0x7fffffff);
        clockevents_config_and_register(&global.ced, 1000000000, 1, 0x7fffffff);
        // Both CPUs go one-shot, the broadcast with them.
        host_set_cpu(1);
        tick_switch_to_oneshot(noop_handler);
        host_set_cpu(0);
        tick_switch_to_oneshot(noop_handler);
    }
    // CPU `cpu` programs its next event and enters deep idle.
    static int enter(int cpu, ktime_t event)
    {
        host_set_cpu(cpu);
        tick_program_event(event, 1);
        int ret = tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
        host_set_cpu(0);
        return ret;
    }
    static void exit_idle(int cpu)
    {
        host_set_cpu(cpu);
        tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
        host_set_cpu(0);
    }
};

TEST_F(Broadcast, GlobalDeviceWakesTheSleepingCpu)
{
    ASSERT_TRUE(tick_is_broadcast_device(&global.ced));
    ASSERT_TRUE(tick_broadcast_oneshot_active());
    EXPECT_EQ(tick_get_device(1)->evtdev, &local1.ced);

    // CPU 1 sleeps deeply with its event at 5 ms: its device is shut down
    // and the global one takes the event.
    now_ns = 0;
    EXPECT_EQ(enter(1, 5000000), 0);
    EXPECT_TRUE(clockevent_state_shutdown(&local1.ced));
    EXPECT_EQ(global.ced.next_event, 5000000);
    EXPECT_TRUE(cpumask_test_cpu(1, tick_get_broadcast_oneshot_mask()));

    // At 5 ms CPU 0 handles the broadcast: CPU 1 gets the timer IPI.
    now_ns = 5000000;
    broadcast_ipis.clear();
    global.ced.event_handler(&global.ced);
    EXPECT_EQ(broadcast_ipis, std::vector<unsigned long>{ 1UL << 1 });

    // On waking, CPU 1 finds its event being delivered: no reprogramming.
    local1.programmed.clear();
    exit_idle(1);
    EXPECT_TRUE(local1.programmed.empty());
    EXPECT_TRUE(clockevent_state_oneshot(&local1.ced));
    EXPECT_FALSE(cpumask_test_cpu(1, tick_get_broadcast_oneshot_mask()));
}

TEST_F(Broadcast, MovableInterruptFollowsTheEarliestEvent)
{
    global.ced.features |= CLOCK_EVT_F_MOVABLE_IRQ;
    now_ns = 10000000;
    EXPECT_EQ(enter(1, 20000000), 0);
    EXPECT_TRUE(cpumask_equal(global.ced.cpumask, cpumask_of(1)));
    now_ns = 20000000;
    global.ced.event_handler(&global.ced);
    exit_idle(1);
    global.ced.features &= ~CLOCK_EVT_F_MOVABLE_IRQ;
}

TEST_F(Broadcast, EventPassedWhileWakingIsForced)
{
    now_ns = 25000000;
    EXPECT_EQ(enter(1, 30000000), 0);
    // CPU 1 wakes for something else after its event passed, before the
    // broadcast ran: the broadcast owes it the event.
    now_ns = 31000000;
    exit_idle(1);
    host_set_cpu(1);
    EXPECT_TRUE(tick_check_broadcast_expired());
    host_set_cpu(0);
    broadcast_ipis.clear();
    global.ced.event_handler(&global.ced);
    EXPECT_EQ(broadcast_ipis, std::vector<unsigned long>{ 1UL << 1 });
    host_set_cpu(1);
    EXPECT_FALSE(tick_check_broadcast_expired());
    host_set_cpu(0);
}

TEST_F(Broadcast, ForceThenOffKeepsTheBroadcast)
{
    tick_broadcast_control(TICK_BROADCAST_FORCE);
    EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_mask()));
    tick_broadcast_control(TICK_BROADCAST_OFF);
    EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_mask()));
}

} // namespace
