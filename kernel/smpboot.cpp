// Per-CPU hotplug threads: one kernel thread per CPU and description,
// created parked so that it can exist before its CPU runs, unparked while
// the CPU is online. The thread body loops over the description's
// callbacks: setup on its first run, work while there is some, park and
// unpark around the CPU's absence, cleanup when stopped. Also the idle
// tasks of the CPUs.
#include <norix/smpboot.h>
#include <norix/kthread.h>
#include <norix/sched/task.h>
#include <norix/cpu.h>
#include <norix/cpumask.h>
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/smp.h>
#include <norix/bug.h>
#include <norix/errno.h>

static DEFINE_PER_CPU(struct task_struct *, idle_threads);

struct task_struct *idle_thread_get(unsigned int cpu)
{
    struct task_struct *tsk = per_cpu(idle_threads, cpu);
    if (!tsk)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    return tsk;
}

void idle_thread_set_boot_cpu(void) { __this_cpu_write(idle_threads, current); }

static void idle_init(unsigned int cpu)
{
    if (per_cpu(idle_threads, cpu))
        return;
    struct task_struct *tsk = fork_idle(cpu);
    if (IS_ERR(tsk))
        pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
    else
        per_cpu(idle_threads, cpu) = tsk;
}

void idle_threads_init(void)
{
    unsigned int cpu, boot_cpu = smp_processor_id();
    for_each_possible_cpu(cpu) {
        if (cpu != boot_cpu)
            idle_init(cpu);
    }
}

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE,
    HP_THREAD_PARKED,
};

struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;
    struct smp_hotplug_thread *ht;
};

static int smpboot_thread_fn(void *data)
{
    auto *td = static_cast<struct smpboot_thread_data *>(data);
    struct smp_hotplug_thread *ht = td->ht;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }

        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }

        BUG_ON(td->cpu != smp_processor_id());

        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }

        if (!ht->thread_should_run(td->cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            ht->thread_fn(td->cpu);
        }
    }
}

static struct task_struct **thread_slot(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    return per_cpu_ptr(ht->store, cpu);
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    if (*thread_slot(ht, cpu))
        return 0;

    auto *td = static_cast<struct smpboot_thread_data *>(kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return PTR_ERR(tsk);
    }
    kthread_set_per_cpu(tsk, cpu);
    // Parked at once: the CPU may not be online yet.
    kthread_park(tsk);
    get_task_struct(tsk);
    *thread_slot(ht, cpu) = tsk;
    if (ht->create) {
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

int smpboot_create_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;
    int ret = 0;

    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list) {
        ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            break;
    }
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *thread_slot(ht, cpu);
    if (!ht->selfparking)
        kthread_unpark(tsk);
}

int smpboot_unpark_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;

    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list)
        smpboot_unpark_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
    return 0;
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *thread_slot(ht, cpu);
    if (tsk && !ht->selfparking)
        kthread_park(tsk);
}

int smpboot_park_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;

    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry_reverse(cur, &hotplug_threads, list)
        smpboot_park_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
    return 0;
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
    unsigned int cpu;

    for_each_possible_cpu(cpu) {
        struct task_struct *tsk = *thread_slot(ht, cpu);
        if (tsk) {
            kthread_stop_put(tsk);
            *thread_slot(ht, cpu) = nullptr;
        }
    }
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    unsigned int cpu;
    int ret = 0;

    cpus_read_lock();
    mutex_lock(&smpboot_threads_lock);
    for_each_online_cpu(cpu) {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
    }
    for_each_online_cpu(cpu)
        smpboot_unpark_thread(plug_thread, cpu);
    list_add(&plug_thread->list, &hotplug_threads);
out:
    mutex_unlock(&smpboot_threads_lock);
    cpus_read_unlock();
    return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    cpus_read_lock();
    mutex_lock(&smpboot_threads_lock);
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    mutex_unlock(&smpboot_threads_lock);
    cpus_read_unlock();
}
