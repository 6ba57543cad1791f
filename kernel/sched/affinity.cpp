// CPU affinity: changing the CPUs a task may run on and moving it off a CPU
// it may no longer use (directly while it waits, through its CPU's stopper
// while it runs), pinning a task to its CPU for a while, the fallback CPU
// when none of its CPUs can take it, and the affinity system calls.
#include "sched.h"
#include "external.h"
#include "services.h"
#include <norix/sched/attr.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/completion.h>
#include <norix/wait_bit.h>
#include <norix/stop_machine.h>
#include <norix/slab.h>
#include <norix/rcupdate.h>
#include <norix/pid.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/errno.h>
#include <norix/mmzone.h>

#define MDF_PUSH 0x01 // a push was refused while migration was disabled

struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
    struct set_affinity_pending *pending;
};

// Lives on the stack of the first caller that must wait for the task to
// move; later callers and the stopper work hold references.
struct set_affinity_pending {
    refcount_t refs;
    unsigned int stop_pending;
    struct completion done;
    struct cpu_stop_work stop_work;
    struct migration_arg arg;
};

// A user mask is freed after a grace period: lock-free readers may still
// look at it.
union cpumask_rcuhead {
    struct cpumask cpumask;
    struct callback_head rcu;
};

static struct cpumask *alloc_user_cpus_ptr(int node)
{
    return static_cast<struct cpumask *>(kmalloc_node(sizeof(union cpumask_rcuhead), GFP_KERNEL, node));
}

static void free_user_cpus_ptr_rcu(struct cpumask *mask)
{
    if (mask) {
        auto *u = reinterpret_cast<union cpumask_rcuhead *>(mask);
        kvfree_call_rcu(&u->rcu, u);
    }
}

// ---- Setting the mask ----

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
    if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
        p->cpus_ptr = ctx->new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, ctx->new_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(ctx->new_mask);
    // The caller frees what comes back.
    if (ctx->flags & SCA_USER) {
        struct cpumask *old = p->user_cpus_ptr;
        p->user_cpus_ptr = ctx->user_mask;
        ctx->user_mask = old;
    }
}

static void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
    struct rq *rq = task_rq(p);
    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);

    if (queued)
        p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);
    p->sched_class->set_cpus_allowed(p, ctx);
    if (queued)
        p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
}

// From __schedule once next is chosen, prev still on this CPU: a task
// switched out with migration disabled may run only here until it enables
// migration again, so that neither its wake-up nor balancing moves it.
// Wake-ups read the mask only once prev has left the CPU.
void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
    struct affinity_context ac = { .new_mask = cpumask_of(rq->cpu), .user_mask = nullptr,
                                   .flags = SCA_MIGRATE_DISABLE };
    if (p->cpus_ptr == &p->cpus_mask)
        __do_set_cpus_allowed(p, &ac);
}

// For a task that cannot run now (a new kthread being bound, a cpuset
// fallback), with its pi_lock held (and its run-queue lock if it is
// queued): the mask is set, and any user mask dropped.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    struct affinity_context ac = { .new_mask = new_mask, .user_mask = nullptr, .flags = SCA_USER };
    __do_set_cpus_allowed(p, &ac);
    free_user_cpus_ptr_rcu(ac.user_mask);
}

// Moves a queued task that is not running to new_cpu; returns the new run
// queue, locked, with the old one released.
static struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
    deactivate_task(rq, p, DEQUEUE_NOCLOCK);
    set_task_cpu(p, new_cpu);
    raw_spin_rq_unlock(rq);

    rq = cpu_rq(new_cpu);
    raw_spin_rq_lock(rq);
    WARN_ON_ONCE(task_cpu(p) != (unsigned int)new_cpu);
    activate_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
    return rq;
}

