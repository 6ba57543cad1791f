// The CPU stopper and stop-machine. Each CPU's stopper thread
// ("migration/%u", of the highest class) runs queued functions in order
// with preemption off; stop_machine queues one state machine on every
// online CPU's stopper, which steps all of them together through spinning,
// interrupts off, running the function, and leaving.
#include <norix/stop_machine.h>
#include <norix/smpboot.h>
#include <norix/kthread.h>
#include <norix/completion.h>
#include <norix/sched/task.h>
#include <norix/cpu.h>
#include <norix/cpumask.h>
#include <norix/irqflags.h>
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/smp.h>
#include <norix/bug.h>
#include <norix/errno.h>

struct cpu_stop_done {
    atomic_t nr_todo; // works still to finish
    int ret;          // the last non-zero result
    struct completion completion;
};

struct cpu_stopper {
    struct task_struct *thread;
    raw_spinlock_t lock;
    bool enabled; // accepting works: the CPU is online
    struct list_head works;
    struct cpu_stop_work stop_work; // stop_machine's slot
    unsigned long caller;
    cpu_stop_fn_t fn;
};

static DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
static bool stop_machine_initialized;

// One stop_machine at a time: the per-CPU stop_work slots are shared.
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_cpus_in_progress;

void print_stop_info(const char *log_lvl, struct task_struct *task)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, task_cpu(task));
    if (task != stopper->thread)
        return;
    printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
}

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
    *done = {};
    atomic_set(&done->nr_todo, nr_todo);
    init_completion(&done->completion);
}

static void cpu_stop_signal_done(struct cpu_stop_done *done)
{
    if (atomic_dec_return(&done->nr_todo) == 0)
        complete(&done->completion);
}

// Queues under the stopper's lock; returns the thread to wake, if any.
static struct task_struct *__cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
    list_add_tail(&work->list, &stopper->works);
    return stopper->thread;
}

static bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    struct task_struct *wake = nullptr;
    unsigned long flags;
    bool enabled;

    preempt_disable();
    raw_spin_lock_irqsave(&stopper->lock, flags);
    enabled = stopper->enabled;
    if (enabled)
        wake = __cpu_stop_queue_work(stopper, work);
    else if (work->done)
        cpu_stop_signal_done(work->done);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    if (wake)
        wake_up_process(wake);
    preempt_enable();
    return enabled;
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work = {};
    work.fn = fn;
    work.arg = arg;
    work.done = &done;
    work.caller = (unsigned long)__builtin_return_address(0);

    cpu_stop_init_done(&done, 1);
    if (!cpu_stop_queue_work(cpu, &work))
        return -ENOENT;
    wait_for_completion(&done.completion);
    return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    *work_buf = {};
    work_buf->fn = fn;
    work_buf->arg = arg;
    work_buf->caller = (unsigned long)__builtin_return_address(0);
    return cpu_stop_queue_work(cpu, work_buf);
}

// ---- The state machine ----

enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    const struct cpumask *active_cpus;
    enum multi_stop_state state;
    atomic_t thread_ack;
};

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
    // Reset the acknowledgements before the state they acknowledge.
    atomic_set(&msdata->thread_ack, msdata->num_threads);
    smp_wmb();
    WRITE_ONCE(msdata->state, newstate);
}

