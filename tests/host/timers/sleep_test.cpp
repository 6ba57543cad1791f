// Sleeps on real sleeping host threads, with a ticker thread driving the
// fake clock (one 10 ms tick per millisecond): jiffy sleeps, msleep,
// high-resolution time-outs, and nanosleep with its restart protocol.
#include "support.h"
#include "../../../kernel/time/timer_internal.h"

#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <norix/restart_block.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// A user pointer that faults.
static old_timespec32 *const BAD_USER = reinterpret_cast<old_timespec32 *>(16);

int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts)
{
    if (uts == BAD_USER)
        return -EFAULT;
    ts->tv_sec = uts->tv_sec;
    ts->tv_nsec = uts->tv_nsec;
    return 0;
}

int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts)
{
    if (uts == BAD_USER)
        return -EFAULT;
    uts->tv_sec = ts->tv_sec;
    uts->tv_nsec = ts->tv_nsec;
    return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts) { return -EFAULT; }

namespace {

struct Sleeps : ::testing::Test {
    std::atomic<bool> stop{false};
    std::thread ticker;
    void SetUp() override
    {
        HostTask setup(0);
        fake::reset_timers(INITIAL_JIFFIES);
    }
    // The ticker stops at this fake time (0: never) for up to two real
    // seconds, so that a check of how far the clock went is not at the
    // mercy of how long a loaded host keeps the sleeper from running.
    std::atomic<ktime_t> hold_at{0};
    void start_ticking()
    {
        ticker = std::thread([this] {
            HostTask t(0);
            std::chrono::steady_clock::time_point held{};
            while (!stop) {
                ktime_t hold = hold_at;
                if (hold && fake::mono >= hold) {
                    auto now = std::chrono::steady_clock::now();
                    if (held == std::chrono::steady_clock::time_point{})
                        held = now;
                    if (now - held < std::chrono::seconds(2)) {
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                        continue;
                    }
                }
                fake::tick();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    void TearDown() override
    {
        stop = true;
        if (ticker.joinable())
            ticker.join();
    }
    // Waits until fake time passed `ns` since `from`.
    static void wait_fake(ktime_t from, ktime_t ns)
    {
        while (fake::mono < from + ns)
            std::this_thread::yield();
    }
};

TEST_F(Sleeps, ScheduleTimeout)
{
    start_ticking();
    HostTask me(0);

    unsigned long before = jiffies;
    EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
    EXPECT_GE(jiffies - before, 5ul);
    EXPECT_EQ(me.task.__state, (unsigned)TASK_RUNNING);

    // Woken early: the jiffies left.
    struct task_struct *self = current;
    std::thread waker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake_up_process(self);
    });
    long left = schedule_timeout_interruptible(100000);
    waker.join();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, 100000);

    // No limit: no timer, only the explicit wake-up ends it.
    std::thread waker2([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake_up_process(self);
    });
    __set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_timeout(TIMEOUT_INFINITE), TIMEOUT_INFINITE);
    waker2.join();

    // A negative time-out is reported and returns at once, running.
    host_take_log();
    __set_current_state(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(schedule_timeout(-1), 0);
    EXPECT_EQ(me.task.__state, (unsigned)TASK_RUNNING);
    EXPECT_NE(host_take_log().find("schedule_timeout: wrong timeout value ffffffff"), std::string::npos);
}

TEST_F(Sleeps, Msleep)
{
    start_ticking();
    HostTask me(0);

    unsigned long before = jiffies;
    msleep(100);
    EXPECT_GE(jiffies - before, 11ul);
    before = jiffies;
    msleep(0);
    EXPECT_GE(jiffies - before, 1ul);
}

TEST_F(Sleeps, MsleepInterruptibleWithASignalPending)
{
    HostTask me(0);
    host_set_signal_pending(current, 1);
    unsigned long before = jiffies;
    // No ticker: a sleep would never end.
    EXPECT_EQ(msleep_interruptible(1000), 1010u);
    EXPECT_EQ(jiffies, before);
}

TEST_F(Sleeps, HighResolutionTimeouts)
{
    start_ticking();
    HostTask me(0);

    // Zero: no sleep at all.
    ktime_t zero = 0;
    __set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
    EXPECT_EQ(me.task.__state, (unsigned)TASK_RUNNING);

    // The timer wakes it, never before the time asked for.
    ktime_t start = fake::mono;
    ktime_t rel = 25 * NSEC_PER_MSEC;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(schedule_hrtimeout_range(&rel, NSEC_PER_MSEC, HRTIMER_MODE_REL), 0);
    EXPECT_GE(fake::mono, start + 25 * NSEC_PER_MSEC);

    // No expiry: only a wake-up ends it, reported as -EINTR.
    struct task_struct *self = current;
    std::thread waker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake_up_process(self);
    });
    __set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
    waker.join();