// Stopper function: moves the task off this CPU while it cannot be running.
static int migration_cpu_stop(void *data)
{
    struct migration_arg *arg = static_cast<struct migration_arg *>(data);
    struct set_affinity_pending *pending = arg->pending;
    struct task_struct *p = arg->task;
    struct rq *rq = this_rq();
    bool complete = false;
    struct rq_flags rf;

    // The stopper runs with interrupts on: the locks below are taken with
    // them off, or the tick could spin on the run-queue lock held beneath it.
    local_irq_save(rf.flags);
    // Wake-ups queued for this CPU are enqueued before the task's CPU is
    // judged.
    flush_smp_call_function_queue();

    raw_spin_lock(&p->pi_lock);
    raw_spin_rq_lock(rq);
    WARN_ON_ONCE(pending && pending != p->migration_pending);

    if (task_rq(p) == rq) {
        if (p->migration_disabled)
            goto out;
        if (pending) {
            p->migration_pending = nullptr;
            complete = true;
            if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
                goto out;
        }
        if (task_on_rq_queued(p)) {
            update_rq_clock(rq);
            if (is_cpu_allowed(p, arg->dest_cpu))
                rq = move_queued_task(rq, &rf, p, arg->dest_cpu);
        } else {
            p->wake_cpu = arg->dest_cpu;
        }
    } else if (pending) {
        // The task moved before the stopper ran: done if it is allowed
        // where it is, else chase it.
        if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
            p->migration_pending = nullptr;
            complete = true;
            goto out;
        }
        WARN_ON_ONCE(!pending->stop_pending);
        raw_spin_rq_unlock(rq);
        raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
        stop_one_cpu_nowait(task_cpu(p), migration_cpu_stop, &pending->arg, &pending->stop_work);
        return 0;
    }
out:
    if (pending)
        pending->stop_pending = 0;
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
    if (complete)
        complete_all(&pending->done);
    return 0;
}

// Stopper function: the push of a task that left a migrate-disabled section
// after a push was refused.
static int push_cpu_stop(void *arg)
{
    struct task_struct *p = static_cast<struct task_struct *>(arg);
    struct rq *rq = this_rq(), *lowest_rq = nullptr;

    raw_spin_lock_irq(&p->pi_lock);
    raw_spin_rq_lock(rq);
    if (task_rq(p) != rq)
        goto out_unlock;
    if (p->migration_disabled) {
        p->migration_flags |= MDF_PUSH;
        goto out_unlock;
    }
    p->migration_flags &= ~MDF_PUSH;
    if (p->sched_class->find_lock_rq)
        lowest_rq = p->sched_class->find_lock_rq(p, rq);
    if (!lowest_rq)
        goto out_unlock;
    if (task_rq(p) == rq) {
        deactivate_task(rq, p, 0);
        set_task_cpu(p, lowest_rq->cpu);
        activate_task(lowest_rq, p, 0);
        resched_curr(lowest_rq);
    }
    raw_spin_rq_unlock(lowest_rq);
out_unlock:
    rq->push_busy = 0;
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return 0;
}

// Sleeps until nobody holds a reference (the last one wakes the variable).
static void wait_for_refs_gone(refcount_t *refs)
{
    struct wait_bit_queue_entry wbq_entry;
    wait_queue_head_t *wq_head = __var_waitqueue(refs);

    init_wait_var_entry(&wbq_entry, refs, 0);
    for (;;) {
        prepare_to_wait_event(wq_head, &wbq_entry.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!refcount_read(refs))
            break;
        schedule();
    }
    finish_wait(wq_head, &wbq_entry.wq_entry);
}