// The last CPU to acknowledge moves everyone on.
static void ack_state(struct multi_stop_data *msdata)
{
    if (atomic_dec_return(&msdata->thread_ack) == 0)
        set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

__weak void stop_machine_yield(const struct cpumask *cpumask) { cpu_relax(); }

static int multi_cpu_stop(void *data)
{
    auto *msdata = static_cast<struct multi_stop_data *>(data);
    enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
    int cpu = smp_processor_id(), err = 0;
    const struct cpumask *cpumask;
    unsigned long flags;
    bool is_active;

    local_save_flags(flags);

    if (!msdata->active_cpus) {
        cpumask = cpu_online_mask;
        is_active = cpu == (int)cpumask_first(cpumask);
    } else {
        cpumask = msdata->active_cpus;
        is_active = cpumask_test_cpu(cpu, cpumask);
    }

    do {
        stop_machine_yield(cpumask);
        newstate = READ_ONCE(msdata->state);
        if (newstate != curstate) {
            curstate = newstate;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
    } while (curstate != MULTI_STOP_EXIT);

    local_irq_restore(flags);
    return err;
}

static bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
                                 struct cpu_stop_done *done)
{
    unsigned int cpu;
    bool queued = false;

    // No stop_two_cpus may queue while this is half done.
    preempt_disable();
    WRITE_ONCE(stop_cpus_in_progress, true);
    for_each_cpu(cpu, cpumask) {
        struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;
        work->fn = fn;
        work->arg = arg;
        work->done = done;
        work->caller = (unsigned long)__builtin_return_address(0);
        if (cpu_stop_queue_work(cpu, work))
            queued = true;
    }
    WRITE_ONCE(stop_cpus_in_progress, false);
    preempt_enable();
    return queued;
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;

    cpu_stop_init_done(&done, cpumask_weight(cpumask));
    if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
        return -ENOENT;
    wait_for_completion(&done.completion);
    return done.ret;
}

static int cpu_stop_queue_two_works(int cpu1, struct cpu_stop_work *work1, int cpu2, struct cpu_stop_work *work2)
{
    struct cpu_stopper *stopper1 = per_cpu_ptr(&cpu_stopper, cpu1);
    struct cpu_stopper *stopper2 = per_cpu_ptr(&cpu_stopper, cpu2);
    int err;

retry:
    preempt_disable();
    raw_spin_lock_irq(&stopper1->lock);
    raw_spin_lock(&stopper2->lock);

    err = -ENOENT;
    if (!stopper1->enabled || !stopper2->enabled)
        goto unlock;

    // Never queued inside a half-queued stop_machine: the two could wait
    // for each other.
    if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
        err = -EDEADLK;
        goto unlock;
    }
    err = 0;
    __cpu_stop_queue_work(stopper1, work1);
    __cpu_stop_queue_work(stopper2, work2);

unlock:
    raw_spin_unlock(&stopper2->lock);
    raw_spin_unlock_irq(&stopper1->lock);

    if (unlikely(err == -EDEADLK)) {
        preempt_enable();
        while (READ_ONCE(stop_cpus_in_progress))
            cpu_relax();
        goto retry;
    }
    if (!err) {
        wake_up_process(stopper1->thread);
        wake_up_process(stopper2->thread);
    }
    preempt_enable();
    return err;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work1 = {}, work2 = {};
    struct multi_stop_data msdata = {};

    msdata.fn = fn;
    msdata.data = arg;
    msdata.num_threads = 2;
    msdata.active_cpus = cpumask_of(cpu1);

    work1.fn = work2.fn = multi_cpu_stop;
    work1.arg = work2.arg = &msdata;
    work1.done = work2.done = &done;
    work1.caller = work2.caller = (unsigned long)__builtin_return_address(0);

    cpu_stop_init_done(&done, 2);
    set_state(&msdata, MULTI_STOP_PREPARE);

    // The lower-numbered CPU first.
    if (cpu1 > cpu2) {
        unsigned int t = cpu1;
        cpu1 = cpu2;
        cpu2 = t;
    }
    if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
        return -ENOENT;

    wait_for_completion(&done.completion);
    return done.ret;
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {};
    msdata.fn = fn;
    msdata.data = data;
    msdata.num_threads = num_online_cpus();
    msdata.active_cpus = cpus;

    if (!stop_machine_initialized) {
        // Early in start-up: only this CPU runs, nothing can be stopped.
        unsigned long flags;
        int ret;

        WARN_ON_ONCE(msdata.num_threads != 1);
        local_irq_save(flags);
        ret = (*fn)(data);
        local_irq_restore(flags);
        return ret;
    }

    set_state(&msdata, MULTI_STOP_PREPARE);
    mutex_lock(&stop_cpus_mutex);
    int ret = __stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    cpus_read_lock();
    int ret = stop_machine_cpuslocked(fn, data, cpus);
    cpus_read_unlock();
    return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {};
    struct cpu_stop_done done;
    int ret;

    msdata.fn = fn;
    msdata.data = data;
    msdata.active_cpus = cpus;

    // Only a CPU on its way up, which cannot sleep yet.
    BUG_ON(cpu_active(raw_smp_processor_id()));
    msdata.num_threads = num_active_cpus() + 1;

    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();

    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, num_active_cpus());
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
    ret = multi_cpu_stop(&msdata);

    while (!completion_done(&done.completion))
        cpu_relax();

    mutex_unlock(&stop_cpus_mutex);
    return ret ?: done.ret;
}

// ---- The stopper threads ----

static int cpu_stop_should_run(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    unsigned long flags;

    raw_spin_lock_irqsave(&stopper->lock, flags);
    int run = !list_empty(&stopper->works);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    struct cpu_stop_work *work;

repeat:
    work = nullptr;
    raw_spin_lock_irq(&stopper->lock);
    if (!list_empty(&stopper->works)) {
        work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
        list_del_init(&work->list);
    }
    raw_spin_unlock_irq(&stopper->lock);

    if (work) {
        cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;
        struct cpu_stop_done *done = work->done;
        int ret;

        stopper->caller = work->caller;
        stopper->fn = fn;
        // Works must not sleep.
        preempt_count_inc();
        ret = fn(arg);
        if (done) {
            if (ret)
                done->ret = ret;
            cpu_stop_signal_done(done);
        }
        preempt_count_dec();
        stopper->fn = nullptr;
        stopper->caller = 0;
        WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
        goto repeat;
    }
}

void stop_machine_park(int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // The thread drains what is queued before it parks.
    stopper->enabled = false;
    kthread_park(stopper->thread);
}

static void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, per_cpu(cpu_stopper, cpu).thread); }

static void cpu_stop_park(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    WARN_ON(!list_empty(&stopper->works));
}

void stop_machine_unpark(int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    stopper->enabled = true;
    // A CPU may come up before the stopper threads exist.
    if (stopper->thread)
        kthread_unpark(stopper->thread);
}

static struct smp_hotplug_thread cpu_stop_threads = {
    .store = &cpu_stopper.thread,
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .park = cpu_stop_park,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

int __init cpu_stop_init(void)
{
    unsigned int cpu;

    for_each_possible_cpu(cpu) {
        struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
        raw_spin_lock_init(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }

    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_unpark(raw_smp_processor_id());
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);
