// Interrupt stacks and the architecture's interrupt services: each
// possible CPU gets an 8 KiB IRQ stack from the vmalloc area (16 KiB
// aligned, so an overflow sets bit 13 of SP), and softirqs run on it.
#include <asm/irq.h>
#include <asm/traps_entry.h>
#include <asm/mach/arch.h>
#include <norix/interrupt.h>
#include <norix/irqflags.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/vmalloc.h>
#include <norix/memblock.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/smp.h>

unsigned long irq_err_count;
extern unsigned int nr_irqs;

DECLARE_PER_CPU(unsigned long, irq_stack_ptr);

// The interrupt core's: the descriptor of an interrupt number and its
// flow handler; the device-tree controller probe.
struct irq_desc;
struct irq_desc *irq_to_desc(unsigned int irq);
int handle_irq_desc(struct irq_desc *desc);
void irqchip_init(void);

static void __init init_irq_stacks(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        void *stack = __vmalloc_node(THREAD_SIZE, THREAD_ALIGN, GFP_KERNEL, NUMA_NO_NODE,
                                     __builtin_return_address(0));
        if (WARN_ON(!stack))
            break;
        per_cpu(irq_stack_ptr, cpu) = (unsigned long)stack + THREAD_START_SP;
    }
}

void __init init_IRQ(void)
{
    init_irq_stacks();
    // The overflow stacks must exist before the first interrupt can find
    // a stack full; a CPU without one is never started.
    allocate_overflow_stacks();
    if (!cpu_exception_stacks_ready(smp_processor_id()))
        panic("CPU%u: no IRQ or overflow stack\n", smp_processor_id());

    if (machine_desc && machine_desc->init_irq)
        machine_desc->init_irq();
    else
        irqchip_init();
}

int arch_probe_nr_irqs(void)
{
    nr_irqs = (machine_desc && machine_desc->nr_irqs) ? machine_desc->nr_irqs : NR_IRQS_LEGACY;
    return nr_irqs;
}

void handle_IRQ(unsigned int irq, struct pt_regs *regs)
{
    struct irq_desc *desc = (irq && irq < nr_irqs) ? irq_to_desc(irq) : nullptr;
    if (unlikely(!desc)) {
        irq_err_count++;
        pr_crit("unexpected IRQ trap at vector %02x\n", irq);
        return;
    }
    handle_irq_desc(desc);
}

static void run_softirqs(void *) { __do_softirq(); }

void do_softirq_own_stack(void)
{
    unsigned long top = this_cpu_irq_stack_top();
    if (!top) { // before init_IRQ
        __do_softirq();
        return;
    }
    call_with_stack(run_softirqs, nullptr, (void *)top);
}