// Makes the task leave a CPU it may no longer use and waits until it has;
// releases the locks taken by task_rq_lock.
static int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu,
                            unsigned int flags)
{
    struct set_affinity_pending my_pending = {}, *pending = nullptr;
    bool stop_pending, complete = false, installed = false;

    if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
        struct task_struct *push_task = nullptr;

        if ((flags & SCA_MIGRATE_ENABLE) && (p->migration_flags & MDF_PUSH) && !rq->push_busy) {
            rq->push_busy = 1;
            push_task = get_task_struct(p);
        }
        pending = p->migration_pending;
        if (pending && !pending->stop_pending) {
            p->migration_pending = nullptr;
            complete = true;
        }
        preempt_disable();
        task_rq_unlock(rq, p, rf);
        if (push_task)
            stop_one_cpu_nowait(rq->cpu, push_cpu_stop, p, &rq->push_work);
        preempt_enable();
        if (complete)
            complete_all(&pending->done);
        return 0;
    }

    if (!(flags & SCA_MIGRATE_ENABLE)) {
        if (!p->migration_pending) {
            refcount_set(&my_pending.refs, 1);
            init_completion(&my_pending.done);
            my_pending.arg = { .task = p, .dest_cpu = dest_cpu, .pending = &my_pending };
            p->migration_pending = &my_pending;
            installed = true;
        } else {
            pending = p->migration_pending;
            refcount_inc(&pending->refs);
            pending->arg.dest_cpu = dest_cpu;
        }
    }
    pending = p->migration_pending;
    if (WARN_ON_ONCE(!pending)) {
        task_rq_unlock(rq, p, rf);
        return -EINVAL;
    }

    if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
        // A running task is moved by its CPU's stopper, which preempts it.
        stop_pending = pending->stop_pending;
        if (!stop_pending)
            pending->stop_pending = 1;
        if (flags & SCA_MIGRATE_ENABLE)
            p->migration_flags &= ~MDF_PUSH;
        preempt_disable();
        task_rq_unlock(rq, p, rf);
        if (!stop_pending)
            stop_one_cpu_nowait(rq->cpu, migration_cpu_stop, &pending->arg, &pending->stop_work);
        preempt_enable();
        // The caller is the task itself and cannot wait for its own move.
        if (flags & SCA_MIGRATE_ENABLE)
            return 0;
    } else {
        if (!p->migration_disabled) {
            if (task_on_rq_queued(p))
                rq = move_queued_task(rq, rf, p, dest_cpu);
            if (!pending->stop_pending) {
                p->migration_pending = nullptr;
                complete = true;
            }
        }
        task_rq_unlock(rq, p, rf);
        if (complete)
            complete_all(&pending->done);
    }

    wait_for_completion(&pending->done);
    if (refcount_dec_and_test(&pending->refs))
        wake_up_var(&pending->refs);

    // Every other waiter must have seen the completion before this frame's
    // record goes away.
    if (installed) {
        wait_for_refs_gone(&my_pending.refs);
        WARN_ON_ONCE(my_pending.stop_pending);
    }
    return 0;
}

// The common path of every affinity change, with the task's locks held
// (released on return).
static int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
                                         struct rq_flags *rf)
{
    const struct cpumask *cpu_allowed_mask = cpu_possible_mask;
    const struct cpumask *cpu_valid_mask = cpu_active_mask;
    bool kthread = p->flags & PF_KTHREAD;
    unsigned int dest_cpu;
    int ret = 0;

    update_rq_clock(rq);
    if (kthread || p->migration_disabled)
        cpu_valid_mask = cpu_online_mask;

    if (!kthread && !cpumask_subset(ctx->new_mask, cpu_allowed_mask)) {
        ret = -EINVAL;
        goto out;
    }
    if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
        ret = -EINVAL;
        goto out;
    }
    if (!(ctx->flags & SCA_MIGRATE_ENABLE)) {
        if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
            if (ctx->flags & SCA_USER) {
                struct cpumask *old = p->user_cpus_ptr;
                p->user_cpus_ptr = ctx->user_mask;
                ctx->user_mask = old;
            }
            goto out;
        }
        if (WARN_ON_ONCE(p == current && p->migration_disabled &&
                         !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
            ret = -EBUSY;
            goto out;
        }
    }

    dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
    if (dest_cpu >= nr_cpu_ids) {
        ret = -EINVAL;
        goto out;
    }
    __do_set_cpus_allowed(p, ctx);
    return affine_move_task(rq, p, rf, (int)dest_cpu, ctx->flags);

out:
    task_rq_unlock(rq, p, rf);
    return ret;
}

