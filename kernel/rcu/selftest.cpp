// Boot self-check of tree RCU on the running system, with "rcu_selftest"
// on the command line: callbacks queued on every CPU all run by the end of
// rcu_barrier, each once and where the configuration puts RCU core work
// (the RCU softirq, or the "rcuc/%u" threads with rcutree.use_softirq=0);
// a reader preempted inside its read section holds back a callback, a
// normal and an expedited grace period until it leaves the section; the
// grace-period kthread runs at the priority rcutree.kthread_prio asked for.
#include "tree.h"
#include <norix/completion.h>
#include <norix/cpumask.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/kthread.h>
#include <norix/printk.h>
#include <norix/sched/attr.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/timer.h>

static bool rcu_selftest_enabled;

static int __init setup_rcu_selftest(char *arg)
{
    rcu_selftest_enabled = true;
    return 0;
}
early_param("rcu_selftest", setup_rcu_selftest);

// ---- Callbacks on every CPU ----

#define CBS_PER_CPU 100

struct cb_record {
    struct callback_head head;
    int ran;
};

static struct cb_record cbs[NR_CPUS][CBS_PER_CPU];
static atomic_t cbs_ran, cbs_in_softirq, cbs_in_rcuc;

static void count_cb(struct callback_head *head)
{
    container_of(head, struct cb_record, head)->ran++;
    atomic_inc(&cbs_ran);
    if (in_serving_softirq())
        atomic_inc(&cbs_in_softirq);
    else if (current == __this_cpu_read(rcu_data.rcu_cpu_kthread_task))
        atomic_inc(&cbs_in_rcuc);
}

