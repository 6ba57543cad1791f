// Boot self-check of what runs on the scheduler, in PID 1 at the late
// initcall level: "sched_threads_selftest" runs timed sleeps, the kernel
// thread life cycle, a kthread worker, sleeping-lock contention among
// preempted threads and the CPU stopper, each printing a pass line;
// "sched_misuse_selftest" sleeps with preemption disabled and leaks a
// preemption count from a stopper work, whose reports are the result;
// "sched_kthread_overflow" overflows a kernel thread's stack.
#include "sched.h"
#include "../../drivers/irqchip/irq-gic.h"
#include <norix/completion.h>
#include <norix/console.h>
#include <norix/delay.h>
#include <norix/err.h>
#include <norix/interrupt.h>
#include <norix/irqdomain.h>
#include <norix/sprintf.h>
#include <norix/init.h>
#include <norix/kthread.h>
#include <norix/sched/task.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/rwsem.h>
#include <norix/semaphore.h>
#include <norix/stop_machine.h>
#include <norix/string.h>
#include <norix/timer.h>
#include <norix/wait.h>
#include <norix/wait_bit.h>

static bool threads_selftest, misuse_selftest, overflow_selftest;

static int __init setup_threads_selftest(char *arg)
{
    threads_selftest = true;
    return 1;
}
__setup("sched_threads_selftest", setup_threads_selftest);

static int __init setup_misuse_selftest(char *arg)
{
    misuse_selftest = true;
    return 1;
}
__setup("sched_misuse_selftest", setup_misuse_selftest);

static int __init setup_overflow_selftest(char *arg)
{
    overflow_selftest = true;
    return 1;
}
__setup("sched_kthread_overflow", setup_overflow_selftest);

