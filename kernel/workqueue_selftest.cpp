// Boot self-check of the workqueues, run only with "wq_selftest" on the
// command line, once every CPU is up: per-CPU, unbound and ordered work,
// flushing and cancelling while the worker runs the item, delayed work and
// the max_active clamp. Prints "workqueue selftest: passed" or the first
// failure.
#include "workqueue_internal.h"
#include <norix/delay.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/timer.h>

static bool wq_selftest_enabled;

static int __init wq_selftest_setup(char *arg)
{
    wq_selftest_enabled = true;
    return 1;
}
__setup("wq_selftest", wq_selftest_setup);

struct st_work {
    struct work_struct work;
    atomic_t runs;
    atomic_t running;
    int max_running;
    int cpu;           // where it last ran
    int requeue;       // times left to queue itself again
    int busy_ms;       // spins this long
    int sleep_ms;      // then sleeps this long
    int seq, *next_seq; // ordered: its place, and the counter it checks
    bool out_of_order;
    struct workqueue_struct *wq;
};

static void st_fn(struct work_struct *w)
{
    struct st_work *t = container_of(w, struct st_work, work);
    int now = atomic_inc_return(&t->running);

    if (now > t->max_running)
        t->max_running = now;
    t->cpu = raw_smp_processor_id();
    if (t->next_seq) {
        if (*t->next_seq != t->seq)
            t->out_of_order = true;
        (*t->next_seq)++;
    }
    if (t->busy_ms)
        mdelay(t->busy_ms);
    if (t->sleep_ms)
        msleep(t->sleep_ms);
    atomic_dec(&t->running);
    atomic_inc(&t->runs);
    if (t->requeue > 0) {
        t->requeue--;
        queue_work(t->wq, w);
    }
}

static void st_init(struct st_work *t, struct workqueue_struct *wq)
{
    *t = {};
    INIT_WORK(&t->work, st_fn);
    atomic_set(&t->runs, 0);
    atomic_set(&t->running, 0);
    t->wq = wq;
}

#define ST_NR_ORDERED 8

static const char *__init wq_selftest_run(void)
{
    static struct st_work items[ST_NR_ORDERED];
    struct workqueue_struct *wq;
    struct st_work *t = &items[0];
    int cpu, next = 0;

    // Each CPU's item runs on that CPU.
    for_each_online_cpu(cpu) {
        st_init(t, system_wq);
        if (!schedule_work_on(cpu, &t->work))
            return "per-CPU item not queued";
        flush_work(&t->work);
        if (atomic_read(&t->runs) != 1 || t->cpu != cpu)
            return "per-CPU item did not run on its CPU";
    }

    // Unbound items all run, on any CPU.
    for (int i = 0; i < ST_NR_ORDERED; i++) {
        st_init(&items[i], system_unbound_wq);
        items[i].sleep_ms = 2;
        queue_work(system_unbound_wq, &items[i].work);
    }
    __flush_workqueue(system_unbound_wq);
    for (int i = 0; i < ST_NR_ORDERED; i++)
        if (atomic_read(&items[i].runs) != 1)
            return "unbound item lost";

    // An ordered workqueue runs one item at a time, in queueing order,
    // though each sleeps and items come from both CPUs.
    wq = alloc_ordered_workqueue("wq_selftest_ordered", 0);
    if (!wq)
        return "no ordered workqueue";
    for (int i = 0; i < ST_NR_ORDERED; i++) {
        st_init(&items[i], wq);
        items[i].seq = i;
        items[i].next_seq = &next;
        items[i].sleep_ms = 1;
        items[i].busy_ms = i & 1;
    }
    for (int i = 0; i < ST_NR_ORDERED; i++)
        queue_work(wq, &items[i].work);
    __flush_workqueue(wq);
    for (int i = 0; i < ST_NR_ORDERED; i++)
        if (items[i].out_of_order || atomic_read(&items[i].runs) != 1)
            return "ordered workqueue out of order";
    if (next != ST_NR_ORDERED)
        return "ordered workqueue lost an item";

    // Flushing an item that keeps re-queueing itself from its callback:
    // each flush returns once the instance queued before it has run.
    st_init(t, system_wq);
    t->requeue = 20;
    t->busy_ms = 1;
    queue_work(system_wq, &t->work);
    for (int n = 0; atomic_read(&t->runs) < 21; n++) {
        int before = atomic_read(&t->runs);
        if (flush_work(&t->work)) {
            if (atomic_read(&t->runs) <= before)
                return "flush_work returned before the item ran";
        } else {
            // Caught between its callback's return and its re-queueing.
            msleep(1);
        }
        if (n > 1000)
            return "self-queueing item never stopped";
    }
    msleep(10);
    if (atomic_read(&t->runs) != 21 || t->max_running != 1)
        return "self-queueing item ran wrongly";

    // Cancelling while the worker runs the item: cancel_work_sync waits for
    // the callback and leaves the item idle, though it re-queues itself.
    st_init(t, system_wq);
    t->requeue = 1000;
    t->busy_ms = 3;
    queue_work_on(cpumask_last(cpu_online_mask), system_wq, &t->work);
    while (!atomic_read(&t->running))
        cpu_relax();
    cancel_work_sync(&t->work);
    if (atomic_read(&t->running) || work_pending(&t->work) || work_busy(&t->work))
        return "cancel_work_sync returned while the item ran";
    int runs = atomic_read(&t->runs);
    msleep(20);
    if (atomic_read(&t->runs) != runs)
        return "cancelled item ran again";

    // Delayed work: one runs after its delay, a cancelled one never.
    {
        static struct delayed_work d1, d2;
        static atomic_t druns;
        auto fn = [](struct work_struct *) { atomic_inc(&druns); };
        INIT_DELAYED_WORK(&d1, +fn);
        INIT_DELAYED_WORK(&d2, +fn);
        atomic_set(&druns, 0);
        queue_delayed_work(system_wq, &d1, 2);
        queue_delayed_work(system_wq, &d2, 5);
        if (!cancel_delayed_work_sync(&d2))
            return "delayed item not pending";
        // A loaded host may hold the CPU back well past the delay: wait
        // for the first to run, then past the second's expiry.
        for (int i = 0; i < 500 && !atomic_read(&druns); i++)
            msleep(10);
        msleep(100);
        if (atomic_read(&druns) != 1 || delayed_work_pending(&d1))
            return "delayed items ran wrongly";
    }

    destroy_workqueue(wq);

    // Out of range: clamped, with the message.
    wq = alloc_workqueue("wq_selftest_clamp", 0, 1000);
    if (!wq || wq->saved_max_active != WQ_MAX_ACTIVE)
        return "max_active not clamped";
    destroy_workqueue(wq);
    return nullptr;
}

static int __init wq_selftest(void)
{
    if (!wq_selftest_enabled)
        return 0;
    const char *err = wq_selftest_run();
    if (err)
        pr_err("workqueue selftest: FAILED: %s\n", err);
    else
        pr_info("workqueue selftest: passed\n");
    return 0;
}
late_initcall(wq_selftest);
