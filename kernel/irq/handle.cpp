// Running the actions of an event, waking handler threads, and the
// architecture's interrupt entry into the root handler.
#define pr_fmt(fmt) "genirq: " fmt

#include "internals.h"

#include <norix/errno.h>
#include <norix/hardirq.h>
#include <norix/irq_regs.h>
#include <norix/irqflags.h>
#include <norix/random.h>
#include <norix/sched.h>

DEFINE_PER_CPU(struct pt_regs *, __irq_regs);

void (*handle_arch_irq)(struct pt_regs *) __ro_after_init;

int __init set_handle_irq(void (*handle_irq)(struct pt_regs *))
{
    if (handle_arch_irq)
        return -EBUSY;
    handle_arch_irq = handle_irq;
    return 0;
}

// Called by the interrupt vectors on the interrupt stack.
extern "C" void generic_handle_arch_irq(struct pt_regs *regs)
{
    irq_enter();
    struct pt_regs *old_regs = set_irq_regs(regs);
    handle_arch_irq(regs);
    set_irq_regs(old_regs);
    irq_exit();
}

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
    // The thread runs anyway when the flag was already set.
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    // Only the hard-interrupt side sets bits, while the line is in
    // progress; the thread clears its bit under the descriptor lock when the
    // line is not in progress: no lock is needed here.
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
    if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
        return;
    pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq, action->name);
}

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc)
{
    unsigned int retval = IRQ_NONE;
    unsigned int irq = desc->irq_data.irq;

    for (struct irqaction *action = desc->action; action; action = action->next) {
        irqreturn_t res = action->handler(irq, action->dev_id);

        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq, action->handler))
            local_irq_disable();

        if (res == IRQ_WAKE_THREAD) {
            if (unlikely(!action->thread_fn))
                warn_no_thread(irq, action);
            else
                __irq_wake_thread(desc, action);
        }
        retval |= res;
    }
    return static_cast<irqreturn_t>(retval);
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
    irqreturn_t retval = __handle_irq_event_percpu(desc);
    add_interrupt_randomness(desc->irq_data.irq);
    if (!irq_settings_has(desc, IRQ_NO_DEBUG))
        note_interrupt(desc, retval);
    return retval;
}

irqreturn_t handle_irq_event(struct irq_desc *desc)
{
    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock(&desc->lock);

    irqreturn_t ret = handle_irq_event_percpu(desc);

    raw_spin_lock(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    return ret;
}

irqreturn_t no_action(int cpl, void *dev_id) { return IRQ_NONE; }
