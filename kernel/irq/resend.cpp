// Replaying an event that arrived while its line was off or busy: in
// hardware through the chip's retrigger, or by running the flow handler
// from a tasklet.
#include "internals.h"

#include <norix/errno.h>
#include <norix/irqflags.h>

#include <norix/interrupt.h>

static HLIST_HEAD(irq_resend_list);
static DEFINE_RAW_SPINLOCK(irq_resend_lock);

static void resend_irqs(struct tasklet_struct *unused)
{
    raw_spin_lock_irq(&irq_resend_lock);
    while (!hlist_empty(&irq_resend_list)) {
        struct irq_desc *desc = hlist_entry(irq_resend_list.first, struct irq_desc, resend_node);
        hlist_del_init(&desc->resend_node);
        raw_spin_unlock(&irq_resend_lock);
        desc->handle_irq(desc);
        raw_spin_lock(&irq_resend_lock);
    }
    raw_spin_unlock_irq(&irq_resend_lock);
}

static DECLARE_TASKLET(resend_tasklet, resend_irqs);

static int irq_sw_resend(struct irq_desc *desc)
{
    // A nested line has no flow handler of its own to run: replay its
    // parent.
    if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
        if (!desc->parent_irq)
            return -EINVAL;
        desc = irq_to_desc(desc->parent_irq);
        if (!desc)
            return -EINVAL;
    }
    raw_spin_lock(&irq_resend_lock);
    if (hlist_unhashed(&desc->resend_node))
        hlist_add_head(&desc->resend_node, &irq_resend_list);
    raw_spin_unlock(&irq_resend_lock);
    tasklet_schedule(&resend_tasklet);
    return 0;
}

void clear_irq_resend(struct irq_desc *desc)
{
    raw_spin_lock(&irq_resend_lock);
    hlist_del_init(&desc->resend_node);
    raw_spin_unlock(&irq_resend_lock);
}

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

static int try_retrigger(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_retrigger)
        return desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

int check_irq_resend(struct irq_desc *desc, bool inject)
{
    // The hardware keeps asserting a level line: nothing to replay.
    if (irq_settings_has(desc, IRQ_LEVEL)) {
        desc->istate &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->istate & IRQS_REPLAY)
        return -EBUSY;
    if (!(desc->istate & IRQS_PENDING) && !inject)
        return 0;

    desc->istate &= ~IRQS_PENDING;
    int err = 0;
    if (!try_retrigger(desc))
        err = irq_sw_resend(desc);
    if (!err)
        desc->istate |= IRQS_REPLAY;
    return err;
}

int irq_inject_interrupt(unsigned int irq)
{
    if (!irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true))
        return 0;

    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int err;
    if ((desc->istate & IRQS_NMI) || !irqd_is_activated(&desc->irq_data))
        err = -EINVAL;
    else
        err = check_irq_resend(desc, true);
    irq_put_desc_busunlock(desc, flags);
    return err;
}
