// The second CPU's boot self-check, part two: what threads on both CPUs do
// to each other. A thread on CPU 0 and one on CPU 1 wake each other in
// turn; a thread kept busy on one CPU is moved to the other by that CPU's
// stopper while it runs, and back; threads on both CPUs hammer one
// spinlock and one mutex around a read-modify-write that loses updates
// unless the lock excludes the other CPU; stop_machine runs its function
// on both CPUs at once with interrupts off. With the hotplug check, CPU 1
// goes down while a thread runs there and another sleeps there with
// migration disabled: the first is pushed away, the second holds the CPU
// until it enables migration.
#include <norix/atomic.h>
#include <norix/completion.h>
#include <norix/cpu.h>
#include <norix/cpumask.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kthread.h>
#include <norix/mutex.h>
#include <norix/sched.h>
#include <norix/sched/attr.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/stop_machine.h>
#include <norix/timer.h>
#include "smp_selftest.h"

// ---- Wake-ups across the CPUs ----

#define PINGS 200

struct ping_pong {
    struct task_struct *pong;
    struct completion answered; // pong to ping
    struct completion finished; // ping to the check
    int ping;                   // last ping sent
    int wrong_cpu;              // a turn ran on the wrong CPU
    const char *failure;
};

// On CPU 1: answers each new ping.
static int pong_fn(void *arg)
{
    auto *pp = static_cast<struct ping_pong *>(arg);
    int seen = 0;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        int ping = READ_ONCE(pp->ping);
        if (ping == seen) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        seen = ping;
        if (raw_smp_processor_id() != 1)
            pp->wrong_cpu++;
        complete(&pp->answered);
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// On CPU 0: wakes pong on CPU 1 and sleeps until pong wakes it back.
static int ping_fn(void *arg)
{
    auto *pp = static_cast<struct ping_pong *>(arg);

    for (int i = 1; i <= PINGS && !pp->failure; i++) {
        reinit_completion(&pp->answered);
        WRITE_ONCE(pp->ping, i);
        wake_up_process(pp->pong);
        if (!wait_for_completion_timeout(&pp->answered, 10 * HZ))
            pp->failure = "a cross-CPU wake-up was lost";
        if (raw_smp_processor_id() != 0)
            pp->wrong_cpu++;
    }
    complete(&pp->finished);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static const char *check_cross_cpu_wakeups(void)
{
    static struct ping_pong pp;

    init_completion(&pp.answered);
    init_completion(&pp.finished);
    pp.pong = kthread_create_on_cpu(pong_fn, &pp, 1, "smp_test/pong%u");
    struct task_struct *ping = kthread_create_on_cpu(ping_fn, &pp, 0, "smp_test/ping%u");
    if (IS_ERR_OR_NULL(pp.pong) || IS_ERR_OR_NULL(ping))
        return "cannot create the ping-pong threads";
    wake_up_process(pp.pong);
    wake_up_process(ping);
    wait_for_completion(&pp.finished);
    kthread_stop(ping);
    kthread_stop(pp.pong);
    if (pp.failure)
        return pp.failure;
    return pp.wrong_cpu ? "a ping-pong turn ran on the wrong CPU" : nullptr;
}

// ---- A running task moved by the stopper ----

static int spin_cpu = -1;

// Busy on whatever CPU it is on, preemptible, until stopped.
static int spin_fn(void *arg)
{
    while (!kthread_should_stop()) {
        WRITE_ONCE(spin_cpu, (int)raw_smp_processor_id());
        cpu_relax();
    }
    return 0;
}

static bool spinner_seen_on(int cpu)
{
    for (int i = 0; i < 1000; i++) {
        if (READ_ONCE(spin_cpu) == cpu)
            return true;
        msleep(1);
    }
    return false;
}

static const char *check_stopper_migration(void)
{
    struct task_struct *t = kthread_create(spin_fn, nullptr, "smp_test/spin");
    const char *failure = nullptr;

    if (IS_ERR_OR_NULL(t))
        return "cannot create the spinning thread";
    set_cpus_allowed_ptr(t, cpumask_of(1));
    wake_up_process(t);
    if (!spinner_seen_on(1)) {
        failure = "the spinning thread never ran on CPU 1";
    } else {
        // Each move finds the thread running: the stopper of its CPU
        // preempts it and hands it over.
        static const int moves[] = { 0, 1, 0 };
        for (int to : moves) {
            if (set_cpus_allowed_ptr(t, cpumask_of(to)) || (int)task_cpu(t) != to || !spinner_seen_on(to)) {
                failure = "a running thread was not moved by the stopper";
                break;
            }
        }
    }
    kthread_stop(t);
    return failure;
}

// ---- Lock stress ----

// The spinlock rounds go on until each thread has seen the other make
// progress between two of its own rounds this many times (the CPUs really
// took turns at the lock), within a bound for a host too loaded to run
// both at once.
#define SPIN_OVERLAPS 1000
#define SPIN_ROUNDS_MAX 500000
#define MUTEX_ROUNDS 2000

struct lock_stress {
    spinlock_t lock;
    struct mutex mutex;
    atomic_t started;
    atomic_t satisfied; // threads that saw enough overlaps
    unsigned long spin_count, mutex_count;
    unsigned long rounds[2];
    struct completion done[2];
};

// The load and the store are apart, so an update made on the other CPU
// between them is lost unless the lock keeps that CPU out.
static void racy_increment(unsigned long *v)
{
    unsigned long old = READ_ONCE(*v);
    for (int i = 0; i < 16; i++)
        cpu_relax();
    WRITE_ONCE(*v, old + 1);
}

static void spin_rounds(struct lock_stress *ls, unsigned int cpu)
{
    unsigned long seen = 0, rounds = 0;
    int overlaps = 0;

    while (atomic_read(&ls->satisfied) < 2 && rounds < SPIN_ROUNDS_MAX) {
        spin_lock(&ls->lock);
        racy_increment(&ls->spin_count);
        spin_unlock(&ls->lock);
        WRITE_ONCE(ls->rounds[cpu], ++rounds);
        unsigned long other = READ_ONCE(ls->rounds[!cpu]);
        if (other != seen) {
            seen = other;
            if (++overlaps == SPIN_OVERLAPS)
                atomic_inc(&ls->satisfied);
        }
    }
}

static int lock_stress_fn(void *arg)
{
    auto *ls = static_cast<struct lock_stress *>(arg);
    unsigned int cpu = raw_smp_processor_id();

    // Both start together, so that their rounds overlap.
    atomic_inc(&ls->started);
    while (atomic_read(&ls->started) < 2)
        cpu_relax();
    spin_rounds(ls, cpu);
    for (int i = 0; i < MUTEX_ROUNDS; i++) {
        mutex_lock(&ls->mutex);
        racy_increment(&ls->mutex_count);
        mutex_unlock(&ls->mutex);
    }
    complete(&ls->done[cpu]);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static const char *check_lock_stress(void)
{
    static struct lock_stress ls;
    struct task_struct *t[2];

    spin_lock_init(&ls.lock);
    mutex_init(&ls.mutex);
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        init_completion(&ls.done[cpu]);
        t[cpu] = kthread_create_on_cpu(lock_stress_fn, &ls, cpu, "smp_test/lock%u");
        if (IS_ERR_OR_NULL(t[cpu]))
            return "cannot create the lock threads";
    }
    for (unsigned int cpu = 0; cpu < 2; cpu++)
        wake_up_process(t[cpu]);
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        wait_for_completion(&ls.done[cpu]);
        kthread_stop(t[cpu]);
    }
    if (ls.spin_count != ls.rounds[0] + ls.rounds[1])
        return "the spinlock lost updates";
    if (ls.mutex_count != 2 * MUTEX_ROUNDS)
        return "the mutex lost updates";
    return nullptr;
}

// ---- stop_machine ----

struct machine_stop {
    atomic_t ran_mask;
    atomic_t irqs_on;
};

static int machine_stop_fn(void *arg)
{
    auto *ms = static_cast<struct machine_stop *>(arg);
    atomic_add(1 << smp_processor_id(), &ms->ran_mask);
    if (!irqs_disabled())
        atomic_inc(&ms->irqs_on);
    return 0;
}

static const char *check_stop_machine(void)
{
    struct machine_stop ms = { ATOMIC_INIT(0), ATOMIC_INIT(0) };

    if (stop_machine(machine_stop_fn, &ms, cpu_online_mask))
        return "stop_machine failed";
    if (atomic_read(&ms.ran_mask) != 3)
        return "stop_machine did not run on both CPUs";
    return atomic_read(&ms.irqs_on) ? "stop_machine ran with interrupts on" : nullptr;
}

// ---- Taking down a CPU that still runs tasks ----

struct busy_down {
    struct completion pinned;   // the pinned thread has disabled migration on CPU 1
    struct completion down;     // cpu_down(1) returned
    int release;                // the pinned thread may enable migration again
    int down_result;
};

// Sleeps on CPU 1 with migration disabled until released: CPU 1 cannot
// finish going down before.
static int pinned_fn(void *arg)
{
    auto *bd = static_cast<struct busy_down *>(arg);

    migrate_disable();
    complete(&bd->pinned);
    while (!READ_ONCE(bd->release))
        msleep(1);
    migrate_enable();
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static int down_fn(void *arg)
{
    auto *bd = static_cast<struct busy_down *>(arg);
    bd->down_result = cpu_down(1);
    complete(&bd->down);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

const char *smp_selftest_busy_down(void)
{
    static struct busy_down bd;
    const char *failure = nullptr;

    init_completion(&bd.pinned);
    init_completion(&bd.down);
    struct task_struct *spin = kthread_create(spin_fn, nullptr, "smp_test/spin");
    struct task_struct *pinned = kthread_create(pinned_fn, &bd, "smp_test/pinned");
    if (IS_ERR_OR_NULL(spin) || IS_ERR_OR_NULL(pinned))
        return "cannot create the busy threads";
    set_cpus_allowed_ptr(spin, cpumask_of(1));
    set_cpus_allowed_ptr(pinned, cpumask_of(1));
    wake_up_process(spin);
    wake_up_process(pinned);
    wait_for_completion(&bd.pinned);
    if (!spinner_seen_on(1)) {
        kthread_stop(spin);
        WRITE_ONCE(bd.release, 1);
        kthread_stop(pinned);
        return "the spinning thread never ran on CPU 1";
    }
    // Both may run anywhere once CPU 1 is going: only migrate_disable
    // holds the pinned one there.
    set_cpus_allowed_ptr(spin, cpu_possible_mask);
    set_cpus_allowed_ptr(pinned, cpu_possible_mask);

    struct task_struct *down = kthread_create_on_cpu(down_fn, &bd, 0, "smp_test/down%u");
    if (IS_ERR_OR_NULL(down)) {
        failure = "cannot create the cpu_down thread";
    } else {
        wake_up_process(down);
        if (wait_for_completion_timeout(&bd.down, HZ / 5))
            failure = "CPU 1 went down under a thread with migration disabled";
        WRITE_ONCE(bd.release, 1);
        if (!failure && !wait_for_completion_timeout(&bd.down, 10 * HZ))
            failure = "CPU 1 did not go down once migration was enabled again";
        else if (!failure && (bd.down_result || cpu_online(1)))
            failure = "cpu_down(1) failed with threads on CPU 1";
        // The pinned thread sleeps between ticks: a sleeping task keeps
        // its last CPU until its next wake-up, but a runnable one must
        // have left.
        else if (!failure && (task_cpu(spin) == 1 || !spinner_seen_on(0)))
            failure = "a running thread stayed on the dead CPU";
        if (!failure || bd.down.done)
            kthread_stop(down);
    }
    WRITE_ONCE(bd.release, 1);
    kthread_stop(spin);
    kthread_stop(pinned);
    if (!cpu_online(1) && cpu_up(1, CPUHP_ONLINE) && !failure)
        failure = "cpu_up(1) failed";
    return failure;
}

const char *smp_selftest_threads(void)
{
    const char *(*const checks[])(void) = {
        check_cross_cpu_wakeups, check_stopper_migration, check_lock_stress, check_stop_machine,
    };

    for (auto check : checks) {
        const char *failure = check();
        if (failure)
            return failure;
    }
    return nullptr;
}
