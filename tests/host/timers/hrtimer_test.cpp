// High-resolution timers over a fake clock and tick device: the per-base
// queues against a model (never early, never past the hard expiry at a
// tick), forwarding, the switch to high resolution and what it programs,
// soft and hard expiry, the hang guard, clock changes, and cancelling a
// running timer from another CPU.
#include "support.h"

#include <norix/hrtimer.h>
#include <norix/clockchips.h>
#include <norix/jiffies.h>
#include <norix/interrupt.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

struct HrTimers : ::testing::Test {
    HostTask me{0};
    void SetUp() override { fake::reset_timers(1000); }
    struct hrtimer_cpu_base *cpu_base() { return this_cpu_ptr(&hrtimer_bases); }
    void switch_to_hres()
    {
        fake::oneshot_change = true;
        hrtimer_run_queues();
        ASSERT_TRUE(cpu_base()->hres_active);
        fake::programmed.clear();
    }
};

enum hrtimer_restart never_restart(struct hrtimer *) { return HRTIMER_NORESTART; }

struct Modeled {
    struct hrtimer t;
    clockid_t clock;
    bool soft;
    bool armed = false;
    bool periodic = false;
    int fired = 0;
};

ktime_t offset_of(clockid_t clock)
{
    struct hrtimer_cpu_base *cb = this_cpu_ptr(&hrtimer_bases);
    switch (clock) {
    case CLOCK_REALTIME:
        return cb->clock_base[HRTIMER_BASE_REALTIME].offset;
    case CLOCK_BOOTTIME:
        return cb->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    default:
        return 0;
    }
}

enum hrtimer_restart modeled_fn(struct hrtimer *t)
{
    Modeled *m = container_of(t, Modeled, t);
    ktime_t now = t->base->get_time();

    EXPECT_TRUE(m->armed) << "a cancelled timer ran";
    EXPECT_GE(now, hrtimer_get_softexpires(t)) << "ran early";
    // The clock stands still in the model: the pass read what we read, in
    // this timer's own clock (offsets included).
    EXPECT_EQ(hrtimer_cb_pass_time(t), now);
    m->fired++;
    if (m->periodic) {
        EXPECT_GE(hrtimer_forward_now(t, 3 * NSEC_PER_MSEC + 7), 1u);
        EXPECT_GT(hrtimer_get_softexpires(t), now);
        return HRTIMER_RESTART;
    }
    m->armed = false;
    return HRTIMER_NORESTART;
}

TEST_F(HrTimers, RandomOperationsAgainstModel)
{
    std::mt19937_64 rng(99);
    fake::set_offsets(1000 * NSEC_PER_SEC, 3 * NSEC_PER_SEC, 1037 * NSEC_PER_SEC);
    fake::mono = 50 * NSEC_PER_SEC;

    const struct {
        clockid_t clock;
        bool soft;
    } kinds[] = {{CLOCK_MONOTONIC, false}, {CLOCK_REALTIME, false}, {CLOCK_BOOTTIME, false},
                 {CLOCK_MONOTONIC, true}, {CLOCK_BOOTTIME, true}, {CLOCK_TAI, false}};
    std::vector<Modeled> timers(60);
    for (size_t i = 0; i < timers.size(); i++) {
        Modeled &m = timers[i];
        m.clock = kinds[i % 6].clock;
        m.soft = kinds[i % 6].soft;
        m.periodic = (i % 5 == 0);
        hrtimer_init(&m.t, m.clock, m.soft ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_ABS);
        m.t.function = modeled_fn;
    }

    for (int step = 0; step < 40000; step++) {
        Modeled &m = timers[rng() % timers.size()];
        enum hrtimer_mode soft = m.soft ? HRTIMER_MODE_SOFT : HRTIMER_MODE_ABS;
        switch (rng() % 8) {
        case 0:
        case 1: {
            // Absolute, in the timer's own clock, with some slack.
            ktime_t when = m.t.base->get_time() + (ktime_t)(rng() % (40 * NSEC_PER_MSEC));
            // A periodic timer forwards from its hard expiry: no slack.
            u64 slack = m.periodic ? 0 : rng() % (5 * NSEC_PER_MSEC);
            hrtimer_start_range_ns(&m.t, when, slack, (enum hrtimer_mode)(HRTIMER_MODE_ABS | soft));
            m.armed = true;
            break;
        }
        case 2: {
            hrtimer_start(&m.t, rng() % (40 * NSEC_PER_MSEC), (enum hrtimer_mode)(HRTIMER_MODE_REL | soft));
            m.armed = true;
            break;
        }
        case 3:
            ASSERT_EQ(hrtimer_try_to_cancel(&m.t), m.armed ? 1 : 0);
            m.armed = false;
            break;
        case 4:
            // The wall clock steps; only the real-time timers move.
            fake::set_offsets(offset_of(CLOCK_REALTIME) + (ktime_t)(rng() % (20 * NSEC_PER_MSEC)) - 10 * NSEC_PER_MSEC,
                              3 * NSEC_PER_SEC, 1037 * NSEC_PER_SEC);
            break;
        default:
            fake::mono = fake::mono + (ktime_t)(rng() % (12 * NSEC_PER_MSEC));
            hrtimer_run_queues();
            fake::run_softirqs();
            for (auto &t : timers) {
                ASSERT_FALSE(t.armed && hrtimer_get_expires(&t.t) - offset_of(t.clock) <= fake::mono)
                    << "past its hard expiry at a tick";
            }
            break;
        }
        ASSERT_EQ(hrtimer_is_queued(&m.t), m.armed);
        ASSERT_EQ(hrtimer_active(&m.t), m.armed);
    }
    for (auto &m : timers)
        hrtimer_cancel(&m.t);
    EXPECT_EQ(cpu_base()->active_bases, 0u);
}

