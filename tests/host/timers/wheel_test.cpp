// The timer wheel against a simple model: every armed timer runs exactly
// once, never before its expiry and no later than its level's granularity
// after it; plus the arming, deletion and shutdown rules, the running-
// callback cases on two CPUs, rounding and the idle and hotplug helpers.
#include "support.h"
#include "../../../kernel/time/timer_internal.h"

#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

DECLARE_PER_CPU(struct timer_base[NR_BASES], timer_bases);

namespace {

unsigned int level_of(unsigned long idx) { return idx / LVL_SIZE; }

unsigned int level_for_delta(unsigned long delta)
{
    for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
        if (delta < LVL_START(lvl + 1))
            return lvl;
    return LVL_DEPTH - 1;
}

// Runs fn on its own thread; a hang fails the test instead of the suite
// timing out silently.
template <typename F> void run_bounded(F fn, int seconds = 20)
{
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (fut.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish: a wait that can never end";
        std::_Exit(1);
    }
}

struct Wheel : ::testing::Test {
    HostTask me{0};
    void SetUp() override { fake::reset_timers(1000); }
};

TEST_F(Wheel, IndexAndBucketExpiry)
{
    struct Case {
        unsigned long clk, expires;
        unsigned long idx, bucket;
    } cases[] = {
        // Level 0 rounds up by one: expires == clk runs at clk + 1.
        {1000, 1000, 1001 & 63, 1001},
        {1000, 1062, 1063 & 63, 1063},
        // 63 ahead is level 1, up to 8 jiffies late.
        {1000, 1063, 64 + (((1063 >> 3) + 1) & 63), ((1063 >> 3) + 1) << 3},
        // In the past: the current bucket, run at the next processing.
        {1000, 990, 1000 & 63, 1000},
        // Beyond the wheel: clamped to clk + 62 * 2^21.
        {1000, 1000 + 20ul * 86400 * HZ, 7 * 64 + ((((1000 + WHEEL_TIMEOUT_MAX) >> 21) + 1) & 63),
         (((1000 + WHEEL_TIMEOUT_MAX) >> 21) + 1) << 21},
    };
    for (auto &c : cases) {
        unsigned long bucket = 0;
        EXPECT_EQ(calc_wheel_index(c.expires, c.clk, &bucket), c.idx) << c.expires;
        EXPECT_EQ(bucket, c.bucket) << c.expires;
    }

    // Each level starts at 63 * 8^(n-1) and its buckets are never early
    // and at most one granularity late.
    for (unsigned int n = 1; n < LVL_DEPTH; n++) {
        unsigned long bucket;
        EXPECT_EQ(level_of(calc_wheel_index(5000 + LVL_START(n) - 1, 5000, &bucket)), n - 1);
        EXPECT_EQ(level_of(calc_wheel_index(5000 + LVL_START(n), 5000, &bucket)), n);
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; i++) {
        unsigned long clk = rng(), delta = rng() % WHEEL_TIMEOUT_CUTOFF, bucket;
        unsigned int idx = calc_wheel_index(clk + delta, clk, &bucket);
        ASSERT_TRUE(time_after(bucket, clk + delta)) << clk << " " << delta;
        ASSERT_LE(bucket - (clk + delta), LVL_GRAN(level_of(idx)));
        ASSERT_EQ(level_of(idx), level_for_delta(delta));
    }
}

// The model of one timer.
struct Modeled {
    struct timer_list t;
    bool armed = false;
    unsigned long expires = 0;
    unsigned long deadline = 0; // latest jiffy by which it must have run
    int fired = 0;
    unsigned long run_id = ~0ul; // processing in which it last ran
    bool rearm_in_callback = false;
    int last_op = -1;
    unsigned long armed_at = 0, clk_at_arm = 0;
};

unsigned long processing_id;
std::mt19937_64 *model_rng;

// Armed outside the expiry processing, the base clock is at most one
// ahead of jiffies; inside it (a callback re-arming while a stopped tick is
// caught up) the timer is placed against the base clock, which may lag.
void model_arm(Modeled *m, unsigned long expires, unsigned long clk = jiffies)
{
    // Re-arming a pending timer to its own expiry changes nothing.
    if (m->armed && m->expires == expires)
        return;
    m->armed = true;
    m->armed_at = jiffies;
    m->clk_at_arm = this_cpu_ptr(&timer_bases[(m->t.flags & TIMER_F_DEFERRABLE) ? BASE_DEF : BASE_STD])->clk;
    m->expires = expires;
    m->deadline = expires + LVL_GRAN(level_for_delta(expires - clk));
}

void modeled_fn(struct timer_list *t)
{
    Modeled *m = from_timer(m, t, t);
    EXPECT_TRUE(m->armed) << "a deleted timer ran";
    EXPECT_TRUE(time_after_eq(jiffies, m->expires)) << "ran early: " << jiffies << " < " << m->expires;
    EXPECT_NE(m->run_id, processing_id) << "ran twice in one processing";
    m->armed = false;
    m->fired++;
    m->run_id = processing_id;
    if (m->rearm_in_callback) {
        // Re-armed for the jiffy being processed: must wait for the next.
        unsigned long e = jiffies + (*model_rng)() % 3;
        int base = (t->flags & TIMER_F_DEFERRABLE) ? BASE_DEF : BASE_STD;
        unsigned long clk = this_cpu_ptr(&timer_bases[base])->clk;
        EXPECT_EQ(mod_timer(t, e), 0);
        model_arm(m, e, time_before(clk, jiffies) ? clk : jiffies);
    }
}

TEST_F(Wheel, RandomOperationsAgainstModel)
{
    std::mt19937_64 rng(2024);
    model_rng = &rng;
    // Near the counter's wrap, so that every comparison must be wrap-safe.
    fake::reset_timers(~0ul - 20000);

    std::vector<Modeled> timers(96);
    for (size_t i = 0; i < timers.size(); i++) {
        timer_setup(&timers[i].t, modeled_fn, (i % 3 == 0) ? TIMER_F_DEFERRABLE : 0);
        timers[i].rearm_in_callback = (i % 7 == 0);
    }

    auto random_delta = [&] {
        unsigned int lvl = rng() % 5;
        return (unsigned long)(rng() % (LVL_START(lvl + 1) + 1));
    };
    auto overdue = [&] {
        for (auto &m : timers) {
            if (m.armed && time_before_eq(m.deadline, jiffies)) {
                ADD_FAILURE() << "overdue: expires " << m.expires << " deadline " << m.deadline << " now " << jiffies
                              << " op " << m.last_op << " armed at " << m.armed_at << " clk " << m.clk_at_arm
                              << " flags " << std::hex << m.t.flags;
                return true;
            }
        }
        return false;
    };

    for (int step = 0; step < 60000; step++) {
        Modeled &m = timers[rng() % timers.size()];
        int op = rng() % 10;
        if (op <= 5)
            m.last_op = op;
        switch (op) {
        case 0:
        case 1:
        case 2: {
            unsigned long e = jiffies + random_delta();
            ASSERT_EQ(mod_timer(&m.t, e), m.armed ? 1 : 0);
            model_arm(&m, e);
            break;
        }
        case 3:
            ASSERT_EQ(timer_delete(&m.t), m.armed ? 1 : 0);
            m.armed = false;
            break;
        case 4: {
            unsigned long e = jiffies + random_delta();
            ASSERT_EQ(timer_reduce(&m.t, e), m.armed ? 1 : 0);
            if (!m.armed || time_before(e, m.expires))
                model_arm(&m, e);
            break;
        }
        case 5: {
            unsigned long e = jiffies + random_delta();
            ASSERT_EQ(mod_timer_pending(&m.t, e), m.armed ? 1 : 0);
            if (m.armed)
                model_arm(&m, e);
            break;
        }
        case 6:
        case 7:
        case 8:
            processing_id++;
            fake::tick();
            ASSERT_FALSE(overdue());
            break;
        case 9: {
            // The tick was stopped for a while: one catch-up processing.
            processing_id++;
            jiffies = jiffies + rng() % 3000;
            fake::tick();
            ASSERT_FALSE(overdue());
            break;
        }
        }
        ASSERT_EQ(timer_pending(&m.t), m.armed);
    }
    for (auto &m : timers) {
        timer_delete(&m.t);
        EXPECT_EQ(m.t.flags & TIMER_F_CPU, 0u);
    }
}

struct Counted {
    struct timer_list t;
    int runs = 0;
};
void counted_fn(struct timer_list *t)
{
    Counted *c = from_timer(c, t, t);
    c->runs++;
}

TEST_F(Wheel, ArmingRules)
{
    Counted c;
    timer_setup(&c.t, counted_fn, 0);

    // Re-arming to the same expiry, or reducing to a later one, changes
    // nothing; reducing within the bucket changes only the expiry.
    // jiffies + 201 and + 200 share a level-1 bucket (8 jiffies wide).
    EXPECT_EQ(mod_timer(&c.t, jiffies + 201), 0);
    unsigned long flags = c.t.flags;
    EXPECT_EQ(mod_timer(&c.t, jiffies + 201), 1);
    EXPECT_EQ(timer_reduce(&c.t, jiffies + 300), 1);
    EXPECT_EQ(c.t.expires, jiffies + 201);
    EXPECT_EQ(timer_reduce(&c.t, jiffies + 200), 1);
    EXPECT_EQ(c.t.expires, jiffies + 200);
    EXPECT_EQ(c.t.flags, flags);
    EXPECT_EQ(timer_delete(&c.t), 1);
    EXPECT_EQ(timer_delete(&c.t), 0);

    // mod_timer_pending arms nothing.
    EXPECT_EQ(mod_timer_pending(&c.t, jiffies + 5), 0);
    EXPECT_FALSE(timer_pending(&c.t));

    // add_timer on a pending timer warns and leaves it alone.
    c.t.expires = jiffies + 10;
    add_timer(&c.t);
    unsigned long warns = host_warn_count();
    c.t.expires = jiffies + 500;
    add_timer(&c.t);
    EXPECT_EQ(host_warn_count(), warns + 1);
    for (int i = 0; i < 20; i++)
        fake::tick();
    EXPECT_EQ(c.runs, 1);

    // After a shutdown every arming is a silent no-op.
    EXPECT_EQ(timer_shutdown(&c.t), 0);
    EXPECT_EQ(c.t.function, nullptr);
    EXPECT_EQ(mod_timer(&c.t, jiffies + 1), 0);
    add_timer_on(&c.t, 1);
    EXPECT_FALSE(timer_pending(&c.t));

    // Flags outside the three initialisation flags are dropped.
    warns = host_warn_count();
    timer_setup(&c.t, counted_fn, TIMER_F_PINNED | TIMER_F_MIGRATING);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(c.t.flags, TIMER_F_PINNED);
}

// A callback that a test holds while it runs.
struct Held {
    struct timer_list t;
    std::atomic<bool> started{false}, release{false}, finished{false};
    std::atomic<int> rearm_result{-2};
    bool rearm = false;
    bool rearm_after_shutdown = false;
    bool delete_from_irq = false;
    int delete_result = -2;
};

void held_fn(struct timer_list *t)
{
    Held *h = from_timer(h, t, t);
    h->started = true;
    while (!h->release)
        std::this_thread::yield();
    if (h->rearm_after_shutdown) {
        while (READ_ONCE(t->function) != nullptr)
            std::this_thread::yield();
        h->rearm_result = mod_timer(t, jiffies + 1);
    }
    if (h->rearm)
        h->rearm_result = mod_timer(t, jiffies + 1);
    if (h->delete_from_irq) {
        // A hard interrupt on this CPU deletes the timer whose callback it
        // interrupted.
        preempt_count_add(HARDIRQ_OFFSET);
        h->delete_result = timer_delete_sync(t);
        preempt_count_sub(HARDIRQ_OFFSET);
    }
    h->finished = true;
}

// Ticks CPU 0 on its own thread until the callback has started.
std::thread run_cpu0_until_started(Held &h)
{
    std::thread cpu0([&h] {
        HostTask t0(0);
        while (!h.started)
            fake::tick();
        while (!h.finished)
            std::this_thread::yield();
    });
    while (!h.started)
        std::this_thread::yield();
    return cpu0;
}

TEST_F(Wheel, RunningCallbackSeenFromAnotherCpu)
{
    Held h;
    timer_setup(&h.t, held_fn, 0);
    mod_timer(&h.t, jiffies + 1);
    std::thread cpu0 = run_cpu0_until_started(h);

    HostTask other(1);
    EXPECT_EQ(try_to_del_timer_sync(&h.t), -1);
    // The shutdown clears the function at its first attempt, so the
    // callback's re-arming is ignored; it returns once the callback is done.
    h.rearm_after_shutdown = true;
    h.release = true;
    EXPECT_EQ(timer_shutdown_sync(&h.t), 0);
    EXPECT_TRUE(h.finished);
    EXPECT_EQ(h.rearm_result, 0);
    EXPECT_FALSE(timer_pending(&h.t));
    cpu0.join();
}

TEST_F(Wheel, SyncDeleteFromHardIrqWaitsOnlyForAnotherCpu)
{
    // Another CPU's callback: the hard interrupt here waits for it.
    {
        Held h;
        timer_setup(&h.t, held_fn, 0);
        mod_timer(&h.t, jiffies + 1);
        std::thread cpu0 = run_cpu0_until_started(h);
        std::thread releaser([&h] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            h.release = true;
        });
        run_bounded([&h] {
            HostTask irq(1);
            irq.set_hardirq(true);
            unsigned long warns = host_warn_count();
            EXPECT_EQ(timer_delete_sync(&h.t), 0);
            EXPECT_TRUE(h.finished);
            EXPECT_EQ(host_warn_count(), warns + 1);
        });
        releaser.join();
        cpu0.join();
    }
    // This CPU's callback, interrupted: waiting would never end. The
    // re-armed timer is taken off the wheel and the call returns.
    {
        Held h;
        timer_setup(&h.t, held_fn, 0);
        h.rearm = true;
        h.delete_from_irq = true;
        h.release = true;
        mod_timer(&h.t, jiffies + 1);
        unsigned long warns = host_warn_count();
        run_bounded([] {
            HostTask t0(0);
            fake::tick();
            fake::tick();
        });
        EXPECT_TRUE(h.finished);
        EXPECT_EQ(h.rearm_result, 0);
        EXPECT_EQ(h.delete_result, 1);
        EXPECT_FALSE(timer_pending(&h.t));
        EXPECT_EQ(host_warn_count(), warns + 1);
    }
    // An IRQSAFE timer may be deleted synchronously from hard interrupts.
    {
        Counted c;
        timer_setup(&c.t, counted_fn, TIMER_F_IRQSAFE);
        mod_timer(&c.t, jiffies + 3);
        unsigned long warns = host_warn_count();
        me.set_hardirq(true);
        EXPECT_EQ(timer_delete_sync(&c.t), 1);
        me.set_hardirq(false);
        EXPECT_EQ(host_warn_count(), warns);
    }
}

