// The ARM-private system calls (0xf0000 and up): thread pointer, cache
// coherency for generated code, the breakpoint call, and the answers to
// numbers that do not exist.
#include <norix/syscalls.h>
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/uaccess.h>
#include <norix/kernel.h>
#include <norix/errno.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/hwcap.h>
#include <asm/cacheflush.h>

// The CPU's ELF capability bits (processor set-up).
extern unsigned int elf_hwcap;

#define ARM_NR_BASE 0xf0000
#define ARM_NR_LAST_PROBE 0x7ff

static unsigned long svc_address(const struct pt_regs *regs)
{
    return regs->ARM_pc - (thumb_mode(regs) ? 2 : 4);
}

// A number outside both ranges. The personality of every task here is
// the native one, so the answer is SIGILL at the SVC.
static long bad_syscall(int n, struct pt_regs *regs)
{
    arm_notify_die("Oops - bad syscall", regs, SIGILL, ILL_ILLTRP, (void *)svc_address(regs), n, 0);
    return regs->ARM_r0;
}

// Make [start, end) coherent for instruction fetch, a page at a time,
// giving up quietly when the task is being killed.
static long do_cache_op(unsigned long start, unsigned long end, int flags)
{
    if (end < start || flags)
        return -EINVAL;
    if (!access_ok((void *)start, end - start))
        return -EFAULT;
    while (start < end) {
        unsigned long chunk = min(PAGE_SIZE, end - start);
        if (__fatal_signal_pending(current))
            return 0;
        unsigned int ua = uaccess_save_and_enable();
        int ret = __cpuc_coherent_user_range(start, start + chunk);
        uaccess_restore(ua);
        if (ret)
            return ret;
        start += chunk;
    }
    return 0;
}

extern "C" long arm_syscall(int no, struct pt_regs *regs)
{
    if ((no >> 16) != (ARM_NR_BASE >> 16))
        return bad_syscall(no, regs);

    switch (no & 0xffff) {
    case 0: // branch through zero
        arm_notify_die("branch through zero", regs, SIGSEGV, SEGV_MAPERR, nullptr, 0, 0);
        return 0;
    case 1: // breakpoint: report the SVC itself
        regs->ARM_pc = svc_address(regs);
        force_sig_fault(SIGTRAP, TRAP_BRKPT, (void *)regs->ARM_pc);
        return regs->ARM_r0;
    case 2: // cache flush
        return do_cache_op(regs->ARM_r0, regs->ARM_r1, (int)regs->ARM_r2);
    case 3: // 26-bit user mode, never available on ARMv7
        if (!(elf_hwcap & HWCAP_26BIT))
            break;
        regs->ARM_cpsr &= ~0x10u;
        return regs->ARM_r0;
    case 4: // 32-bit user mode
        if (!(elf_hwcap & HWCAP_26BIT))
            break;
        regs->ARM_cpsr |= 0x10u;
        return regs->ARM_r0;
    case 5: // set_tls: reaches TPIDRURO on the way out
        current->thread_info.tp_value[0] = regs->ARM_r0;
        return 0;
    case 6: // get_tls
        return current->thread_info.tp_value[0];
    default:
        // Programs may probe for calls: those below 0xf0800 answer -ENOSYS.
        if ((no & 0xffff) <= ARM_NR_LAST_PROBE)
            return -ENOSYS;
        break;
    }
    arm_notify_die("Oops - bad syscall(2)", regs, SIGILL, ILL_ILLTRP, (void *)svc_address(regs), no, 0);
    return 0;
}