static int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
    struct rq_flags rf;
    struct rq *rq = task_rq_lock(p, &rf);

    // A restriction from the kernel stays within what user space asked
    // for, where the two overlap.
    if (p->user_cpus_ptr && !(ctx->flags & (SCA_USER | SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) &&
        cpumask_and(&rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
        ctx->new_mask = &rq->scratch_mask;
    return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    struct affinity_context ac = { .new_mask = new_mask, .user_mask = nullptr, .flags = 0 };
    return __set_cpus_allowed_ptr(p, &ac);
}

// ---- Pinning to the current CPU ----

// The _preempt_off forms are for callers that have preemption off around
// the call anyway (the local high-memory mappings): the outermost level's
// update of the run queue needs no section of its own then.
void migrate_disable_preempt_off(void)
{
    struct task_struct *p = current;

    if (p->migration_disabled) {
        p->migration_disabled++;
        return;
    }
    this_rq()->nr_pinned++;
    p->migration_disabled = 1;
}

void migrate_disable(void)
{
    struct task_struct *p = current;

    if (p->migration_disabled) {
        p->migration_disabled++;
        return;
    }
    preempt_disable();
    migrate_disable_preempt_off();
    preempt_enable();
}

void migrate_enable_preempt_off(void)
{
    struct task_struct *p = current;

    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    if (WARN_ON_ONCE(!p->migration_disabled))
        return;

    // cpus_ptr is restored before the depth clears, so that no one sees an
    // enabled task that is still narrowed.
    if (p->cpus_ptr != &p->cpus_mask) {
        struct affinity_context ac = { .new_mask = &p->cpus_mask, .user_mask = nullptr,
                                       .flags = SCA_MIGRATE_ENABLE };
        __set_cpus_allowed_ptr(p, &ac);
    }
    barrier();
    p->migration_disabled = 0;
    this_rq()->nr_pinned--;
}

void migrate_enable(void)
{
    struct task_struct *p = current;

    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    preempt_disable();
    migrate_enable_preempt_off();
    preempt_enable();
}

// ---- The fallback CPU ----

int select_fallback_rq(int cpu, struct task_struct *p)
{
    enum { cpuset, possible, fail } state = cpuset;
    int dest_cpu;

    for_each_online_cpu(dest_cpu) {
        if (is_cpu_allowed(p, dest_cpu))
            return dest_cpu;
    }

    for (;;) {
        for_each_cpu(dest_cpu, p->cpus_ptr) {
            if (is_cpu_allowed(p, dest_cpu))
                goto out;
        }
        switch (state) {
        case cpuset:
            if (cpuset_cpus_allowed_fallback(p)) {
                state = possible;
                break;
            }
            fallthrough;
        case possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            state = fail;
            break;
        case fail:
            BUG();
            break;
        }
    }
out:
    if (state != cpuset && p->mm && printk_ratelimit())
        printk_deferred("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm, cpu);
    return dest_cpu;
}

// ---- Emptying a CPU that goes offline ----

static DEFINE_PER_CPU(struct cpu_stop_work, push_work);

// Stopper function: moves the task the push found running to a CPU it may
// use.
static int __balance_push_cpu_stop(void *arg)
{
    struct task_struct *p = static_cast<struct task_struct *>(arg);
    struct rq *rq = this_rq();
    struct rq_flags rf;

    raw_spin_lock_irq(&p->pi_lock);
    raw_spin_rq_lock(rq);
    update_rq_clock(rq);
    if (task_rq(p) == rq && task_on_rq_queued(p)) {
        int cpu = select_fallback_rq(rq->cpu, p);
        if (is_cpu_allowed(p, cpu))
            rq = move_queued_task(rq, &rf, p, cpu);
    }
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return 0;
}

// The balance callback of a CPU that is not active, run at every schedule
// there: once the CPU is dying, every task that may run elsewhere is sent
// away through the stopper, which runs next.
void balance_push(struct rq *rq)
{
    struct task_struct *push_task = rq->curr;

    // It stays until the CPU is back online or gone.
    rq->balance_callback = &balance_push_callback;
    if (!cpu_dying(rq->cpu) || rq != this_rq())
        return;
    // Per-CPU threads and pinned tasks stay to the end. Once the queue
    // holds nothing else (the idle task runs), the hotplug thread waiting
    // in sched_cpu_wait_empty may go on; it is pinned here, so the test of
    // its wait needs no lock.
    if (push_task == rq->idle || kthread_is_per_cpu(push_task) || push_task->migration_disabled) {
        if (!rq->nr_running && !rq->nr_pinned && READ_ONCE(rq->hotplug_wait.task)) {
            raw_spin_rq_unlock(rq);
            rcuwait_wake_up(&rq->hotplug_wait);
            raw_spin_rq_lock(rq);
        }
        return;
    }

    get_task_struct(push_task);
    // Interrupts and preemption stay off while the lock is dropped.
    raw_spin_rq_unlock(rq);
    stop_one_cpu_nowait(rq->cpu, __balance_push_cpu_stop, push_task, this_cpu_ptr(&push_work));
    raw_spin_rq_lock(rq);
}

// ---- Exec and cpusets ----

void sched_exec(void)
{
    struct task_struct *p = current;
    unsigned long flags;
    int dest_cpu;

    raw_spin_lock_irqsave(&p->pi_lock, flags);
    dest_cpu = p->sched_class->select_task_rq(p, task_cpu(p), WF_EXEC);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    if (dest_cpu == (int)smp_processor_id() || !cpu_active(dest_cpu))
        return;

    struct migration_arg arg = { .task = p, .dest_cpu = dest_cpu, .pending = nullptr };
    stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

// A deadline task's mask must cover its root domain; the deadline class
// has no tasks yet, so only the policy is tested.
static int dl_task_check_affinity(struct task_struct *p, const struct cpumask *mask)
{
    if (p->policy != SCHED_DEADLINE || sysctl_sched_rt_runtime < 0)
        return 0;
    return cpumask_subset(cpu_active_mask, mask) ? 0 : -EBUSY;
}

int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
    if (cpumask_empty(cur))
        return 1;
    return dl_cpuset_cpumask_can_shrink(cur, trial);
}

int task_can_attach(struct task_struct *p) { return (p->flags & PF_NO_SETAFFINITY) ? -EINVAL : 0; }

int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
    dst->user_cpus_ptr = nullptr;
    if (!READ_ONCE(src->user_cpus_ptr))
        return 0;
    struct cpumask *user_mask = alloc_user_cpus_ptr(node);
    if (!user_mask)
        return -ENOMEM;

    unsigned long flags;
    raw_spin_lock_irqsave(&src->pi_lock, flags);
    if (src->user_cpus_ptr) {
        dst->user_cpus_ptr = user_mask;
        cpumask_copy(user_mask, src->user_cpus_ptr);
        user_mask = nullptr;
    }
    raw_spin_unlock_irqrestore(&src->pi_lock, flags);
    kfree(user_mask);
    return 0;
}

void release_user_cpus_ptr(struct task_struct *p)
{
    kfree(p->user_cpus_ptr);
    p->user_cpus_ptr = nullptr;
}

// ---- The system calls ----

static int __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx)
{
    struct cpumask cpus_allowed, new_mask;

    cpuset_cpus_allowed(p, &cpus_allowed);
    cpumask_and(&new_mask, ctx->new_mask, &cpus_allowed);
    ctx->new_mask = &new_mask;
    ctx->flags |= SCA_CHECK;

    int retval = dl_task_check_affinity(p, &new_mask);
    if (retval)
        return retval;
    retval = __set_cpus_allowed_ptr(p, ctx);
    if (retval)
        return retval;

    // A cpuset changed meanwhile: its CPUs win.
    cpuset_cpus_allowed(p, &cpus_allowed);
    if (!cpumask_subset(&new_mask, &cpus_allowed)) {
        cpumask_copy(&new_mask, &cpus_allowed);
        if ((ctx->flags & SCA_USER) && ctx->user_mask && !cpumask_and(&new_mask, &new_mask, ctx->user_mask)) {
            WARN_ON_ONCE(1);
            cpumask_copy(&new_mask, &cpus_allowed);
        }
        __set_cpus_allowed_ptr(p, ctx);
        return -EINVAL;
    }
    return 0;
}

long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
    struct task_struct *p;
    long retval;

    rcu_read_lock();
    p = pid ? find_task_by_vpid(pid) : current;
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    get_task_struct(p);
    rcu_read_unlock();

    if (p->flags & PF_NO_SETAFFINITY) {
        retval = -EINVAL;
        goto out_put_task;
    }
    if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) {
        retval = -EPERM;
        goto out_put_task;
    }
    retval = cap_task_setscheduler(p);
    if (retval)
        goto out_put_task;

    {
        struct cpumask *user_mask = alloc_user_cpus_ptr(NUMA_NO_NODE);
        if (!user_mask) {
            retval = -ENOMEM;
            goto out_put_task;
        }
        cpumask_copy(user_mask, in_mask);
        struct affinity_context ac = { .new_mask = in_mask, .user_mask = user_mask, .flags = SCA_USER };
        retval = __sched_setaffinity(p, &ac);
        // The task's previous user mask, or ours if it was not installed.
        kfree(ac.user_mask);
    }
out_put_task:
    put_task_struct(p);
    return retval;
}

long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
    struct cpumask new_mask;

    // A shorter user mask leaves the rest clear; a longer one is cut.
    if (len < cpumask_size())
        cpumask_clear(&new_mask);
    else
        len = cpumask_size();
    if (copy_from_user(&new_mask, user_mask_ptr, len))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
    rcu_read_lock();
    struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    rcu_read_unlock();
    return 0;
}

// Returns the number of bytes copied, not 0.
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
    struct cpumask mask;

    if ((len * BITS_PER_BYTE) < nr_cpu_ids)
        return -EINVAL;
    if (len & (sizeof(unsigned long) - 1))
        return -EINVAL;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int retlen = min_t(unsigned int, len, cpumask_size());
    if (copy_to_user(user_mask_ptr, &mask, retlen))
        return -EFAULT;
    return retlen;
}
