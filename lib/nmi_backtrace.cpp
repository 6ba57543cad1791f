// Backtraces of several CPUs: the requesting CPU dumps its own stack, asks
// the others through the architecture's interrupt, and waits (at most ten
// seconds) until each has dumped its registers or stack and left the mask.
#include <norix/nmi.h>
#include <norix/bitops.h>
#include <norix/kernel.h>
#include <norix/panic.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/irqflags.h>
#include <asm/ptrace.h>
#include <norix/delay.h>

// The scheduler: whether pc lies in the idle loop.
bool cpu_in_idle(unsigned long pc);
void show_regs(struct pt_regs *regs);

static struct cpumask backtrace_mask;
// Bit 0: a request is in progress; a second one returns at once.
static unsigned long backtrace_flag;
// Also dump CPUs that are idle.
bool backtrace_idle;

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu, void (*raise)(cpumask_t *mask))
{
    int this_cpu = get_cpu();

    if (test_and_set_bit(0, &backtrace_flag)) {
        put_cpu();
        return;
    }

    cpumask_copy(&backtrace_mask, mask);
    if (exclude_cpu != -1)
        cpumask_clear_cpu(exclude_cpu, &backtrace_mask);

    // This CPU answers directly, without an interrupt.
    if (cpumask_test_cpu(this_cpu, &backtrace_mask))
        nmi_cpu_backtrace(nullptr);

    if (!cpumask_empty(&backtrace_mask)) {
        pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, nr_cpu_ids, cpumask_bits(&backtrace_mask));
        raise(&backtrace_mask);
    }

    for (int i = 0; i < 10 * 1000; i++) {
        if (cpumask_empty(&backtrace_mask))
            break;
        mdelay(1);
    }

    // The records the interrupted CPUs stored are printed now.
    printk_trigger_flush();
    clear_bit_unlock(0, &backtrace_flag);
    put_cpu();
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
    int cpu = smp_processor_id();
    unsigned long flags;

    if (!cpumask_test_cpu(cpu, &backtrace_mask))
        return false;

    for (;;) {
        local_irq_save(flags);
        if (__printk_cpu_sync_try_get())
            break;
        local_irq_restore(flags);
        __printk_cpu_sync_wait();
    }
    if (!READ_ONCE(backtrace_idle) && regs && cpu_in_idle(instruction_pointer(regs))) {
        pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu, (void *)instruction_pointer(regs));
    } else {
        pr_warn("NMI backtrace for cpu %d\n", cpu);
        if (regs)
            show_regs(regs);
        else
            dump_stack();
    }
    __printk_cpu_sync_put();
    local_irq_restore(flags);

    cpumask_clear_cpu(cpu, &backtrace_mask);
    return true;
}