TEST_F(Wheel, Rounding)
{
    fake::reset_timers(10000);
    struct Case {
        unsigned long j;
        int cpu;
        bool up;
        unsigned long want;
    } cases[] = {
        {10524, 0, false, 10500}, // less than a quarter second past: down
        {10525, 0, false, 10600},
        {10524, 0, true, 10600},
        {10521, 1, false, 10497}, // CPU 1: the boundary moves by 3 jiffies
        {10522, 1, false, 10597},
        {10010, 0, false, 10010}, // rounded value not in the future: unchanged
    };
    for (auto &c : cases) {
        unsigned long got = c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu);
        EXPECT_EQ(got, c.want) << c.j << " cpu " << c.cpu;
    }
    EXPECT_EQ(__round_jiffies_relative(524, 0), 500ul);
    EXPECT_EQ(__round_jiffies_up_relative(501, 0), 600ul);
}

TEST_F(Wheel, NextEventForIdle)
{
    const u64 basem = 5 * NSEC_PER_SEC;

    // Nothing pending: never; no timer means no idle mark either.
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), (u64)KTIME_MAX);

    // Due in 5 jiffies: its bucket runs at the 6th.
    Counted c;
    timer_setup(&c.t, counted_fn, 0);
    mod_timer(&c.t, jiffies + 5);
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + 6 * TICK_NSEC);

    // An hrtimer earlier than that counts, rounded up to its tick.
    struct hrtimer hr;
    hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hr.function = [](struct hrtimer *) { return HRTIMER_NORESTART; };
    hrtimer_start(&hr, basem + 15 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + 2 * TICK_NSEC);
    hrtimer_cancel(&hr);
    timer_delete(&c.t);
}

TEST_F(Wheel, DeadCpuTimersMoveAndRun)
{
    std::vector<Counted> timers(100);
    for (size_t i = 0; i < timers.size(); i++) {
        timer_setup(&timers[i].t, counted_fn, i % 2 ? TIMER_F_DEFERRABLE : 0);
        timers[i].t.expires = jiffies + 1 + i * 7;
        add_timer_on(&timers[i].t, 1);
        ASSERT_EQ(timers[i].t.flags & TIMER_F_CPU, 1u);
    }
    timers_dead_cpu(1);
    for (auto &c : timers)
        EXPECT_EQ(c.t.flags & TIMER_F_CPU, 0u);
    for (int i = 0; i < 800; i++)
        fake::tick();
    for (auto &c : timers)
        EXPECT_EQ(c.runs, 1);
}

} // namespace