TEST_F(HrTimers, ForwardAndSaturation)
{
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    const ktime_t interval = 20 * NSEC_PER_MSEC;

    // 10.5 intervals late: 11 intervals, the expiry half an interval ahead.
    hrtimer_set_expires(&t, NSEC_PER_SEC);
    EXPECT_EQ(hrtimer_forward(&t, NSEC_PER_SEC + 21 * interval / 2, interval), 11u);
    EXPECT_EQ(hrtimer_get_expires(&t), NSEC_PER_SEC + 11 * interval);
    // Not yet due: nothing.
    EXPECT_EQ(hrtimer_forward(&t, NSEC_PER_SEC, interval), 0u);
    // Below the resolution (a tick in low-resolution mode): raised to it.
    hrtimer_set_expires(&t, NSEC_PER_SEC);
    EXPECT_EQ(hrtimer_forward(&t, NSEC_PER_SEC, 1), 1u);
    EXPECT_EQ(hrtimer_get_expires(&t), NSEC_PER_SEC + (ktime_t)TICK_NSEC);

    // An enqueued timer is not forwarded.
    t.function = never_restart;
    hrtimer_start(&t, 5 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(hrtimer_forward(&t, 10 * NSEC_PER_SEC, interval), 0u);
    EXPECT_EQ(host_warn_count(), warns + 1);

    // A relative time that overflows: never.
    fake::mono = 5 * NSEC_PER_SEC;
    hrtimer_start(&t, KTIME_MAX - NSEC_PER_SEC, HRTIMER_MODE_REL);
    EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
    hrtimer_start_range_ns(&t, NSEC_PER_SEC, (u64)KTIME_MAX, HRTIMER_MODE_ABS);
    EXPECT_EQ(hrtimer_get_softexpires(&t), NSEC_PER_SEC);
    EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
    hrtimer_cancel(&t);

    EXPECT_EQ(__ktime_divns(-10 * NSEC_PER_SEC - 1, NSEC_PER_SEC), -10);
    EXPECT_EQ(__ktime_divns(3 * (1ll << 40), 1ll << 40), 3);
    EXPECT_EQ(__ktime_divns(7ll << 50, 3ll << 45), (7ll << 50) / (3ll << 45));
}

TEST_F(HrTimers, ClockIdsAndBases)
{
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_MONOTONIC);
    hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS_SOFT);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_REALTIME_SOFT);
    EXPECT_TRUE(t.is_soft);
    hrtimer_init(&t, CLOCK_TAI, HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_TAI);
    EXPECT_TRUE(t.is_hard);

    host_take_log();
    unsigned long warns = host_warn_count();
    hrtimer_init(&t, 5, HRTIMER_MODE_ABS);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_MONOTONIC);
    hrtimer_init(&t, 42, HRTIMER_MODE_ABS);
    EXPECT_EQ(host_warn_count(), warns + 2);
    EXPECT_NE(host_take_log().find("Invalid clockid 42. Using MONOTONIC"), std::string::npos);

    // Without a callback nothing is started.
    EXPECT_EQ(t.function, nullptr);
    hrtimer_start(&t, NSEC_PER_SEC, HRTIMER_MODE_ABS);
    EXPECT_FALSE(hrtimer_is_queued(&t));
}

