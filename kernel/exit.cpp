// The end of a kernel thread: it lets go of the resources it shared,
// completes its vfork_done (what kthread_stop waits for), unhashes itself
// and dies; the scheduler's last switch away from it drops the final
// references. Processes, with their zombies and waiting parents, come with
// the full exit path.
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/completion.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/rculist.h>
#include <norix/percpu.h>
#include <norix/bug.h>
#include <norix/atomic.h>
#include <norix/irqflags.h>
#include <norix/panic.h>
#include <norix/preempt.h>
#include <norix/printk.h>

DECLARE_PER_CPU(unsigned long, process_counts);

static void complete_vfork_done(struct task_struct *tsk)
{
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (likely(vfork)) {
        tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

void release_task(struct task_struct *p)
{
    spin_lock_irq(&tasklist_lock);
    if (likely(p->pid)) {
        nr_threads--;
        detach_pid(p, PIDTYPE_PID);
        if (thread_group_leader(p)) {
            detach_pid(p, PIDTYPE_TGID);
            detach_pid(p, PIDTYPE_PGID);
            detach_pid(p, PIDTYPE_SID);
            list_del_rcu(&p->tasks);
            list_del_init(&p->sibling);
            __this_cpu_dec(process_counts);
        } else {
            list_del_rcu(&p->thread_group);
            list_del_rcu(&p->thread_node);
            p->signal->nr_threads--;
            p->signal->quick_threads--;
            atomic_dec(&p->signal->live);
        }
    }
    struct sighand_struct *sighand = p->sighand;
    p->sighand = nullptr;
    spin_unlock_irq(&tasklist_lock);

    __cleanup_sighand(sighand);
    put_task_struct_rcu_user(p);
}

[[noreturn]] void kthread_do_exit(long code)
{
    struct task_struct *tsk = current;

    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    tsk->flags |= PF_EXITING;

    exit_files(tsk);
    exit_fs(tsk);
    exit_task_namespaces(tsk);
    complete_vfork_done(tsk);

    // Kernel threads are reaped at once: nobody waits for them.
    tsk->exit_state = EXIT_DEAD;
    exit_task_stack_account(tsk);
    release_task(tsk);
    // The final switch is taken with preemption disabled, as from any
    // exit: nothing may preempt the task between its release and it.
    preempt_disable();
    do_task_dead();
}

// ---- Exit after an oops ----

atomic_t oops_count;
unsigned int oops_limit = 10000;

// Only kernel threads and PID 1 (a kernel thread until it runs a program)
// exist yet: the oopsed task ends as a kernel thread does, and PID 1's end
// is the system's.
[[noreturn]] void make_task_dead(int signr)
{
    struct task_struct *tsk = current;

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");

    if (unlikely(irqs_disabled())) {
        pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
        local_irq_enable();
    }
    if (unlikely(preempt_count())) {
        pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
        preempt_count_set(0);
    }

    unsigned int limit = READ_ONCE(oops_limit);
    if (atomic_inc_return(&oops_count) >= (int)limit && limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", limit);

    if (unlikely(tsk->flags & PF_EXITING)) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        tsk->exit_state = EXIT_DEAD;
        // Never freed: the fault may have left it referenced anywhere.
        refcount_inc(&tsk->rcu_users);
        preempt_disable();
        do_task_dead();
    }

    if (tsk->tgid == 1)
        panic("Attempted to kill init! exitcode=0x%08x\n", signr);
    kthread_do_exit(signr);
}