namespace {

void report(const char *what, const char *err)
{
    if (err)
        pr_err("sched threads selftest: %s: FAILED: %s\n", what, err);
    else
        pr_info("sched threads selftest: %s passed\n", what);
}

// ---- Sleeps that end on time ----

DECLARE_WAIT_QUEUE_HEAD(sleep_wq);
bool sleep_cond;
unsigned long sleep_word;

int sleep_waker(void *unused)
{
    schedule_timeout_uninterruptible(2);
    WRITE_ONCE(sleep_cond, true);
    wake_up(&sleep_wq);
    return 0;
}

const char *check_sleeps(void)
{
    unsigned long start = jiffies;
    msleep(30);
    // A sleep of n ms lasts at least n ms rounded up to jiffies, plus one.
    if (time_before(jiffies, start + msecs_to_jiffies(30)))
        return "msleep woke early";

    start = jiffies;
    if (schedule_timeout_uninterruptible(5) != 0 || time_before(jiffies, start + 5))
        return "schedule_timeout";

    start = jiffies;
    if (wait_event_timeout(sleep_wq, READ_ONCE(sleep_cond), 4) != 0 || time_before(jiffies, start + 4))
        return "wait_event_timeout without a wake-up";
    struct task_struct *waker = kthread_run(sleep_waker, nullptr, "sched_test/wake");
    if (IS_ERR(waker))
        return "kthread_run";
    long left = wait_event_timeout(sleep_wq, READ_ONCE(sleep_cond), 10 * HZ);
    if (left <= 0)
        return "wait_event_timeout missed its wake-up";

    set_bit(0, &sleep_word);
    start = jiffies;
    if (wait_on_bit_timeout(&sleep_word, 0, TASK_UNINTERRUPTIBLE, 3) != -EAGAIN || time_before(jiffies, start + 3))
        return "wait_on_bit_timeout";
    return nullptr;
}

// ---- The kernel thread life cycle ----

struct life {
    unsigned long rounds;
    int cpu_seen;
};

int life_fn(void *data)
{
    auto *l = static_cast<struct life *>(data);
    while (!kthread_should_stop()) {
        if (kthread_should_park())
            kthread_parkme();
        l->cpu_seen = (int)smp_processor_id();
        WRITE_ONCE(l->rounds, l->rounds + 1);
        schedule_timeout_uninterruptible(1);
    }
    return 42;
}

const char *check_kthread_life(void)
{
    static struct life l;
    struct task_struct *t = kthread_create(life_fn, &l, "sched_test/%d", 7);
    if (IS_ERR(t))
        return "kthread_create";
    if (strcmp(t->comm, "sched_test/7") || !(t->flags & PF_KTHREAD))
        return "name or flags of the new thread";
    // Created threads wait for their first wake-up.
    schedule_timeout_uninterruptible(2);
    if (READ_ONCE(l.rounds))
        return "ran before it was woken";
    kthread_bind(t, 0);
    if (!(t->flags & PF_NO_SETAFFINITY) || !cpumask_equal(t->cpus_ptr, cpumask_of(0)))
        return "kthread_bind";
    wake_up_process(t);
    msleep(30);
    if (!READ_ONCE(l.rounds) || l.cpu_seen != 0)
        return "did not run after the wake-up";

    if (kthread_park(t))
        return "kthread_park";
    if (READ_ONCE(t->__state) != TASK_PARKED)
        return "parked thread's state";
    unsigned long parked_at = READ_ONCE(l.rounds);
    msleep(30);
    if (READ_ONCE(l.rounds) != parked_at)
        return "ran while parked";
    kthread_unpark(t);
    msleep(30);
    if (READ_ONCE(l.rounds) == parked_at)
        return "did not run after unpark";
    if (kthread_stop(t) != 42)
        return "kthread_stop did not return the thread's result";
    return nullptr;
}

// ---- A kthread worker ----

unsigned int work_runs, delayed_runs, cancelled_runs;

void count_work(struct kthread_work *w) { work_runs++; }
void count_delayed(struct kthread_work *w) { delayed_runs++; }
void count_cancelled(struct kthread_work *w) { cancelled_runs++; }

const char *check_kthread_worker(void)
{
    struct kthread_worker *worker = kthread_create_worker(0, "sched_test/worker");
    if (IS_ERR(worker))
        return "kthread_create_worker";
    static struct kthread_work work;
    static struct kthread_delayed_work delayed, cancelled;
    kthread_init_work(&work, count_work);
    kthread_init_delayed_work(&delayed, count_delayed);
    kthread_init_delayed_work(&cancelled, count_cancelled);

    const char *err = nullptr;
    if (!kthread_queue_work(worker, &work))
        err = "queue";
    kthread_flush_work(&work);
    if (!err && work_runs != 1)
        err = "flushed work did not run once";

    unsigned long start = jiffies;
    kthread_queue_delayed_work(worker, &delayed, 5);
    kthread_queue_delayed_work(worker, &cancelled, 10 * HZ);
    while (!err && !READ_ONCE(delayed_runs) && time_before(jiffies, start + 10 * HZ))
        schedule_timeout_uninterruptible(1);
    if (!err && (delayed_runs != 1 || time_before(jiffies, start + 5)))
        err = "delayed work not run once after its delay";
    if (!kthread_cancel_delayed_work_sync(&cancelled) && !err)
        err = "cancel found nothing pending";
    kthread_flush_worker(worker);
    if (!err && cancelled_runs)
        err = "cancelled work ran";
    kthread_destroy_worker(worker);
    return err;
}

// ---- Sleeping locks under contention ----

#define LOCK_THREADS 4
#define LOCK_ROUNDS 40

DEFINE_MUTEX(test_mutex);
DECLARE_RWSEM(test_rwsem);
DEFINE_SEMAPHORE(test_sem, 2);
unsigned long mutex_count, rw_a, rw_b;
int sem_holders, sem_max_holders;
bool lock_fault;

// Holds a lock across a sleep now and then and across busy time the tick
// may preempt, so the others block on it.
void hold_a_while(int round)
{
    if (round % 8 == 0)
        schedule_timeout_uninterruptible(1);
    else
        udelay(200);
}

int lock_thread_fn(void *data)
{
    auto *done = static_cast<struct completion *>(data);
    for (int i = 0; i < LOCK_ROUNDS; i++) {
        mutex_lock(&test_mutex);
        unsigned long c = mutex_count;
        hold_a_while(i);
        mutex_count = c + 1;
        mutex_unlock(&test_mutex);

        if (i % 4 == 0) {
            down_write(&test_rwsem);
            rw_a++;
            hold_a_while(i);
            rw_b++;
            up_write(&test_rwsem);
        } else {
            down_read(&test_rwsem);
            if (rw_a != rw_b)
                lock_fault = true;
            hold_a_while(i);
            up_read(&test_rwsem);
        }

        down(&test_sem);
        int h = __atomic_add_fetch(&sem_holders, 1, __ATOMIC_RELAXED);
        if (h > sem_max_holders)
            sem_max_holders = h;
        hold_a_while(i);
        __atomic_sub_fetch(&sem_holders, 1, __ATOMIC_RELAXED);
        up(&test_sem);

        if (i % 10 == 0) {
            console_lock();
            hold_a_while(i);
            console_unlock();
        }
    }
    complete(done);
    return 0;
}

const char *check_lock_contention(void)
{
    static struct completion done[LOCK_THREADS];
    for (int i = 0; i < LOCK_THREADS; i++) {
        init_completion(&done[i]);
        if (IS_ERR(kthread_run(lock_thread_fn, &done[i], "sched_test/lock%d", i)))
            return "kthread_run";
    }
    for (int i = 0; i < LOCK_THREADS; i++)
        wait_for_completion(&done[i]);
    if (mutex_count != LOCK_THREADS * LOCK_ROUNDS)
        return "mutex lost an update";
    if (lock_fault || rw_a != rw_b || rw_a != LOCK_THREADS * LOCK_ROUNDS / 4)
        return "rwsem reader saw a writer's half update";
    if (sem_max_holders != 2)
        return "semaphore of 2 not held by exactly 2 at most";
    if (mutex_is_locked(&test_mutex) || rwsem_is_locked(&test_rwsem))
        return "lock left held";
    return nullptr;
}

// ---- The CPU stopper ----

int stopper_fn(void *arg)
{
    auto *ran_in = static_cast<char *>(arg);
    strscpy(ran_in, current->comm, TASK_COMM_LEN);
    return irqs_disabled() ? 2 : 1;
}

int machine_fn(void *arg)
{
    auto *seen_irqs_off = static_cast<bool *>(arg);
    *seen_irqs_off = irqs_disabled();
    return 5;
}

const char *check_stopper(void)
{
    char ran_in[TASK_COMM_LEN] = "";
    if (stop_one_cpu(0, stopper_fn, ran_in) != 1)
        return "stop_one_cpu result";
    if (strcmp(ran_in, "migration/0"))
        return "stop_one_cpu did not run in migration/0";
    bool irqs_off = false;
    if (stop_machine(machine_fn, &irqs_off, nullptr) != 5)
        return "stop_machine result";
    if (!irqs_off)
        return "stop_machine ran with interrupts enabled";
    return nullptr;
}

// ---- A threaded interrupt handler ----

volatile unsigned int irq_thread_seen;
char irq_handled_in[TASK_COMM_LEN];
bool irq_handled_in_task;

irqreturn_t threaded_test_handler(int irq, void *dev_id)
{
    strscpy(irq_handled_in, current->comm, TASK_COMM_LEN);
    irq_handled_in_task = in_task();
    irq_thread_seen = irq_thread_seen + 1;
    return IRQ_HANDLED;
}

// A line of the interrupt controller that no device drives: the highest
// shared peripheral interrupt, pended by software.
const char *check_threaded_irq(void)
{
    if (!force_irqthreads())
        return "boot without \"threadirqs\"";
    struct irq_fwspec fwspec = {};
    fwspec.fwnode = gic_data[0].domain->fwnode;
    fwspec.param_count = 3;
    fwspec.param[0] = 0;
    fwspec.param[1] = gic_data[0].gic_irqs - 32 - 1;
    fwspec.param[2] = IRQ_TYPE_EDGE_RISING;
    unsigned int irq = irq_create_fwspec_mapping(&fwspec);
    if (!irq || request_irq(irq, threaded_test_handler, 0, "sched_test", nullptr))
        return "request_irq";
    irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true);
    for (int i = 0; i < 100 && !irq_thread_seen; i++)
        msleep(10);
    char want[TASK_COMM_LEN];
    snprintf(want, sizeof(want), "irq/%u-%s", irq, "sched_test");
    const char *err = nullptr;
    if (irq_thread_seen != 1)
        err = "handler not run once";
    else if (strcmp(irq_handled_in, want) || !irq_handled_in_task)
        err = "handler not run in its irq/N-name thread";
    free_irq(irq, nullptr);
    return err;
}