TEST_F(HrTimers, HighResolutionProgramsTheFirstExpiry)
{
    switch_to_hres();
    EXPECT_EQ(hrtimer_resolution, 1u);
    fake::mono = NSEC_PER_SEC;

    struct hrtimer a, b;
    hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init(&b, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    a.function = b.function = never_restart;

    hrtimer_start(&a, 2 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    ASSERT_EQ(fake::programmed.size(), 1u);
    EXPECT_EQ(fake::programmed[0].expires, 2 * NSEC_PER_SEC);
    hrtimer_start(&b, 4 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    EXPECT_EQ(fake::programmed.size(), 1u); // not first: nothing to do

    // Restarting the first timer later reprograms once, to the new first.
    fake::programmed.clear();
    hrtimer_start(&a, 3 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    ASSERT_EQ(fake::programmed.size(), 1u);
    EXPECT_EQ(fake::programmed[0].expires, 3 * NSEC_PER_SEC);
    fake::programmed.clear();
    hrtimer_start(&a, 5 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    ASSERT_EQ(fake::programmed.size(), 1u);
    EXPECT_EQ(fake::programmed[0].expires, 4 * NSEC_PER_SEC);

    // Cancelling the first reprograms for the next.
    fake::programmed.clear();
    EXPECT_EQ(hrtimer_cancel(&b), 1);
    ASSERT_EQ(fake::programmed.size(), 1u);
    EXPECT_EQ(fake::programmed[0].expires, 5 * NSEC_PER_SEC);
    hrtimer_cancel(&a);
}

struct Flag {
    struct hrtimer t;
    int runs = 0;
};
enum hrtimer_restart flag_fn(struct hrtimer *t)
{
    container_of(t, Flag, t)->runs++;
    return HRTIMER_NORESTART;
}

TEST_F(HrTimers, SoftAndHardDueTogether)
{
    switch_to_hres();
    struct clock_event_device dev {};
    Flag hard, soft;
    hrtimer_init(&hard.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init(&soft.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT);
    hard.t.function = soft.t.function = flag_fn;
    hrtimer_start(&hard.t, NSEC_PER_SEC, HRTIMER_MODE_ABS);
    hrtimer_start(&soft.t, NSEC_PER_SEC, HRTIMER_MODE_ABS_SOFT);

    fake::mono = NSEC_PER_SEC;
    hrtimer_interrupt(&dev);
    EXPECT_EQ(hard.runs, 1);
    EXPECT_EQ(soft.runs, 0);
    EXPECT_TRUE(fake::softirq_pending(HRTIMER_SOFTIRQ));
    EXPECT_EQ(dev.next_event, KTIME_MAX);
    fake::run_softirqs();
    EXPECT_EQ(soft.runs, 1);
    EXPECT_FALSE(cpu_base()->softirq_activated);
    EXPECT_EQ(cpu_base()->nr_events, 1u);
}

// Takes a microsecond and wants to run again right away.
enum hrtimer_restart always_due(struct hrtimer *t)
{
    fake::mono = fake::mono + NSEC_PER_USEC;
    hrtimer_set_expires(t, fake::mono);
    return HRTIMER_RESTART;
}

TEST_F(HrTimers, InterruptThatCannotKeepUp)
{
    switch_to_hres();
    struct clock_event_device dev {};
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    t.function = always_due;
    // Each programming takes a millisecond and fails for a time not ahead.
    fake::program_result = [](ktime_t expires, int force) {
        fake::mono = fake::mono + NSEC_PER_MSEC;
        return (!force && expires <= fake::mono) ? -ETIME : 0;
    };
    fake::mono = NSEC_PER_SEC;
    hrtimer_start(&t, NSEC_PER_SEC, HRTIMER_MODE_ABS);
    host_take_log();

    fake::programmed.clear();
    hrtimer_interrupt(&dev);
    EXPECT_TRUE(cpu_base()->hang_detected);
    EXPECT_EQ(cpu_base()->nr_hangs, 1u);
    EXPECT_EQ(cpu_base()->nr_retries, 3u);
    ASSERT_EQ(fake::programmed.size(), 4u);
    EXPECT_EQ(fake::programmed.back().force, 1);
    EXPECT_LE(fake::programmed.back().expires - NSEC_PER_SEC, 100 * NSEC_PER_MSEC);
    EXPECT_GT(cpu_base()->max_hang_time, 0u);

    hrtimer_interrupt(&dev);
    std::string log = host_take_log();
    size_t first = log.find("hrtimer: interrupt took");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("hrtimer: interrupt took", first + 1), std::string::npos) << "warned twice";

    // Once the interrupt keeps up again the hang is over.
    t.function = never_restart;
    fake::program_result = nullptr;
    hrtimer_interrupt(&dev);
    EXPECT_FALSE(cpu_base()->hang_detected);
}

TEST_F(HrTimers, WallClockStepReprogramsAbsoluteRealTimeTimers)
{
    switch_to_hres();
    fake::mono = NSEC_PER_SEC;
    fake::set_offsets(100 * NSEC_PER_SEC, 0, 0);
    hrtimer_run_queues(); // nothing in high resolution; offsets come with events
    struct hrtimer abs_rt, rel_rt;
    hrtimer_init(&abs_rt, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_init(&rel_rt, CLOCK_REALTIME, HRTIMER_MODE_REL);
    abs_rt.function = rel_rt.function = never_restart;
    clock_was_set(CLOCK_SET_WALL);
    hrtimer_start(&abs_rt, 110 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    hrtimer_start(&rel_rt, 5 * NSEC_PER_SEC, HRTIMER_MODE_REL);
    EXPECT_EQ(rel_rt.base->index, (unsigned)HRTIMER_BASE_MONOTONIC);
    EXPECT_EQ(fake::programmed.back().expires, 6 * NSEC_PER_SEC);

    // The wall clock jumps 7 s ahead: the absolute timer is due at 3 s now.
    fake::set_offsets(107 * NSEC_PER_SEC, 0, 0);
    fake::programmed.clear();
    clock_was_set(CLOCK_SET_WALL);
    ASSERT_FALSE(fake::programmed.empty());
    EXPECT_EQ(fake::programmed.back().expires, 3 * NSEC_PER_SEC);
    EXPECT_EQ(hrtimer_get_expires(&rel_rt), 6 * NSEC_PER_SEC);
    hrtimer_cancel(&abs_rt);
    hrtimer_cancel(&rel_rt);
}

struct Held {
    struct hrtimer t;
    std::atomic<bool> started{false}, release{false}, finished{false};
    enum hrtimer_restart answer = HRTIMER_NORESTART;
};
enum hrtimer_restart held_fn(struct hrtimer *t)
{
    Held *h = container_of(t, Held, t);
    h->started = true;
    while (!h->release)
        std::this_thread::yield();
    if (h->answer == HRTIMER_RESTART)
        hrtimer_forward_now(t, NSEC_PER_SEC);
    h->finished = true;
    return h->answer;
}

TEST_F(HrTimers, CancelWhileTheCallbackRunsElsewhere)
{
    for (auto answer : {HRTIMER_NORESTART, HRTIMER_RESTART}) {
        Held h;
        h.answer = answer;
        hrtimer_init(&h.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        h.t.function = held_fn;
        hrtimer_start(&h.t, fake::mono + 1, HRTIMER_MODE_ABS);

        std::thread cpu0([] {
            HostTask t0(0);
            fake::mono = fake::mono + NSEC_PER_MSEC;
            hrtimer_run_queues();
        });
        while (!h.started)
            std::this_thread::yield();

        HostTask other(1);
        EXPECT_TRUE(hrtimer_active(&h.t));
        EXPECT_EQ(hrtimer_try_to_cancel(&h.t), -1);
        std::thread releaser([&h] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            h.release = true;
        });
        // Returns only after the callback; 1 when it queued the timer again.
        EXPECT_EQ(hrtimer_cancel(&h.t), answer == HRTIMER_RESTART ? 1 : 0);
        EXPECT_TRUE(h.finished);
        EXPECT_FALSE(hrtimer_active(&h.t));
        releaser.join();
        cpu0.join();
        host_set_cpu(0);
    }
}

TEST_F(HrTimers, DyingCpuHandsItsTimersToTheFirstActiveOne)
{
    std::vector<Flag> timers(HRTIMER_MAX_CLOCK_BASES);
    std::thread cpu1([&timers] {
        HostTask t1(1);
        static const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            enum hrtimer_mode mode = i >= 4 ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_ABS;
            hrtimer_init(&timers[i].t, clocks[i % 4], mode);
            timers[i].t.function = flag_fn;
            hrtimer_start(&timers[i].t, (i + 1) * NSEC_PER_MSEC, mode);
        }
        set_cpu_active(1, false);
        hrtimers_cpu_dying(1);
        EXPECT_FALSE(this_cpu_ptr(&hrtimer_bases)->online);
        EXPECT_EQ(this_cpu_ptr(&hrtimer_bases)->active_bases, 0u);
    });
    cpu1.join();
    set_cpu_active(1, true);

    EXPECT_EQ(fake::async_calls, std::vector<int>{0});
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        EXPECT_EQ(timers[i].t.base, &cpu_base()->clock_base[i]);
        EXPECT_TRUE(hrtimer_is_queued(&timers[i].t));
    }
    EXPECT_EQ(cpu_base()->active_bases, 0xffu);
    // The soft ones are due: the next tick hands them to the softirq.
    EXPECT_EQ(cpu_base()->softirq_expires_next, 5 * NSEC_PER_MSEC);
    fake::mono = NSEC_PER_SEC;
    hrtimer_run_queues();
    fake::run_softirqs();
    for (auto &f : timers)
        EXPECT_EQ(f.runs, 1);
}

} // namespace
