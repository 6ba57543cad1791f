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
#include <host/layer.h>
#include <gtest/gtest.h>

#include <vector>

// Time, timekeeping and the timer wheel, as the tick sees them.
static ktime_t now_ns;
static bool hres_clock = true;
static int wall_updates, process_ticks;
static u64 next_timer_at = KTIME_MAX;
ktime_t ktime_get(void) { return now_ns; }
enum system_states system_state;

int timekeeping_valid_for_hres(void) { return hres_clock; }
u64 timekeeping_max_deferment(void) { return 2ULL * NSEC_PER_SEC; }
void update_wall_time(void) { wall_updates++; }
void do_timer(unsigned long ticks) { jiffies_64 += ticks; }
void update_process_times(int user_tick) { process_ticks++; }
u64 get_next_timer_interrupt(unsigned long basej, u64 basem) { return next_timer_at; }
void timer_clear_idle(void) {}
void timers_update_nohz(void) {}
int timekeeping_suspend(void) { return 0; }
void timekeeping_resume(void) {}
int sched_clock_suspend(void) { return 0; }
void sched_clock_resume(void) {}
void calc_global_load(void) {}
void calc_load_nohz_start(void) {}
void calc_load_nohz_stop(void) {}
void account_idle_ticks(unsigned long ticks) {}
unsigned int nr_iowait_cpu(int cpu) { return 0; }
void quiet_vmstat(void) {}
void nohz_balance_enter_idle(int cpu) {}
bool rcu_needs_cpu(void) { return false; }
bool irq_work_needs_cpu(void) { return false; }
unsigned int local_softirq_pending(void) { return 0; }
int timekeeping_notify(struct clocksource *) { return 0; }
struct clocksource *clocksource_default_clock(void) { return nullptr; }
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) { return 0; }
bool irq_can_set_affinity(unsigned int irq) { return true; }
typedef void (*smp_call_func_t)(void *info);
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    func(info);
    return 0;
}
void tick_broadcast(const struct cpumask *mask) {}

// hrtimers: enough to carry an expiry.
void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) { *timer = {}; }
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64, const enum hrtimer_mode)
{
    hrtimer_set_expires(timer, tim);
}
int hrtimer_cancel(struct hrtimer *) { return 0; }
int hrtimer_try_to_cancel(struct hrtimer *) { return 0; }
bool hrtimer_active(const struct hrtimer *) { return false; }
ktime_t hrtimer_cb_get_time(struct hrtimer *) { return now_ns; }
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    u64 n = 0;
    while (hrtimer_get_expires(timer) <= now) {
        hrtimer_set_expires(timer, hrtimer_get_expires(timer) + interval);
        n++;
    }
    return n;
}
u64 hrtimer_next_event_without(const struct hrtimer *) { return KTIME_MAX; }
void hrtimer_interrupt(struct clock_event_device *) {}
void hrtimers_resume_local(void) {}
void clock_was_set(unsigned int) {}
void clock_was_set_delayed(void) {}

namespace {

// A device whose programming is recorded; in the past it refuses.
struct FakeDev {
    struct clock_event_device ced;
    std::vector<unsigned long> programmed;
};
FakeDev *fake_of(struct clock_event_device *d) { return reinterpret_cast<FakeDev *>(d); }
int fake_next(unsigned long delta, struct clock_event_device *d)
{
    fake_of(d)->programmed.push_back(delta);
    return 0;
}
int fake_stop(struct clock_event_device *) { return 0; }

void make(FakeDev *f, const char *name, int rating, unsigned features, const struct cpumask *mask)
{
    *f = FakeDev();
    f->ced.name = name;
    f->ced.rating = rating;
    f->ced.features = features;
    f->ced.cpumask = mask;
    f->ced.irq = 5;
    f->ced.set_next_event = fake_next;
    f->ced.set_state_oneshot_stopped = fake_stop;
}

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
    make(&oneshot0, "oneshot0", 300, CLOCK_EVT_F_ONESHOT, cpumask_of(0));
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
    make(&same0, "same0", 300, CLOCK_EVT_F_ONESHOT, cpumask_of(0));
    clockevents_config_and_register(&same0.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot0.ced);
    EXPECT_TRUE(tick_is_broadcast_device(&same0.ced));

    // A global device of higher rating never replaces a CPU-local one; it
    // replaces the broadcast device of lower rating.
    make(&global_hi, "global_hi", 1000, CLOCK_EVT_F_ONESHOT, cpu_possible_mask);
    clockevents_config_and_register(&global_hi.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot0.ced);
    EXPECT_TRUE(tick_is_broadcast_device(&global_hi.ced));
    EXPECT_TRUE(clockevent_state_detached(&same0.ced));

    // On CPU 1: a global device first, then a local one of lower rating
    // replaces it.
    host_set_cpu(1);
    make(&global1, "global1", 500, CLOCK_EVT_F_ONESHOT, cpu_possible_mask);
    clockevents_config_and_register(&global1.ced, 1000000000, 1, 0x7fffffff);
    EXPECT_EQ(tick_get_device(1)->evtdev, &global1.ced);
    make(&local_lo1, "local_lo1", 100, CLOCK_EVT_F_ONESHOT, cpumask_of(1));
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
    make(&periodic_only, "periodic_only", 900, CLOCK_EVT_F_PERIODIC, cpumask_of(0));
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
