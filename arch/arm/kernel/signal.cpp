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

// ---- The signal-return page ----

#include <asm/elf.h>
#include <asm/cacheflush.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/random.h>
#include <norix/string.h>

// The return trampolines: a handler's return address lands on one of the
// sigreturn calls, in ARM or Thumb state, for plain or SA_SIGINFO frames.
// Words 6-15 are the bounce sequences for function-descriptor handlers
// (load the descriptor from the frame's retcode word 3, then its entry and
// r9), which no handler of this system selects.
static const u32 sigreturn_codes[17] = {
    0xe3a07077, // mov r7, #119
    0xef900077, // svc #0x900077
    0xdf002777, // movs r7, #119; svc #0 (Thumb)
    0xe3a070ad, // mov r7, #173
    0xef9000ad, // svc #0x9000ad
    0xdf0027ad, // movs r7, #173; svc #0 (Thumb)
    0xe59d32f4, // ldr r3, [sp, #756]
    0xe8930208, // ldmia r3, {r3, r9}
    0xe12fff13, // bx r3
    0xe8939bbd, // ldr r3, [sp, #756]; ldmia.w r3, ... (Thumb)
    0x47180208, // ... {r3, r9}; bx r3
    0xe59d3374, // ldr r3, [sp, #884]
    0xe8930208, // ldmia r3, {r3, r9}
    0xe12fff13, // bx r3
    0xe8939bdd, // ldr r3, [sp, #884]; ldmia.w r3, ... (Thumb)
    0x47180208, // ... {r3, r9}; bx r3
    0,
};

unsigned long signal_return_offset;

struct page *get_signal_page(void)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    auto *words = (u32 *)page_address(page);
    // Anything outside the trampolines is undefined in ARM and Thumb state.
    for (unsigned int i = 0; i < PAGE_SIZE / sizeof(u32); i++)
        words[i] = 0xe7fddef1;
    signal_return_offset = 0x200 + (get_random_u32() & 0x7fc);
    unsigned long ptr = (unsigned long)words + signal_return_offset;
    memcpy((void *)ptr, sigreturn_codes, sizeof(sigreturn_codes));
    flush_icache_range(ptr, ptr + sizeof(sigreturn_codes));
    return page;
}
