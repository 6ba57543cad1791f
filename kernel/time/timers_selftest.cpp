// Boot self-check of the timers, run only with "timers_selftest" on the
// command line: wheel timers and hrtimers must run, and never before their
// expiry; msleep(100) must take at least 11 ticks; the sleeps on
// completions and wait bits must end when a timer releases them.
#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <norix/completion.h>
#include <norix/wait_bit.h>
#include <norix/timekeeping.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/kernel.h>

#undef pr_fmt
#define pr_fmt(fmt) "timers_selftest: " fmt

static bool selftest_enabled;

static int __init early_timers_selftest(char *arg)
{
    selftest_enabled = true;
    return 0;
}
early_param("timers_selftest", early_timers_selftest);

static int failures;

#define check(cond, fmt, ...)                              \
    do {                                                   \
        if (!(cond)) {                                     \
            pr_err("FAIL: " fmt "\n", ##__VA_ARGS__);      \
            failures++;                                    \
        }                                                  \
    } while (0)

struct wheel_probe {
    struct timer_list t;
    unsigned long ran_at;
    bool ran;
};

static void wheel_probe_fn(struct timer_list *t)
{
    struct wheel_probe *p = from_timer(p, t, t);
    p->ran_at = jiffies;
    WRITE_ONCE(p->ran, true);
}

struct hr_probe {
    struct hrtimer t;
    ktime_t ran_at;
    bool ran;
};

static enum hrtimer_restart hr_probe_fn(struct hrtimer *t)
{
    struct hr_probe *p = container_of(t, struct hr_probe, t);
    p->ran_at = t->base->get_time();
    WRITE_ONCE(p->ran, true);
    return HRTIMER_NORESTART;
}

static struct completion selftest_done;
static unsigned long selftest_bits = 1;

static void release_waiters_fn(struct timer_list *t)
{
    complete(&selftest_done);
    clear_bit(0, &selftest_bits);
    smp_mb__after_atomic();
    wake_up_bit(&selftest_bits, 0);
}

static void check_wheel_and_hrtimers(void)
{
    static const unsigned long deltas[] = {0, 1, 9, 70};
    static const struct {
        u64 ns;
        enum hrtimer_mode mode;
    } hr[] = {
        {NSEC_PER_MSEC, HRTIMER_MODE_REL},
        {3 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT},
        {15 * NSEC_PER_MSEC, HRTIMER_MODE_REL},
        {40 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT},
    };
    static struct wheel_probe wheel[ARRAY_SIZE(deltas)];
    static struct hr_probe hrt[ARRAY_SIZE(hr)];

    for (unsigned int i = 0; i < ARRAY_SIZE(deltas); i++) {
        timer_setup(&wheel[i].t, wheel_probe_fn, 0);
        mod_timer(&wheel[i].t, jiffies + deltas[i]);
    }
    for (unsigned int i = 0; i < ARRAY_SIZE(hr); i++) {
        hrtimer_init(&hrt[i].t, CLOCK_MONOTONIC, hr[i].mode);
        hrt[i].t.function = hr_probe_fn;
        hrtimer_start(&hrt[i].t, hr[i].ns, hr[i].mode);
    }

    // Generous: a loaded host may run the guest slowly, never early.
    for (int waited = 0; waited < 500; waited++) {
        bool all = true;
        for (auto &w : wheel)
            all &= READ_ONCE(w.ran);
        for (auto &h : hrt)
            all &= READ_ONCE(h.ran);
        if (all)
            break;
        msleep(10);
    }

    for (unsigned int i = 0; i < ARRAY_SIZE(deltas); i++) {
        check(wheel[i].ran, "wheel timer +%lu did not run", deltas[i]);
        check(!wheel[i].ran || time_after_eq(wheel[i].ran_at, wheel[i].t.expires),
              "wheel timer +%lu ran early: jiffy %lu before %lu", deltas[i], wheel[i].ran_at, wheel[i].t.expires);
        timer_delete_sync(&wheel[i].t);
    }
    for (unsigned int i = 0; i < ARRAY_SIZE(hr); i++) {
        ktime_t soft = hrtimer_get_softexpires(&hrt[i].t);
        check(hrt[i].ran, "hrtimer %llu ns did not run", (unsigned long long)hr[i].ns);
        check(!hrt[i].ran || hrt[i].ran_at >= soft, "hrtimer %llu ns ran early: %lld before %lld",
              (unsigned long long)hr[i].ns, (long long)hrt[i].ran_at, (long long)soft);
        hrtimer_cancel(&hrt[i].t);
    }
}

static void check_sleeps(void)
{
    unsigned long j0 = jiffies;
    msleep(100);
    check(jiffies - j0 >= 11, "msleep(100) took %lu ticks", jiffies - j0);

    j0 = jiffies;
    check(schedule_timeout_uninterruptible(5) == 0, "schedule_timeout(5) returned early");
    check(jiffies - j0 >= 5, "schedule_timeout(5) took %lu ticks", jiffies - j0);

    ktime_t t0 = ktime_get();
    ktime_t rel = 20 * NSEC_PER_MSEC;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    check(schedule_hrtimeout(&rel, HRTIMER_MODE_REL) == 0, "schedule_hrtimeout did not time out");
    check(ktime_get() - t0 >= 20 * NSEC_PER_MSEC, "schedule_hrtimeout(20 ms) took %lld ns",
          (long long)(ktime_get() - t0));

    // A timer releases a completion and a wait bit.
    static struct timer_list release;
    init_completion(&selftest_done);
    timer_setup(&release, release_waiters_fn, 0);
    mod_timer(&release, jiffies + 3);
    check(wait_for_completion_timeout(&selftest_done, 100) > 0, "completion not signalled by its timer");
    check(wait_on_bit(&selftest_bits, 0, TASK_UNINTERRUPTIBLE) == 0, "wait_on_bit did not end");
    timer_delete_sync(&release);
}

static int __init timers_selftest(void)
{
    if (!selftest_enabled)
        return 0;

    check_wheel_and_hrtimers();
    check_sleeps();
    pr_info("hrtimer resolution %u ns\n", hrtimer_resolution);
    if (failures)
        pr_err("FAILED (%d)\n", failures);
    else
        pr_info("passed\n");
    return 0;
}
late_initcall(timers_selftest);