    // usleep_range_state never returns early, even when woken.
    start = fake::mono;
    std::thread waker2([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        wake_up_process(self);
    });
    usleep_range_state(50000, 60000, TASK_UNINTERRUPTIBLE);
    waker2.join();
    EXPECT_GE(fake::mono, start + 50 * NSEC_PER_MSEC);
}

TEST_F(Sleeps, NanosleepArguments)
{
    start_ticking();
    HostTask me(0);
    struct Case {
        s32 sec, nsec;
        long want;
    } cases[] = {
        {0, 1000000000, -EINVAL},
        {-1, 0, -EINVAL},
        {0, -1, -EINVAL},
        {0, 0, 0},
        {0, 30000000, 0},
    };
    for (auto &c : cases) {
        old_timespec32 rq{c.sec, c.nsec};
        EXPECT_EQ(sys_nanosleep_time32(&rq, nullptr), c.want) << c.sec << "." << c.nsec;
    }
    EXPECT_EQ(sys_nanosleep_time32(BAD_USER, nullptr), -EFAULT);
}

// A 10 s sleep that a signal interrupts after 3 s.
struct Interrupted {
    long ret = 0;
    ktime_t start = 0, end = 0;
    ktime_t expires = 0; // the absolute expiry the restart would use
    old_timespec32 rem{-1, -1};
};

Interrupted nanosleep_interrupted_at_3s(old_timespec32 *rmtp)
{
    Interrupted r;
    HostTask me(0);
    me.task.timer_slack_ns = 50000;
    struct task_struct *self = current;
    r.start = fake::mono;
    std::thread signaller([self, start = r.start] {
        while (fake::mono < start + 3 * NSEC_PER_SEC)
            std::this_thread::yield();
        host_set_signal_pending(self, 1);
        wake_up_process(self);
    });
    old_timespec32 rq{10, 0};
    r.ret = sys_nanosleep_time32(&rq, rmtp);
    r.end = fake::mono;
    r.expires = me.task.restart_block.nanosleep.expires;
    signaller.join();
    host_set_signal_pending(self, 0);
    return r;
}

TEST_F(Sleeps, InterruptedNanosleepReportsTheRestAndRestartsWithoutDrift)
{
    start_ticking();
    old_timespec32 rem{-1, -1};
    Interrupted r = nanosleep_interrupted_at_3s(&rem);
    EXPECT_EQ(r.ret, -ERESTART_RESTARTBLOCK);
    // About 7 s left: at most what was left at 3 s, at least what was left
    // when the call returned.
    s64 rem_ns = (s64)rem.tv_sec * NSEC_PER_SEC + rem.tv_nsec;
    EXPECT_GE(r.expires, r.start + 10 * NSEC_PER_SEC + 50000);
    EXPECT_LE(rem_ns, r.expires - (r.start + 3 * NSEC_PER_SEC));
    EXPECT_GE(rem_ns, r.expires - r.end);

    // The restart sleeps to the expiry computed at the first start (plus
    // the slack), however long the interruption lasted.
    HostTask me(0);
    struct restart_block rb = {};
    rb.fn = hrtimer_nanosleep_restart;
    rb.nanosleep.clockid = CLOCK_MONOTONIC;
    rb.nanosleep.expires = r.expires;
    me.task.restart_block = rb;
    // A restart to the old expiry wakes before the clock is held a few
    // ticks later; a fresh 10 s would need the clock to move on.
    hold_at = r.expires + 5 * TICK_NSEC;
    EXPECT_EQ(me.task.restart_block.fn(&me.task.restart_block), 0);
    EXPECT_GE(fake::mono, r.start + 10 * NSEC_PER_SEC);
    // A fresh 10 s from the restart would end 13 s after the start or later.
    EXPECT_LT(fake::mono, r.start + 13 * NSEC_PER_SEC);
}

