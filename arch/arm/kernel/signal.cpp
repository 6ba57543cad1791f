// The return-to-user work loop and system-call restart around signal
// delivery.
#include <norix/syscalls.h>
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/irqflags.h>
#include <norix/errno.h>
#include <asm/ptrace.h>
#include <asm/signal_restart.h>

// A handler frame for the chosen signal (signal frames and delivery).
void handle_signal(struct ksignal *ksig, struct pt_regs *regs);

int syscall_restart_prepare(struct pt_regs *regs, struct syscall_restart *sr)
{
    sr->continue_addr = regs->ARM_pc;
    sr->restart_addr = sr->continue_addr - (thumb_mode(regs) ? 2 : 4);
    sr->retval = (long)regs->ARM_r0;
    sr->restart = 0;
    switch (sr->retval) {
    case -ERESTART_RESTARTBLOCK:
        sr->restart = -1;
        break;
    case -ERESTARTNOHAND:
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
        sr->restart = 1;
        break;
    default:
        return 0;
    }
    // Rewound before anything else, so that a tracer sees the restart.
    regs->ARM_r0 = regs->ARM_ORIG_r0;
    regs->ARM_pc = sr->restart_addr;
    return sr->restart;
}

// A handler runs: the call returns -EINTR unless it may be restarted
// after the handler (and a tracer has not moved the PC meanwhile).
void syscall_restart_for_handler(struct pt_regs *regs, const struct syscall_restart *sr, unsigned long sa_flags)
{
    if (!sr->restart || regs->ARM_pc != sr->restart_addr)
        return;
    if (sr->retval == -ERESTARTNOHAND || sr->retval == -ERESTART_RESTARTBLOCK ||
        (sr->retval == -ERESTARTSYS && !(sa_flags & SA_RESTART))) {
        regs->ARM_r0 = -EINTR;
        regs->ARM_pc = sr->continue_addr;
    }
}

// No handler: the call is restarted inside the kernel and then returns
// past the SVC; the restart code says how.
int syscall_restart_without_handler(struct pt_regs *regs, const struct syscall_restart *sr)
{
    if (sr->restart && regs->ARM_pc == sr->restart_addr) {
        regs->ARM_pc = sr->continue_addr;
        return sr->restart;
    }
    return 0;
}

static int do_signal(struct pt_regs *regs, int syscall)
{
    struct syscall_restart sr = {};
    struct ksignal ksig;

    if (syscall)
        syscall_restart_prepare(regs, &sr);
    if (get_signal(&ksig)) {
        syscall_restart_for_handler(regs, &sr, ksig.ka.sa.sa_flags);
        handle_signal(&ksig, regs);
        return 0;
    }
    restore_saved_sigmask();
    return syscall_restart_without_handler(regs, &sr);
}

// Resume-time work: task work, memory-cgroup and block throttling and
// restartable sequences do not exist in this kernel yet.
static void resume_user_mode_work(struct pt_regs *regs)
{
    clear_bit(TIF_NOTIFY_RESUME, &current->thread_info.flags);
    smp_mb();
}

extern "C" int do_work_pending(struct pt_regs *regs, unsigned int thread_flags, int syscall)
{
    do {
        if (likely(thread_flags & _TIF_NEED_RESCHED)) {
            schedule();
        } else {
            if (unlikely(!user_mode(regs)))
                return 0;
            local_irq_enable();
            if (thread_flags & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL)) {
                int restart = do_signal(regs, syscall);
                if (unlikely(restart))
                    return restart; // restarted in the kernel, IRQs on
                syscall = 0;
            } else if (thread_flags & _TIF_UPROBE) {
                // No uprobes exist: nothing to notify.
                clear_bit(TIF_UPROBE, &current->thread_info.flags);
            } else {
                resume_user_mode_work(regs);
            }
        }
        local_irq_disable();
        thread_flags = READ_ONCE(current->thread_info.flags);
    } while (thread_flags & _TIF_WORK_LOOP_MASK);
    return 0;
}

// No tracer, seccomp filter or trace event can be attached in this kernel
// yet: the number to run is the one recorded at entry.
extern "C" int syscall_trace_enter(struct pt_regs *regs) { return current->thread_info.abi_syscall; }
extern "C" void syscall_trace_exit(struct pt_regs *regs) {}
