// Boot self-check of the fair and real-time classes on a running system,
// only with "sched_class_selftest" on the command line: kernel threads
// bound to the boot CPU spin while the checking thread (PID 1) sleeps, and
// their shares of CPU time are compared. Each check prints its own line.
//  - two CPU-bound fair threads share the CPU evenly under the tick;
//  - nice 0 against nice 5 gets about 3:1 (weights 1024 and 335);
//  - a woken FIFO thread preempts a fair one at once;
//  - two round-robin threads of one priority take turns every 100 ms.
#include "sched.h"
#include <norix/init.h>
#include <norix/kthread.h>
#include <norix/printk.h>
#include <norix/timer.h>
#include <norix/sched/attr.h>
#include <norix/sched/task.h>
#include <norix/jiffies.h>
#include <norix/math64.h>

static bool class_selftest_enabled;

static int __init early_class_selftest(char *arg)
{
    class_selftest_enabled = true;
    return 0;
}
early_param("sched_class_selftest", early_class_selftest);

namespace {

#define SELFTEST_CPU 0
#define SHARE_MS 2000
#define SHARE_WINDOWS 5
#define RR_TURNS 6

int spin_fn(void *arg)
{
    while (!kthread_should_stop())
        cpu_relax();
    return 0;
}

struct task_struct *__init start_spinner(const char *name, int nice)
{
    struct task_struct *p = kthread_create(spin_fn, nullptr, "%s", name);
    if (IS_ERR(p))
        return nullptr;
    kthread_bind(p, SELFTEST_CPU);
    set_user_nice(p, nice);
    get_task_struct(p);
    wake_up_process(p);
    return p;
}

void __init stop_spinner(struct task_struct *p)
{
    kthread_stop(p);
    put_task_struct(p);
}

// Runs two spinners for a while and reports the ratio of their CPU time,
// in hundredths: the median over several windows, since the host may stop
// this CPU in the middle of one and the thread running then is charged
// for the whole stop.
bool __init share_of(int nice_a, int nice_b, unsigned long *ratio_pct)
{
    unsigned long pct[SHARE_WINDOWS];
    struct task_struct *a = start_spinner("sched_test/a", nice_a);
    struct task_struct *b = start_spinner("sched_test/b", nice_b);
    if (!a || !b) {
        if (a)
            stop_spinner(a);
        if (b)
            stop_spinner(b);
        return false;
    }
    int n = 0;
    for (int i = 0; i < SHARE_WINDOWS; i++) {
        u64 a0 = task_sched_runtime(a), b0 = task_sched_runtime(b);
        msleep(SHARE_MS / SHARE_WINDOWS);
        u64 da = task_sched_runtime(a) - a0, db = task_sched_runtime(b) - b0;
        if (db)
            pct[n++] = (unsigned long)div64_u64(da * 100, db);
    }
    stop_spinner(a);
    stop_spinner(b);
    if (n < SHARE_WINDOWS)
        return false;
    // Insertion sort of a handful of values.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && pct[j - 1] > pct[j]; j--)
            swap(pct[j - 1], pct[j]);
    *ratio_pct = pct[n / 2];
    return true;
}

void __init check_shares(void)
{
    unsigned long pct;

    pct = 0;
    if (share_of(0, 0, &pct) && pct >= 80 && pct <= 125)
        pr_info("sched class selftest: fair share even (%lu%%) passed\n", pct);
    else
        pr_err("sched class selftest: FAILED: fair share not even (%lu%%)\n", pct);

    // 1024 / 335 is 3.06.
    pct = 0;
    if (share_of(0, 5, &pct) && pct >= 240 && pct <= 380)
        pr_info("sched class selftest: nice 0 against nice 5 (%lu%%) passed\n", pct);
    else
        pr_err("sched class selftest: FAILED: nice 0 against nice 5 (%lu%%)\n", pct);
}

// ---- FIFO preemption ----

bool fifo_ran;

int fifo_fn(void *arg)
{
    WRITE_ONCE(fifo_ran, true);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// PID 1 is a fair task on the boot CPU: waking a FIFO thread bound there
// switches to it before the wake-up returns.
void __init check_fifo_preempts(void)
{
    struct task_struct *p = kthread_create(fifo_fn, nullptr, "sched_test/fifo");
    if (IS_ERR(p)) {
        pr_err("sched class selftest: FAILED: FIFO thread\n");
        return;
    }
    get_task_struct(p);
    kthread_bind(p, SELFTEST_CPU);
    struct sched_param sp = { .sched_priority = 10 };
    sched_setscheduler_nocheck(p, SCHED_FIFO, &sp);

    // Run the rest of the check on the thread's CPU.
    set_cpus_allowed_ptr(current, cpumask_of(SELFTEST_CPU));
    WRITE_ONCE(fifo_ran, false);
    wake_up_process(p);
    bool at_once = READ_ONCE(fifo_ran);
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    kthread_stop(p);
    put_task_struct(p);
    if (at_once)
        pr_info("sched class selftest: FIFO preempts at once passed\n");
    else
        pr_err("sched class selftest: FAILED: FIFO thread did not preempt\n");
}

// ---- Round-robin turns ----

struct rr_thread {
    struct task_struct *task;
    unsigned long turn_start; // jiffies when its current turn began
    unsigned int turns;
    unsigned long shortest, longest; // turn lengths in jiffies, whole turns only
    unsigned long lengths[RR_TURNS * 2];
    unsigned int measured;
};

rr_thread rr_threads[2];
int rr_last = -1;
bool rr_done;

// Each thread notes when the CPU came to it; the other thread's turn ends
// there.
int rr_fn(void *arg)
{
    int me = (int)(unsigned long)arg;
    struct rr_thread *t = &rr_threads[me];

    while (!READ_ONCE(rr_done)) {
        if (READ_ONCE(rr_last) != me) {
            unsigned long now = jiffies;
            int other = 1 - me;
            struct rr_thread *o = &rr_threads[other];
            // Measure only turns that began at a switch.
            if (rr_last == other && o->turns) {
                unsigned long len = now - o->turn_start;
                if (!o->shortest || len < o->shortest)
                    o->shortest = len;
                if (len > o->longest)
                    o->longest = len;
                if (o->measured < ARRAY_SIZE(o->lengths))
                    o->lengths[o->measured++] = len;
            }
            if (rr_last == other)
                o->turns++;
            t->turn_start = now;
            WRITE_ONCE(rr_last, me);
            if (t->turns >= RR_TURNS && o->turns >= RR_TURNS)
                WRITE_ONCE(rr_done, true);
        }
        cpu_relax();
    }
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

void __init check_rr_turns(void)
{
    struct sched_param sp = { .sched_priority = 5 };

    for (int i = 0; i < 2; i++) {
        rr_threads[i] = {};
        struct task_struct *p = kthread_create(rr_fn, (void *)(unsigned long)i, "sched_test/rr%d", i);
        if (IS_ERR(p)) {
            pr_err("sched class selftest: FAILED: round-robin thread\n");
            return;
        }
        get_task_struct(p);
        kthread_bind(p, SELFTEST_CPU);
        sched_setscheduler_nocheck(p, SCHED_RR, &sp);
        rr_threads[i].task = p;
    }
    rr_last = -1;
    rr_done = false;
    // Both are queued before either runs: the first would keep the CPU
    // from this thread until the check is over.
    preempt_disable();
    for (auto &t : rr_threads)
        wake_up_process(t.task);
    preempt_enable();
    while (!READ_ONCE(rr_done))
        msleep(100);
    for (auto &t : rr_threads) {
        kthread_stop(t.task);
        put_task_struct(t.task);
    }

    // A turn is 10 ticks: a tick less where it began between two ticks;
    // in jiffies it may be longer when a late tick catches up several.
    unsigned long shortest = ULONG_MAX, longest = 0;
    unsigned long all[ARRAY_SIZE(rr_threads[0].lengths) * 2];
    unsigned int n = 0;
    for (auto &t : rr_threads) {
        if (t.shortest)
            shortest = min(shortest, t.shortest);
        longest = max(longest, t.longest);
        for (unsigned int i = 0; i < t.measured; i++)
            all[n++] = t.lengths[i];
    }
    // A stalled host delivers a late tick that catches up several jiffies
    // and stretches one turn: the typical turn is judged, not the longest.
    for (unsigned int i = 1; i < n; i++)
        for (unsigned int j = i; j > 0 && all[j - 1] > all[j]; j--)
            swap(all[j - 1], all[j]);
    unsigned long median = n ? all[n / 2] : 0;
    if (median && shortest >= (unsigned long)sched_rr_timeslice - 1 && median <= 2UL * sched_rr_timeslice)
        pr_info("sched class selftest: round-robin turns of %lu-%lu ticks passed\n", shortest, longest);
    else
        pr_err("sched class selftest: FAILED: round-robin turns of %lu-%lu ticks\n", shortest, longest);
}

} // namespace

static int __init sched_class_selftest(void)
{
    if (!class_selftest_enabled)
        return 0;
    check_shares();
    check_fifo_preempts();
    check_rr_turns();
    pr_info("sched class selftest: done\n");
    return 0;
}
late_initcall(sched_class_selftest);
