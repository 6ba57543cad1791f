// Flow handlers: the order in which a line is acknowledged, masked, ended
// and unmasked around its actions, by the line's electrical behaviour.
#include "internals.h"

#include <norix/percpu.h>
#include <norix/smp.h>

static bool irq_check_poll(struct irq_desc *desc)
{
    if (!(desc->istate & IRQS_POLL_INPROGRESS))
        return false;
    return irq_wait_for_poll(desc);
}

// Whether an event may run its actions now: not while the line is in
// progress on another CPU, nor when suspend consumed it as a wake-up.
bool irq_may_run(struct irq_desc *desc)
{
    unsigned int mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;
    if (!(__irqd_to_state(&desc->irq_data) & mask))
        return true;
    if (irq_pm_check_wakeup(desc))
        return false;
    return irq_check_poll(desc);
}

static void cond_unmask_irq(struct irq_desc *desc)
{
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
        unmask_irq(desc);
}

void handle_level_irq(struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    mask_ack_irq(desc);
    if (!irq_may_run(desc))
        goto out_unlock;

    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    // Disabled or unconfigured: note it and leave the line masked.
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        goto out_unlock;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
    cond_unmask_irq(desc);
out_unlock:
    raw_spin_unlock(&desc->lock);
}

static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
    if (!(desc->istate & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irq_data);
        return;
    }
    // A ONESHOT line is unmasked only when no thread still has to run; a
    // chip that ends the interrupt from the thread is left alone.
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc)) {
        if (irqd_resend_when_in_progress(&desc->irq_data))
            desc->istate |= IRQS_PENDING;
        goto out;
    }
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    if (desc->istate & IRQS_ONESHOT)
        mask_irq(desc);

    handle_irq_event(desc);
    cond_unmask_eoi_irq(desc, chip);
    if (unlikely(desc->istate & IRQS_PENDING))
        check_irq_resend(desc, false);
    raw_spin_unlock(&desc->lock);
    return;
out:
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);

    // An edge that cannot run now is remembered; the CPU running the
    // actions replays it.
    if (!irq_may_run(desc) || irqd_irq_disabled(&desc->irq_data) || !desc->action) {
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        goto out_unlock;
    }
    kstat_incr_irqs_this_cpu(desc);
    desc->irq_data.chip->irq_ack(&desc->irq_data);

    do {
        if (unlikely(!desc->action)) {
            mask_irq(desc);
            goto out_unlock;
        }
        if (unlikely(desc->istate & IRQS_PENDING)) {
            if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
                unmask_irq(desc);
        }
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));

out_unlock:
    raw_spin_unlock(&desc->lock);
}

void handle_simple_irq(struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out_unlock;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        goto out_unlock;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
out_unlock:
    raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out_unlock;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        goto out_unlock;
    }
    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock(&desc->lock);
    __handle_irq_event_percpu(desc);
    raw_spin_lock(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
out_unlock:
    raw_spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned int action_ret = IRQ_NONE;

    raw_spin_lock_irq(&desc->lock);
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        raw_spin_unlock_irq(&desc->lock);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    atomic_inc(&desc->threads_active);
    raw_spin_unlock_irq(&desc->lock);

    for (struct irqaction *action = desc->action; action; action = action->next)
        action_ret |= action->thread_fn(action->irq, action->dev_id);

    if (!irq_settings_has(desc, IRQ_NO_DEBUG))
        note_interrupt(desc, static_cast<irqreturn_t>(action_ret));
    wake_threads_waitq(desc);
}

void handle_percpu_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    __kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;
    unsigned int irq = irq_desc_get_irq(desc);

    __kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);

    if (likely(action)) {
        action->handler(irq, raw_cpu_ptr(static_cast<char *>(action->percpu_dev_id)));
    } else {
        unsigned int cpu = smp_processor_id();
        bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
        if (enabled)
            irq_percpu_disable(desc, cpu);
        static bool reported;
        if (!reported) {
            reported = true;
            pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
        }
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_fasteoi_nmi(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;

    __kstat_incr_irqs_this_cpu(desc);
    action->handler(irq_desc_get_irq(desc), action->dev_id);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;

    __kstat_incr_irqs_this_cpu(desc);
    action->handler(irq_desc_get_irq(desc), raw_cpu_ptr(static_cast<char *>(action->percpu_dev_id)));
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}
