// Wake-ups: making a sleeping task runnable again, the first wake-up of a
// new task and its scheduler set-up at fork, waiting for a task to leave its
// CPU, and nudging CPUs.
#include "sched.h"
#include "external.h"
#include "fair.h"
#include <norix/errno.h>
#include <norix/jiffies.h>
#include <norix/rcupdate.h>

// ---- CPU choice ----

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
    if (!cpumask_test_cpu(cpu, p->cpus_ptr))
        return false;
    if (p->migration_disabled)
        return cpu_online(cpu);
    if (!(p->flags & PF_KTHREAD))
        return cpu_active(cpu);
    if (kthread_is_per_cpu(p))
        return cpu_online(cpu);
    return !cpu_dying(cpu) && cpu_online(cpu);
}

static int select_task_rq(struct task_struct *p, int cpu, int wake_flags)
{
    if (p->nr_cpus_allowed > 1 && !p->migration_disabled)
        cpu = p->sched_class->select_task_rq(p, cpu, wake_flags);
    else
        cpu = cpumask_any(p->cpus_ptr);
    if (unlikely(!is_cpu_allowed(p, cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

// Sets the CPU of a task that is not queued anywhere, or is being moved
// with its old run queue locked.
static void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
    smp_wmb();
    WRITE_ONCE(p->thread_info.cpu, cpu);
    p->wake_cpu = cpu;
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, new_cpu);
        p->se.nr_migrations++;
        p->sched_migrated = 1;
    }
    __set_task_cpu(p, new_cpu);
}

// ---- Activation ----

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
    int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;

    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    if (wake_flags & WF_MIGRATED)
        en_flags |= ENQUEUE_MIGRATED;
    else if (p->in_iowait)
        atomic_dec(&task_rq(p)->nr_iowait);

    activate_task(rq, p, en_flags);
    check_preempt_curr(rq, p, wake_flags);
    WRITE_ONCE(p->__state, TASK_RUNNING);

    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);

    if (rq->idle_stamp) {
        s64 delta = (s64)(rq_clock(rq) - rq->idle_stamp);
        u64 max = 2 * rq->max_idle_balance_cost;
        s64 avg = (s64)rq->avg_idle;
        avg += (delta - avg) / 8;
        rq->avg_idle = (u64)avg > max ? max : (u64)avg;
        rq->wake_stamp = jiffies;
        rq->wake_avg_idle = rq->avg_idle / 2;
        rq->idle_stamp = 0;
    }
}

// A queued task whose state was set to sleep but which has not switched
// out yet only needs its state back to running.
static int ttwu_runnable(struct task_struct *p, int wake_flags)
{
    struct rq_flags rf;
    int ret = 0;

    struct rq *rq = __task_rq_lock(p, &rf);
    if (task_on_rq_queued(p)) {
        if (!task_on_cpu(rq, p)) {
            update_rq_clock(rq);
            check_preempt_curr(rq, p, wake_flags);
        }
        WRITE_ONCE(p->__state, TASK_RUNNING);
        ret = 1;
    }
    __task_rq_unlock(rq, &rf);
    return ret;
}

// The remote wake list is used only between CPUs that do not share a
// cache, or for an idle target; on this machine both CPUs share one, so it
// is taken only for an idle remote CPU. Queuing to another CPU comes with
// the cross-CPU call queue.
static bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags) { return false; }

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
    struct rq *rq = cpu_rq(cpu);
    struct rq_flags rf;

    if (ttwu_queue_wakelist(p, cpu, wake_flags))
        return;
    raw_spin_rq_lock(rq);
    update_rq_clock(rq);
    ttwu_do_activate(rq, p, wake_flags, &rf);
    raw_spin_rq_unlock(rq);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int cpu, success = 0;

    WARN_ON_ONCE((state & TASK_RTLOCK_WAIT) && (state & ~TASK_RTLOCK_WAIT));
    preempt_disable();
    if (p == current) {
        // Running and queued here: no lock is needed.
        if (READ_ONCE(p->__state) & state) {
            WRITE_ONCE(p->__state, TASK_RUNNING);
            success = 1;
        }
        goto out;
    }

    // The lock acquisition is a full barrier: the waker's condition store
    // is ordered before the state read.
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    smp_mb();
    if (!(READ_ONCE(p->__state) & state))
        goto unlock;
    success = 1;

    smp_rmb();
    if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
        goto unlock;

    // Dequeued: from here only this waker, holding pi_lock, may move it.
    smp_rmb();
    WRITE_ONCE(p->__state, TASK_WAKING);

    if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
        goto unlock;
    // Its old CPU is still switching away from it.
    while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
        cpu_relax();

    cpu = select_task_rq(p, p->wake_cpu, wake_flags | WF_TTWU);
    if ((unsigned int)cpu != task_cpu(p)) {
        if (p->in_iowait)
            atomic_dec(&task_rq(p)->nr_iowait);
        wake_flags |= WF_MIGRATED;
        set_task_cpu(p, cpu);
    }
    ttwu_queue(p, cpu, wake_flags);
