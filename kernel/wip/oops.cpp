// Weak placeholders for what the oops path calls of code being written at
// the same time elsewhere; each goes once the real one lands.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <norix/kernel.h>
#include <norix/panic.h>
#include <norix/percpu.h>
#include <norix/types.h>

// Exception entry (register dumps): the register frame as the oops report
// shows it.
__weak void __show_regs(struct pt_regs *regs)
{
    show_regs_print_info(KERN_DEFAULT);
    printk("PC is at %pS\n", (void *)instruction_pointer(regs));
    printk("LR is at %pS\n", (void *)regs->ARM_lr);
    printk("pc : [<%08lx>]    lr : [<%08lx>]    psr: %08lx\n", regs->ARM_pc, regs->ARM_lr, regs->ARM_cpsr);
    printk("sp : %08lx  ip : %08lx  fp : %08lx\n", regs->ARM_sp, regs->ARM_ip, regs->ARM_fp);
    printk("r10: %08lx  r9 : %08lx  r8 : %08lx\n", regs->ARM_r10, regs->ARM_r9, regs->ARM_r8);
    printk("r7 : %08lx  r6 : %08lx  r5 : %08lx  r4 : %08lx\n", regs->ARM_r7, regs->ARM_r6, regs->ARM_r5,
           regs->ARM_r4);
    printk("r3 : %08lx  r2 : %08lx  r1 : %08lx  r0 : %08lx\n", regs->ARM_r3, regs->ARM_r2, regs->ARM_r1,
           regs->ARM_r0);
}

// Exception entry (register dumps): nothing to add without the memory
// debugging that records allocation sites.
__weak void __show_regs_alloc_free(struct pt_regs *regs) {}

// Exception entry (register dumps): the dump and the backtrace.
__weak void show_regs(struct pt_regs *regs)
{
    __show_regs(regs);
    dump_backtrace(regs, nullptr, KERN_DEFAULT);
}

// Exception entry (stacks): the per-CPU interrupt and overflow stacks.
__weak DEFINE_PER_CPU(u8 *, irq_stack_ptr);
__weak DEFINE_PER_CPU(u8 *, overflow_stack_ptr);

// Delay loops: a rough busy wait until calibrated delays exist.
__weak void panic_busy_wait_ms(unsigned long ms)
{
    for (unsigned long i = 0; i < ms * 100000; i++)
        barrier();
}

// Restart and halt entries of the architecture: with no restart handler,
// the machine stops.
__weak void machine_restart(char *cmd)
{
    local_irq_disable();
    panic_busy_wait_ms(1000);
    pr_emerg("Reboot failed -- System halted\n");
    for (;;)
        ;
}

// Timekeeping: the initcall timing reads the clock; zero until it runs.
#include <norix/ktime.h>
__weak ktime_t ktime_get(void) { return 0; }

// The timer wheel: without it a timer never fires.
#include <norix/timer.h>
__weak void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
                           const char *name, struct lock_class_key *key)
{
    timer->function = func;
    timer->flags = flags;
}
__weak int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