// ---- Misuse, reported ----

} // namespace

// Named in the report: kept out of the anonymous namespace so it reads
// as itself.
static int leak_preempt_fn(void *arg)
{
    preempt_disable();
    return 0;
}

static void run_misuse(void)
{
    // The report resets the count to the one schedule() itself holds, so
    // the disable here is not undone.
    preempt_disable();
    schedule_timeout_uninterruptible(1);
    stop_one_cpu(0, leak_preempt_fn, nullptr);
    pr_info("sched misuse selftest: done\n");
}

// Recurses until the thread's stack overflows: the report names the
// thread, and the system panics rather than hangs.
static noinline int overflow_recurse(int depth)
{
    volatile char pad[256];
    pad[0] = (char)depth;
    if (depth == INT_MAX)
        return 0;
    return overflow_recurse(depth + 1) + pad[0];
}

static int overflow_fn(void *unused)
{
    pr_info("sched kthread overflow: recursing in %s\n", current->comm);
    return overflow_recurse(0);
}

static int __init sched_threads_selftest(void)
{
    if (threads_selftest) {
        report("sleeps", check_sleeps());
        report("kthread life cycle", check_kthread_life());
        report("kthread worker", check_kthread_worker());
        report("lock contention", check_lock_contention());
        report("stopper", check_stopper());
        if (force_irqthreads())
            report("threaded interrupt", check_threaded_irq());
        // The threads that ended are reaped by now; their reports, if any,
        // come before this line.
        msleep(20);
        pr_info("sched threads selftest: done\n");
    }
    if (misuse_selftest)
        run_misuse();
    if (overflow_selftest) {
        struct task_struct *t = kthread_create(overflow_fn, nullptr, "sched_test/ovf");
        if (!IS_ERR(t)) {
            get_task_struct(t);
            wake_up_process(t);
            // The report prints a long back trace through a slow console:
            // give it up to five seconds on a loaded machine.
            for (int i = 0; i < 250 && READ_ONCE(t->exit_state) != EXIT_DEAD; i++)
                msleep(20);
            if (READ_ONCE(t->exit_state) == EXIT_DEAD)
                pr_info("sched kthread overflow: the thread ended, the system runs on\n");
            else
                pr_err("sched kthread overflow: FAILED: the thread did not end\n");
            put_task_struct(t);
        }
    }
    return 0;
}
late_initcall(sched_threads_selftest);
