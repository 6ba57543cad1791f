// Clock-event devices: tick conversion bounds, the minimum-delta retry
// rule, state changes, re-offering released devices and unbinding.
#include <norix/clockchips.h>
#include <norix/clocksource.h>
#include <norix/errno.h>
#include <norix/tick.h>
#include <norix/percpu.h>
#include <host/layer.h>
#include "../../../kernel/time/tick-internal.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The tick layer and timekeeping, as far as the registry calls them.
DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
static ktime_t now_ns = 1000000;
static std::vector<std::string> offered;
static bool take_offered;
ktime_t ktime_get(void) { return now_ns; }
void tick_check_new_device(struct clock_event_device *dev)
{
    offered.push_back(dev->name);
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    if (take_offered && tick_check_replacement(td->evtdev, dev)) {
        // Take it as this CPU's tick device, giving back the old one.
        clockevents_exchange_device(td->evtdev, dev);
        td->evtdev = dev;
    }
}
bool tick_check_replacement(struct clock_event_device *cur, struct clock_event_device *dev)
{
    return !cur || dev->rating > cur->rating;
}
void tick_install_replacement(struct clock_event_device *dev)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    clockevents_exchange_device(td->evtdev, dev);
    td->evtdev = dev;
}
int tick_broadcast_update_freq(struct clock_event_device *, u32) { return -ENODEV; }
void tick_broadcast_offline(unsigned int) {}
void tick_shutdown(unsigned int) {}
bool tick_is_broadcast_device(struct clock_event_device *) { return false; }
struct tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }
struct tick_device *tick_get_broadcast_device(void) { return nullptr; }
int tick_oneshot_mode_active(void) { return 0; }
int timekeeping_notify(struct clocksource *) { return 0; }
struct clocksource *clocksource_default_clock(void) { return nullptr; }
typedef void (*smp_call_func_t)(void *info);
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    func(info);
    return 0;
}

