// Task exit: do_exit releases what the task holds in a fixed order, hands
// over to the exit notification (exit_notify.cpp) and schedules away for
// the last time; group exit, the exit calls, and the exit after an oops.
// Kernel threads leave through kthread_do_exit: nobody waits for them.
#include <norix/iocontext.h>
#include <norix/writeback.h>
#include <norix/ptrace.h>
#include <norix/tty.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/oom.h>
#include <norix/completion.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/mm.h>
#include <norix/mmap_lock.h>
#include <norix/task_work.h>
#include <norix/rculist.h>
#include <norix/percpu.h>
#include <norix/bug.h>
#include <norix/atomic.h>
#include <norix/irqflags.h>
#include <norix/panic.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/syscalls.h>
#include <norix/splice.h>

void exit_notify(struct task_struct *tsk, bool group_dead);
void release_thread_task(struct task_struct *p);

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

// The last of the group to stop running user code marks the group exiting
// with its code, unless a group exit already did.
static void synchronize_group_exit(struct task_struct *tsk, long code)
{
    struct sighand_struct *sighand = tsk->sighand;
    struct signal_struct *signal = tsk->signal;

    spin_lock_irq(&sighand->siglock);
    signal->quick_threads--;
    if ((signal->quick_threads == 0) && !(signal->flags & SIGNAL_GROUP_EXIT)) {
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = code;
        signal->group_stop_count = 0;
    }
    spin_unlock_irq(&sighand->siglock);
}

// No core dump is ever in progress (no core files are written): the task
// only marks that it has passed the point where it would check in.
static void coredump_task_exit(struct task_struct *tsk)
{
    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_POSTCOREDUMP;
    spin_unlock_irq(&tsk->sighand->siglock);
}

static void exit_mm(void)
{
    struct mm_struct *mm = current->mm;

    if (mm)
        exit_mm_release(current, mm);
    else
        complete_vfork_done(current);
    if (!mm)
        return;
    mmap_read_lock(mm);
    mmgrab(mm);
    BUG_ON(mm != current->active_mm);
    task_lock(current);
    local_irq_disable();
    // The address space stays in use, lazily, until the next switch.
    current->mm = nullptr;
    local_irq_enable();
    task_unlock(current);
    mmap_read_unlock(mm);
    mmput(mm);
    if (test_bit(TIF_MEMDIE, &current->thread_info.flags))
        exit_oom_victim();
}

static void setmax_mm_hiwater_rss(unsigned long *maxrss, struct mm_struct *mm)
{
    unsigned long hiwater = get_mm_rss(mm);
    if (hiwater < mm->hiwater_rss)
        hiwater = mm->hiwater_rss;
    if (*maxrss < hiwater)
        *maxrss = hiwater;
}

[[noreturn]] void do_exit(long code)
{
    struct task_struct *tsk = current;

    WARN_ON(irqs_disabled());
    synchronize_group_exit(tsk, code);
    coredump_task_exit(tsk);
    ptrace_event(PTRACE_EVENT_EXIT, code);
    exit_signals(tsk); // sets PF_EXITING

    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead) {
        if (unlikely(tsk->tgid == 1))
            panic("Attempted to kill init! exitcode=0x%08x\n", tsk->signal->group_exit_code ?: (int)code);
        if (tsk->mm)
            setmax_mm_hiwater_rss(&tsk->signal->maxrss, tsk->mm);
    }
    tsk->exit_code = code;

    exit_mm();
    exit_files(tsk);
    exit_splice_pipe(tsk);
    exit_fs(tsk);
    if (tsk->io_context)
        exit_io_context(tsk);
    if (group_dead)
        disassociate_ctty(1);
    exit_task_namespaces(tsk);
    dirty_throttle_task_exit(tsk);
    task_work_run();
    exit_thread(tsk);

    exit_notify(tsk, group_dead);

    exit_task_stack_account(tsk);
    // The final switch is taken with preemption disabled: nothing may
    // preempt the task between its notification and it.
    preempt_disable();
    do_task_dead();
}

[[noreturn]] void do_group_exit(int exit_code)
{
    struct signal_struct *sig = current->signal;

    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (sig->group_exec_task) {
        exit_code = 0;
    } else {
        struct sighand_struct *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            exit_code = sig->group_exit_code; // another thread got here first
        } else if (sig->group_exec_task) {
            exit_code = 0;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

[[noreturn]] void kthread_do_exit(long code)
{
    struct task_struct *tsk = current;

    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    tsk->flags |= PF_EXITING;

    exit_files(tsk);
    exit_fs(tsk);
    if (tsk->io_context)
        exit_io_context(tsk);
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

    // PID 1 before it runs a program is a kernel thread in all but name.
    if ((tsk->flags & PF_KTHREAD) && tsk->tgid != 1)
        kthread_do_exit(signr);
    do_exit(signr);
}
