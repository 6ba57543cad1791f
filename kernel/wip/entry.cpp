// Placeholders for what other engineers of this wave provide; each goes
// once the real code has landed.
#include <asm/ptrace.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/types.h>
#include <norix/time64.h>
#include <norix/sched/task.h>

struct task_struct;
struct irq_desc;

// oops: the oops report.
__weak void die(const char *str, struct pt_regs *regs, int err)
{
    pr_emerg("Internal error: %s: %x\n", str, err);
    __show_regs(regs);
    panic("Fatal exception");
}
// oops: signal or oops for an unhandled fault.
__weak void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr,
                           unsigned long err, unsigned long trap)
{
    die(str, regs, err);
}
// oops: console unblanking around an oops.
__weak void bust_spinlocks(int yes) {}
// oops (process stand-in): ends the task after an oops.
__weak void make_task_dead(int signr)
{
    for (;;)
        __asm__ __volatile__("wfi");
}
// oops: undefined-instruction hooks.
extern "C" __weak void do_undefinstr(struct pt_regs *regs) { panic("undefined instruction at %08lx", regs->ARM_pc); }
// oops: exception taken in an unexpected mode.
extern "C" __weak void bad_mode(struct pt_regs *regs, int reason) { panic("bad mode"); }
// oops: FIQ handled as NMI.
extern "C" __weak void handle_fiq_as_nmi(struct pt_regs *regs) {}
// oops: the kernel-stack overflow report.
extern "C" __weak void handle_bad_stack(struct pt_regs *regs)
{
    pr_emerg("Insufficient stack space to handle exception!\n");
    panic("kernel stack overflow");
}
// oops: the backtrace of a register dump.
__weak void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl) {}
// oops: notifier chains (the thread notifier's call).
struct atomic_notifier_head;
__weak int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v) { return 0; }
// oops: the restart and power-off handler chains.
__weak void do_kernel_restart(char *cmd) {}
__weak void do_kernel_power_off(void) {}

// irq: the root interrupt handler and the interrupt core.
extern "C" __weak void generic_handle_arch_irq(struct pt_regs *regs) {}
__weak void irqchip_init(void) {}
__weak struct irq_desc *irq_to_desc(unsigned int irq) { return nullptr; }
__weak int handle_irq_desc(struct irq_desc *desc) { return 0; }
__weak unsigned int nr_irqs = 16;

// time: the tick's interrupt hooks and timer probing.
__weak void tick_irq_enter(void) {}
__weak void tick_nohz_irq_exit(void) {}
__weak bool tick_nohz_tick_stopped(void) { return false; }
__weak void timer_probe(void) {}
__weak void tick_setup_hrtimer_broadcast(void) {}
// time: cycle-to-nanosecond factors.
__weak void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    u32 sft, sftacc = 32;
    u64 tmp = ((u64)maxsec * from) >> 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = tmp;
    *shift = sft;
}