namespace {

std::vector<unsigned long> programmed;
int fail_program(unsigned long delta, struct clock_event_device *)
{
    programmed.push_back(delta);
    return -ETIME;
}
int fail_shutdown(struct clock_event_device *) { return -EIO; }

struct clock_event_device make_device(const char *name, int rating)
{
    struct clock_event_device d = {};
    d.name = name;
    d.rating = rating;
    d.features = CLOCK_EVT_F_ONESHOT;
    d.set_next_event = fail_program;
    d.cpumask = cpumask_of(0);
    d.irq = -1;
    return d;
}

TEST(Clockevents, ConversionBounds)
{
    // Registered devices stay on the registry's list.
    static struct clock_event_device d = make_device("conv", 1);
    d.min_delta_ticks = 15;
    d.max_delta_ticks = 0xffffffff;
    clockevents_config_and_register(&d, 62500000, 15, 0xffffffff);
    // 15 ticks at 62.5 MHz are 240 ns: raised to one microsecond.
    EXPECT_EQ(d.min_delta_ns, 1000u);
    EXPECT_NEAR((double)d.max_delta_ns, 0xffffffffULL * 16.0, 16.0 * 2);

    // A latch whose shift overflows saturates.
    d.mult = 3;
    d.shift = 32;
    EXPECT_EQ(clockevent_delta2ns(0x7fffffffffffffffUL >> 8, &d), ~0ULL / 3);
    // Faster than 1 GHz: the upper bound is not rounded up, the lower is.
    d.shift = 4;
    d.mult = (1u << 4) + 1;
    d.min_delta_ticks = 100000;
    d.max_delta_ticks = 100000;
    clockevents_calc_mult_shift(&d, 1000000000, 1);
    d.mult = (1u << 4) + 1;
    d.shift = 4;
    EXPECT_EQ(clockevent_delta2ns(100000, &d), (100000ULL * 16 + 16) / 17);
}

TEST(Clockevents, MinimumDeltaRetriesTenTimesWhenForced)
{
    struct clock_event_device d = make_device("retry", 1);
    d.mult = 1 << 10; // 1 tick per ns, shift 10
    d.shift = 10;
    d.min_delta_ns = 1000;
    d.max_delta_ns = 1000000000;
    clockevent_set_state(&d, CLOCK_EVT_STATE_ONESHOT);

    programmed.clear();
    EXPECT_EQ(clockevents_program_event(&d, now_ns - 5, true), -ETIME);
    ASSERT_EQ(programmed.size(), 10u);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ(programmed[i], (i + 1) * 1000) << i;
    EXPECT_EQ(d.retries, 10u);

    programmed.clear();
    EXPECT_EQ(clockevents_program_event(&d, now_ns - 5, false), -ETIME);
    EXPECT_TRUE(programmed.empty());

    // A delta below the minimum is raised to it; the hardware's refusal is
    // returned as is without force.
    EXPECT_EQ(clockevents_program_event(&d, now_ns + 10, false), -ETIME);
    EXPECT_EQ(programmed, std::vector<unsigned long>{ 1000 });
    EXPECT_EQ(d.next_event, now_ns + 10);
}

TEST(Clockevents, StateChanges)
{
    struct clock_event_device d = make_device("states", 1);
    clockevent_set_state(&d, CLOCK_EVT_STATE_SHUTDOWN);
    unsigned long warns = host_warn_count();
    clockevents_switch_state(&d, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(clockevent_get_state(&d), CLOCK_EVT_STATE_SHUTDOWN);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(__clockevents_switch_state(&d, CLOCK_EVT_STATE_PERIODIC), -ENOSYS);

    // A failing shutdown keeps the state but forgets the event.
    clockevent_set_state(&d, CLOCK_EVT_STATE_ONESHOT);
    d.set_state_shutdown = fail_shutdown;
    d.next_event = 5;
    clockevents_shutdown(&d);
    EXPECT_EQ(clockevent_get_state(&d), CLOCK_EVT_STATE_ONESHOT);
    EXPECT_EQ(d.next_event, KTIME_MAX);

    // A dummy device takes every state.
    d.features = CLOCK_EVT_F_DUMMY;
    EXPECT_EQ(__clockevents_switch_state(&d, CLOCK_EVT_STATE_PERIODIC), 0);
}

TEST(Clockevents, ReleasedDevicesAreOfferedAgainAndUnbinding)
{
    static struct clock_event_device a = make_device("devA", 100), b = make_device("devB", 200),
                                     c = make_device("devC", 50);
    char buf[64];

    take_offered = true;
    offered.clear();
    clockevents_register_device(&a);
    clockevents_register_device(&b); // replaces A, which is released
    take_offered = false;
    clockevents_register_device(&c);
    // A, released when B took over, is offered again right after B.
    EXPECT_EQ(offered, (std::vector<std::string>{ "devA", "devB", "devA", "devC" }));

    EXPECT_EQ(clockevents_current_device_show(0, buf), 5);
    EXPECT_STREQ(buf, "devB\n");

    EXPECT_EQ(clockevents_unbind_device_store(0, "nosuch", 6), -ENODEV);
    EXPECT_EQ(clockevents_unbind_device_store(0, "", 0), -EINVAL);
    std::string longname(32, 'x');
    EXPECT_EQ(clockevents_unbind_device_store(0, longname.c_str(), 32), -EINVAL);
    // The tick device is replaced by the best detached one.
    EXPECT_EQ(clockevents_unbind_device_store(0, "devB\n", 5), 5);
    EXPECT_EQ(clockevents_current_device_show(0, buf), 5);
    EXPECT_STREQ(buf, "devA\n");
    // A detached device just goes away.
    EXPECT_EQ(clockevents_unbind_device_store(0, "devC", 4), 4);
    // The device of the first test takes over; then none is left.
    EXPECT_EQ(clockevents_unbind_device_store(0, "devA", 4), 4);
    EXPECT_EQ(clockevents_current_device_show(0, buf), 5);
    EXPECT_STREQ(buf, "conv\n");
    EXPECT_EQ(clockevents_unbind_device_store(0, "conv", 4), -EBUSY);
    EXPECT_EQ(clockevents_current_device_show(0, buf), 5);
}

} // namespace