unlock:
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
out:
    preempt_enable();
    return success;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

// ---- New tasks ----

void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    p->se.vlag = 0;
    p->se.slice = sysctl_sched_base_slice;
    INIT_LIST_HEAD(&p->se.group_node);
    p->se.cfs_rq = nullptr;
    init_entity_runnable_average(&p->se);
    p->dl = {};
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = sched_rr_timeslice;
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    p->wake_entry.next = nullptr;
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    __sched_fork(clone_flags, p);
    // Nothing may wake or queue the task until wake_up_new_task.
    p->__state = TASK_NEW;
    // Boosting is not inherited.
    p->prio = current->normal_prio;

    if (unlikely(p->sched_reset_on_fork)) {
        if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p, false);
        p->sched_reset_on_fork = 0;
    }

    if (dl_prio(p->prio))
        return -EAGAIN;
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    p->sched_info = {};
    p->on_cpu = 0;
    p->thread_info.preempt_count = 2;
    return 0;
}

// Attaches the new task to its task group (only the root group exists, the
// null group) and to the forking CPU, and lets its class set it up.
void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    p->sched_task_group = nullptr;
    __set_task_cpu(p, smp_processor_id());
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void sched_post_fork(struct task_struct *p) {}

void wake_up_new_task(struct task_struct *p)
{
    struct rq_flags rf;

    raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
    WRITE_ONCE(p->__state, TASK_RUNNING);
    p->recent_used_cpu = task_cpu(p);
    __set_task_cpu(p, select_task_rq(p, task_cpu(p), WF_FORK));
    post_init_entity_util_avg(p);
    struct rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    // The fair class keeps the half slice it placed the task with at fork.
    activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    task_rq_unlock(rq, p, &rf);
}

// ---- Waiting for and pinning tasks ----

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
    for (;;) {
        while (task_on_cpu(task_rq(p), p)) {
            if (!(READ_ONCE(p->__state) & match_state))
                return 0;
            cpu_relax();
        }

        struct rq_flags rf;
        struct rq *rq = task_rq_lock(p, &rf);
        int running = task_on_cpu(rq, p);
        int queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (READ_ONCE(p->__state) & match_state)
            ncsw = p->nvcsw | LONG_MIN; // never 0
        task_rq_unlock(rq, p, &rf);

        if (!ncsw)
            return 0;
        if (running) {
            cpu_relax();
            continue;
        }
        if (queued) {
            // Preempted while going to sleep: give it time to run and
            // dequeue itself.
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(msecs_to_jiffies(10));
            continue;
        }
        return ncsw;
    }
}

int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg)
{
    struct rq *rq = nullptr;
    struct rq_flags rf;

    raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
    unsigned int state = READ_ONCE(p->__state);
    smp_rmb();
    if (state == TASK_RUNNING || state == TASK_WAKING || task_on_rq_queued(p))
        rq = __task_rq_lock(p, &rf);
    else
        while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
            cpu_relax();

    int ret = func(p, arg);
    if (rq)
        __task_rq_unlock(rq, &rf);
    raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
    return ret;
}

void kick_process(struct task_struct *p)
{
    preempt_disable();
    int cpu = task_cpu(p);
    if (cpu != (int)smp_processor_id() && task_curr(p))
        arch_smp_send_reschedule(cpu);
    preempt_enable();
}

void wake_up_if_idle(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    rcu_read_lock();
    if (is_idle_task(READ_ONCE(rq->curr))) {
        raw_spin_rq_lock_irqsave(rq, flags);
        if (is_idle_task(rq->curr))
            resched_curr(rq);
        raw_spin_rq_unlock_irqrestore(rq, flags);
    }
    rcu_read_unlock();
}