TEST_F(Sleeps, InterruptedNanosleepForms)
{
    start_ticking();
    // Without rmtp the restart is recorded for the monotonic clock at the
    // absolute hard expiry: 10 s plus the task's slack.
    {
        Interrupted r = nanosleep_interrupted_at_3s(nullptr);
        EXPECT_EQ(r.ret, -ERESTART_RESTARTBLOCK);
    }
    {
        HostTask me(0);
        me.task.timer_slack_ns = 50000;
        struct task_struct *self = current;
        ktime_t start = fake::mono;
        std::thread signaller([self, start] {
            while (fake::mono < start + NSEC_PER_SEC)
                std::this_thread::yield();
            host_set_signal_pending(self, 1);
            wake_up_process(self);
        });
        me.task.restart_block.nanosleep.type = TT_NONE;
        EXPECT_EQ(hrtimer_nanosleep(10 * NSEC_PER_SEC, HRTIMER_MODE_REL, CLOCK_MONOTONIC), -ERESTART_RESTARTBLOCK);
        EXPECT_EQ(me.task.restart_block.fn, hrtimer_nanosleep_restart);
        EXPECT_EQ(me.task.restart_block.nanosleep.clockid, CLOCK_MONOTONIC);
        // Absolute: the time of the start plus 10 s and the slack.
        EXPECT_GE((ktime_t)me.task.restart_block.nanosleep.expires, start + 10 * NSEC_PER_SEC + 50000);
        signaller.join();
        host_set_signal_pending(self, 0);

        // An absolute sleep is re-run whole.
        std::thread signaller2([self, start = fake::mono] {
            while (fake::mono < start + NSEC_PER_SEC)
                std::this_thread::yield();
            host_set_signal_pending(self, 1);
            wake_up_process(self);
        });
        EXPECT_EQ(hrtimer_nanosleep(fake::mono + 10 * NSEC_PER_SEC, HRTIMER_MODE_ABS, CLOCK_MONOTONIC), -ERESTARTNOHAND);
        signaller2.join();
        host_set_signal_pending(self, 0);
    }
    // A remaining time that cannot be written.
    {
        Interrupted r = nanosleep_interrupted_at_3s(BAD_USER);
        EXPECT_EQ(r.ret, -EFAULT);
    }
}

TEST_F(Sleeps, RealTimeTasksGetNoSlack)
{
    // No ticker: the clock stands still, so the recorded expiry is exact.
    for (bool rt : {false, true}) {
        HostTask me(0);
        me.task.timer_slack_ns = 50000;
        me.task.prio = rt ? 50 : DEFAULT_PRIO;
        struct task_struct *self = current;
        std::thread signaller([self] {
            while (__atomic_load_n(&self->__state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
                std::this_thread::yield();
            host_set_signal_pending(self, 1);
            wake_up_process(self);
        });
        me.task.restart_block.nanosleep.type = TT_NONE;
        EXPECT_EQ(hrtimer_nanosleep(10 * NSEC_PER_SEC, HRTIMER_MODE_REL, CLOCK_MONOTONIC), -ERESTART_RESTARTBLOCK);
        signaller.join();
        host_set_signal_pending(self, 0);
        EXPECT_EQ((ktime_t)me.task.restart_block.nanosleep.expires, fake::mono + 10 * NSEC_PER_SEC + (rt ? 0 : 50000));
    }
}

} // namespace
