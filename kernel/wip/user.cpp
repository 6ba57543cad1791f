// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/mm.h>
#include <norix/rcupdate.h>
#include <norix/preempt.h>
#include <norix/errno.h>

// proc: the end of a task. This one leaves the task a zombie for
// kernel_wait below to reap; there is no reparenting and no SIGCHLD.
__attribute__((weak)) void do_exit(long code)
{
    struct task_struct *tsk = current;

    tsk->flags |= PF_EXITING;
    struct mm_struct *mm = tsk->mm;
    if (mm) {
        // The scheduler's lazy reference keeps it until the last switch.
        mmgrab(mm);
        task_lock(tsk);
        tsk->mm = nullptr;
        task_unlock(tsk);
        mmput(mm);
    }
    exit_files(tsk);
    exit_fs(tsk);
    exit_task_namespaces(tsk);
    exit_thread(tsk);
    tsk->exit_code = (int)code;
    preempt_disable();
    smp_store_release(&tsk->exit_state, EXIT_ZOMBIE);
    wake_up_process(tsk->real_parent);
    do_task_dead();
}

// proc: waits for a child to become a zombie and reaps it.
__attribute__((weak)) pid_t kernel_wait(pid_t pid, int *stat)
{
    struct task_struct *child;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        rcu_read_lock();
        child = find_task_by_vpid(pid);
        rcu_read_unlock();
        if (!child || child->real_parent != current) {
            __set_current_state(TASK_RUNNING);
            return -ECHILD;
        }
        if (smp_load_acquire(&child->exit_state) == EXIT_ZOMBIE)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    *stat = child->exit_code;
    release_task(child);
    return pid;
}

// proc: the exit calls.
__attribute__((weak)) long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }
__attribute__((weak)) long sys_exit_group(int error_code) { do_exit((error_code & 0xff) << 8); }

void force_sig(int sig);

// proc: the end of a signal delivery: a frame that could not be built
// gives SIGSEGV; a built one blocks the handler's mask (and the signal
// itself unless SA_NODEFER).
__attribute__((weak)) void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed) {
        force_sig(SIGSEGV);
        return;
    }
    sigset_t blocked = current->blocked;
    sigorsets(&blocked, &blocked, &ksig->ka.sa.sa_mask);
    if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    clear_bit(TIF_RESTORE_SIGMASK, &current->thread_info.flags);
    set_current_blocked(&blocked);
}

// proc: the generic ptrace requests.
__attribute__((weak)) int ptrace_request(struct task_struct *child, long request, unsigned long addr,
                                         unsigned long data)
{
    return -EIO;
}

// proc: a system-call stop for the tracer; nobody traces yet.
__attribute__((weak)) int ptrace_report_syscall(unsigned long message) { return 0; }

// proc: runs the work queued on the current task; none can be queued yet.
__attribute__((weak)) void task_work_run(void) {}
