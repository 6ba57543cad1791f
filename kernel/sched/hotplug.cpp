// The scheduler's side of CPU hotplug: a CPU joins the active set and its
// root domain's online set on the way up, and on the way down leaves them
// and has its domains rebuilt without it; a dying CPU must hold no task but
// its hotplug thread.
#include "balance.h"
#include "loadavg.h"
#include "external.h"
#include <norix/cpu.h>
#include <norix/kthread.h>
#include <norix/mm_types.h>
#include <norix/printk.h>
#include <norix/sched/hotplug.h>
#include <norix/sched/isolation.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>

// Set by the hotplug state machine around suspend and resume.
extern bool cpuhp_tasks_frozen;

static bool sched_smp_initialized;
static int num_cpus_frozen;

// What the cpuset controller and the deadline class answer for.
void cpuset_update_active_cpus(void);
void cpuset_force_rebuild(void);
int dl_bw_check_overflow(int cpu);
void init_sched_rt_class(void);
void init_sched_dl_class(void);

static void rq_online_locked(struct rq *rq, bool online)
{
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(rq->cpu, &rq->rd->span));
        if (online)
            set_rq_online(rq);
        else
            set_rq_offline(rq);
    }
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

int sched_cpu_starting(unsigned int cpu)
{
    cpu_rq(cpu)->calc_load_update = calc_load_update;
    update_max_interval();
    return 0;
}

// Across suspend the tasks are frozen: one default partition stands in
// until the last CPU is back, when the cpuset view is rebuilt.
static void cpuset_cpu_active(void)
{
    if (cpuhp_tasks_frozen) {
        partition_sched_domains(1, nullptr, nullptr);
        if (--num_cpus_frozen)
            return;
        cpuset_force_rebuild();
    }
    cpuset_update_active_cpus();
}

int sched_cpu_activate(unsigned int cpu)
{
    balance_push_set((int)cpu, false);
    set_cpu_active(cpu, true);
    if (sched_smp_initialized)
        cpuset_cpu_active();
    rq_online_locked(cpu_rq(cpu), true);
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);

    nohz_balance_exit_idle(rq);
    set_cpu_active(cpu, false);
    balance_push_set((int)cpu, true);
    // Every wake-up that still saw the CPU active has finished.
    synchronize_rcu();
    rq_online_locked(rq, false);

    if (sched_smp_initialized) {
        if (!cpuhp_tasks_frozen) {
            int ret = dl_bw_check_overflow((int)cpu);
            if (ret) {
                rq_online_locked(rq, true);
                balance_push_set((int)cpu, false);
                set_cpu_active(cpu, true);
                return ret;
            }
            cpuset_update_active_cpus();
        } else {
            num_cpus_frozen++;
            partition_sched_domains(1, nullptr, nullptr);
        }
    }
    return 0;
}

// On the outgoing CPU, in its hotplug thread, after the CPU was marked
// dying: every schedule here runs balance_push, which sends each task that
// may run elsewhere away through the stopper and wakes this thread once
// only the idle task is left. Per-CPU threads stay (their own hotplug
// steps park them); a task with migration disabled keeps the CPU until it
// enables migration again.
int sched_cpu_wait_empty(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);

    rcu_assign_pointer(rq->hotplug_wait.task, current);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(rq->nr_running) == 1 && !READ_ONCE(rq->nr_pinned))
            break;
        schedule();
    }
    finish_rcuwait(&rq->hotplug_wait);
    return 0;
}

// The dead CPU's idle task, from the architecture's CPU-death path: it
// leaves the address space it borrowed from the last user task for the
// kernel's own; the surviving CPU's hotplug code drops the reference.
void idle_task_exit(void)
{
    struct mm_struct *mm = current->active_mm;
    unsigned int cpu = smp_processor_id();

    BUG_ON(cpu_online(cpu));
    BUG_ON(current != this_rq()->idle);
    if (mm && mm != &init_mm) {
        cpumask_set_cpu(cpu, mm_cpumask(&init_mm));
        switch_mm_irqs_off(mm, &init_mm, current);
    }
}

static void dump_rq_tasks(struct rq *rq, const char *loglvl)
{
    int cpu = rq->cpu;
    struct task_struct *g;

    printk("%sCPU%d enqueued tasks (%u total):\n", loglvl, cpu, rq->nr_running);
    for_each_process(g) {
        struct task_struct *p;
        for_each_thread(g, p) {
            if ((int)task_cpu(p) == cpu && task_on_rq_queued(p))
                printk("%s\tpid: %d, name: %s\n", loglvl, p->pid, p->comm);
        }
    }
}

int sched_cpu_dying(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    raw_spin_rq_lock_irqsave(rq, flags);
    if (rq->nr_running != 1 || rq->nr_pinned) {
        WARN(true, "Dying CPU not properly vacated!");
        dump_rq_tasks(rq, KERN_WARNING);
    }
    raw_spin_rq_unlock_irqrestore(rq, flags);

    long delta = calc_load_fold_active(rq, 1);
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
    update_max_interval();
    return 0;
}

void __init sched_init_smp(void)
{
    mutex_lock(&sched_domains_mutex);
    sched_init_domains(cpu_active_mask);
    mutex_unlock(&sched_domains_mutex);

    // PID 1 runs on the housekeeping CPUs only.
    if (set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_TYPE_DOMAIN)) < 0)
        BUG();
    current->flags &= ~PF_NO_SETAFFINITY;
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
    sched_smp_initialized = true;
}
