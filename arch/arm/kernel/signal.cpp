// The return-to-user work loop and system-call restart around signal
// delivery.
#include <norix/syscalls.h>
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/irqflags.h>
#include <norix/errno.h>
#include <asm/ptrace.h>
#include <asm/signal_restart.h>
#include <norix/ptrace.h>
#include <norix/task_work.h>
#include <asm/hwcap.h>

// Builds the handler's frame (signal frames).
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

// The CPU's ELF capability bits (processor set-up).
extern unsigned int elf_hwcap;

// A frame may be returned to only in user mode with IRQs enabled; any other
// CPSR is forced to user mode, keeping the flags and state bits.
bool valid_user_regs(struct pt_regs *regs)
{
    regs->ARM_cpsr &= ~(PSR_F_BIT | PSR_A_BIT);
    unsigned long mode = regs->ARM_cpsr & MODE_MASK;
    if (!(regs->ARM_cpsr & PSR_I_BIT) && (mode == USR_MODE || (mode == 0 && (elf_hwcap & HWCAP_26BIT))))
        return true;
    // Never a privileged return: keep the flags and state bits only.
    regs->ARM_cpsr &= 0xffffff00u | PSR_T_BIT | 0x10u;
    regs->ARM_cpsr |= USR_MODE;
    return false;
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

// Resume-time work: the task's queued work. Memory-cgroup and block
// throttling and restartable sequences do not exist in this kernel.
static void resume_user_mode_work(struct pt_regs *regs)
{
    clear_bit(TIF_NOTIFY_RESUME, &current->thread_info.flags);
    smp_mb();
    task_work_run();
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

// ---- The traced path ----

enum { SYSCALL_STOP_ENTRY = 1, SYSCALL_STOP_EXIT = 2 };

// While the tracer looks, the frame's ip slot tells entry (0) from exit
// (1); the tracer may change the number and the arguments meanwhile.
static int report_syscall(struct pt_regs *regs, unsigned long message)
{
    unsigned long ip = regs->ARM_ip;
    regs->ARM_ip = message == SYSCALL_STOP_ENTRY ? 0 : 1;
    int fatal = ptrace_report_syscall(message);
    regs->ARM_ip = ip;
    return fatal;
}

// The number to dispatch, or -1 to skip the call (its frame's r0 is then
// what the caller gets). There are no seccomp filters and no trace events
// in this kernel, so only the tracer's stop remains.
extern "C" int syscall_trace_enter(struct pt_regs *regs)
{
    struct thread_info *ti = &current->thread_info;
    if (test_bit(TIF_SYSCALL_TRACE, &ti->flags) && report_syscall(regs, SYSCALL_STOP_ENTRY))
        ti->abi_syscall = (u32)-1;
    return (int)ti->abi_syscall;
}

extern "C" void syscall_trace_exit(struct pt_regs *regs)
{
    if (test_bit(TIF_SYSCALL_TRACE, &current->thread_info.flags))
        report_syscall(regs, SYSCALL_STOP_EXIT);
}