static int queue_cbs_fn(void *arg)
{
    auto *done = static_cast<struct completion *>(arg);
    unsigned int cpu = raw_smp_processor_id();

    for (int i = 0; i < CBS_PER_CPU; i++)
        call_rcu(&cbs[cpu][i].head, count_cb);
    complete(done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static const char *check_callbacks(void)
{
    unsigned int cpu, n = 0;

    for_each_online_cpu(cpu) {
        struct completion done;
        init_completion(&done);
        struct task_struct *t = kthread_create_on_cpu(queue_cbs_fn, &done, cpu, "rcu_test/%u");
        if (IS_ERR_OR_NULL(t))
            return "cannot create the callback threads";
        wake_up_process(t);
        wait_for_completion(&done);
        kthread_stop(t);
        n += CBS_PER_CPU;
    }
    rcu_barrier();
    if ((unsigned int)atomic_read(&cbs_ran) != n)
        return "rcu_barrier returned before every callback had run";
    for_each_online_cpu(cpu) {
        for (int i = 0; i < CBS_PER_CPU; i++)
            if (cbs[cpu][i].ran != 1)
                return "a callback did not run exactly once";
    }
    if (!use_softirq) {
        for_each_online_cpu(cpu) {
            char name[TASK_COMM_LEN];
            struct task_struct *t = per_cpu(rcu_data.rcu_cpu_kthread_task, cpu);
            snprintf(name, sizeof(name), "rcuc/%u", cpu);
            if (!t || strcmp(t->comm, name))
                return "a CPU has no rcuc thread of its own";
        }
    }
    if ((unsigned int)atomic_read(use_softirq ? &cbs_in_softirq : &cbs_in_rcuc) != n)
        return use_softirq ? "a callback ran outside the RCU softirq" : "a callback ran outside the rcuc threads";
    return nullptr;
}

// ---- A reader preempted inside its read section ----

struct preempted_reader {
    struct task_struct *reader;
    struct completion inside, preempted, left, sync_done, exp_done;
    int release;
    int was_blocked;
    int cb_ran;
    struct callback_head cb;
};

static int reader_fn(void *arg)
{
    auto *pr = static_cast<struct preempted_reader *>(arg);

    rcu_read_lock();
    complete(&pr->inside);
    while (!READ_ONCE(pr->release))
        cpu_relax();
    rcu_read_unlock();
    complete(&pr->left);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

// A FIFO thread on the reader's CPU: waking it preempts the reader at once.
static int preemptor_fn(void *arg)
{
    auto *pr = static_cast<struct preempted_reader *>(arg);

    pr->was_blocked = READ_ONCE(pr->reader->rcu_read_unlock_special.b.blocked);
    complete(&pr->preempted);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static int sync_fn(void *arg)
{
    auto *pr = static_cast<struct preempted_reader *>(arg);
    synchronize_rcu();
    complete(&pr->sync_done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static int exp_fn(void *arg)
{
    auto *pr = static_cast<struct preempted_reader *>(arg);
    synchronize_rcu_expedited();
    complete(&pr->exp_done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static void reader_cb(struct callback_head *head)
{
    WRITE_ONCE(container_of(head, struct preempted_reader, cb)->cb_ran, 1);
}

static const char *wait_out_reader(struct preempted_reader *pr, unsigned int cpu)
{
    struct task_struct *preemptor = kthread_create_on_cpu(preemptor_fn, pr, cpu, "rcu_test/fifo%u");
    struct task_struct *sync = kthread_create(sync_fn, pr, "rcu_test/sync");
    struct task_struct *exp = kthread_create(exp_fn, pr, "rcu_test/exp");
    const char *failure = nullptr;

    if (IS_ERR_OR_NULL(preemptor) || IS_ERR_OR_NULL(sync) || IS_ERR_OR_NULL(exp))
        return "cannot create the grace-period threads";
    sched_set_fifo(preemptor);
    wait_for_completion(&pr->inside);
    wake_up_process(preemptor);
    wait_for_completion(&pr->preempted);
    kthread_stop(preemptor);
    if (!pr->was_blocked)
        return "the preempted reader was not recorded as blocked";

    call_rcu(&pr->cb, reader_cb);
    wake_up_process(sync);
    wake_up_process(exp);
    // Ten ticks: many times what a grace period takes with no reader.
    msleep(100);
    if (READ_ONCE(pr->cb_ran) || completion_done(&pr->sync_done) || completion_done(&pr->exp_done))
        failure = "a grace period ended while a preempted reader was inside its read section";

    WRITE_ONCE(pr->release, 1);
    wait_for_completion(&pr->left);
    if (!wait_for_completion_timeout(&pr->sync_done, 10 * HZ) ||
        !wait_for_completion_timeout(&pr->exp_done, 10 * HZ))
        return "a grace period did not end after the reader left";
    kthread_stop(sync);
    kthread_stop(exp);
    rcu_barrier();
    if (!failure && !READ_ONCE(pr->cb_ran))
        failure = "the callback did not run after the reader left";
    return failure;
}

static const char *check_preempted_reader(void)
{
    static struct preempted_reader pr;
    // The last CPU: CPU 1 when both run.
    unsigned int cpu = cpumask_last(cpu_online_mask);

    init_completion(&pr.inside);
    init_completion(&pr.preempted);
    init_completion(&pr.left);
    init_completion(&pr.sync_done);
    init_completion(&pr.exp_done);
    pr.reader = kthread_create_on_cpu(reader_fn, &pr, cpu, "rcu_test/reader%u");
    if (IS_ERR_OR_NULL(pr.reader))
        return "cannot create the reader";
    wake_up_process(pr.reader);
    const char *failure = wait_out_reader(&pr, cpu);
    WRITE_ONCE(pr.release, 1);
    kthread_stop(pr.reader);
    return failure;
}

// ---- The grace-period kthread ----

static const char *check_gp_kthread(void)
{
    struct task_struct *t = rcu_state.gp_kthread;

    if (!t)
        return "no grace-period kthread";
    if (kthread_prio && (t->policy != SCHED_FIFO || (int)t->rt_priority != kthread_prio))
        return "the grace-period kthread does not run at rcutree.kthread_prio";
    if (!kthread_prio && t->policy != SCHED_NORMAL)
        return "the grace-period kthread is not a normal thread";
    return nullptr;
}

static int __init rcu_selftest(void)
{
    const char *(*const checks[])(void) = { check_gp_kthread, check_callbacks, check_preempted_reader };

    if (!rcu_selftest_enabled)
        return 0;
    for (auto check : checks) {
        const char *failure = check();
        if (failure) {
            pr_err("rcu selftest: FAILED: %s\n", failure);
            return 0;
        }
    }
    pr_info("rcu selftest: callbacks ran in %s\n", use_softirq ? "the RCU softirq" : "the rcuc threads");
    pr_info("rcu selftest: passed\n");
    return 0;
}
late_initcall(rcu_selftest);
