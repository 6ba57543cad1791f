// Interrupts across system suspend: lines are disabled unless they asked to
// stay on, wake-up lines are armed, and resume restores both.
#include "internals.h"

bool irq_pm_check_wakeup(struct irq_desc *desc)
{
    if (!irqd_is_wakeup_armed(&desc->irq_data))
        return false;
    // The event ends (or aborts) the suspend; it is replayed on resume.
    irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
    desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
    desc->depth++;
    irq_disable(desc);
    pm_system_irq_wakeup(irq_desc_get_irq(desc));
    return true;
}

void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
    desc->nr_actions++;
    if (action->flags & IRQF_FORCE_RESUME)
        desc->force_resume_depth++;
    WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);

    if (action->flags & IRQF_NO_SUSPEND)
        desc->no_suspend_depth++;
    else if (action->flags & IRQF_COND_SUSPEND)
        desc->cond_suspend_depth++;
    // A no-suspend line may only be shared with actions that cope with it.
    WARN_ON_ONCE(desc->no_suspend_depth &&
                 (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
    desc->nr_actions--;
    if (action->flags & IRQF_FORCE_RESUME)
        desc->force_resume_depth--;
    if (action->flags & IRQF_NO_SUSPEND)
        desc->no_suspend_depth--;
    else if (action->flags & IRQF_COND_SUSPEND)
        desc->cond_suspend_depth--;
}

// Returns whether the caller must wait for running handlers.
static bool suspend_device_irq(struct irq_desc *desc)
{
    struct irq_data *irqd = &desc->irq_data;

    if (!desc->action || irq_desc_is_chained(desc) || desc->no_suspend_depth)
        return false;

    if (irqd_is_wakeup_set(irqd)) {
        irqd_set(irqd, IRQD_WAKEUP_ARMED);
        if ((irqd->chip->flags & IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND) && irqd_irq_disabled(irqd)) {
            __enable_irq(desc);
            irqd_set(irqd, IRQD_IRQ_ENABLED_ON_SUSPEND);
        }
        return true;
    }

    desc->istate |= IRQS_SUSPENDED;
    __disable_irq(desc);
    // Controllers without a wake-up configuration need the other lines
    // masked at once.
    if (irq_desc_get_chip(desc)->flags & IRQCHIP_MASK_ON_SUSPEND)
        mask_irq(desc);
    return true;
}

void suspend_device_irqs(void)
{
    for (unsigned int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        unsigned long flags;
        if (!desc || irq_settings_has(desc, IRQ_NESTED_THREAD))
            continue;
        raw_spin_lock_irqsave(&desc->lock, flags);
        bool sync = suspend_device_irq(desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (sync)
            synchronize_irq(irq);
    }
}

static void resume_irq(struct irq_desc *desc)
{
    struct irq_data *irqd = &desc->irq_data;

    irqd_clear(irqd, IRQD_WAKEUP_ARMED);
    if (irqd_is_enabled_on_suspend(irqd)) {
        __disable_irq(desc);
        irqd_clear(irqd, IRQD_IRQ_ENABLED_ON_SUSPEND);
    }
    if (desc->istate & IRQS_SUSPENDED)
        goto resume;
    if (!desc->force_resume_depth)
        return;
    // Force a start-up although suspend did not disable the line.
    desc->depth++;
    irq_state_set_disabled(desc);
    irq_state_set_masked(desc);
resume:
    desc->istate &= ~IRQS_SUSPENDED;
    __enable_irq(desc);
}

static void resume_irqs(bool want_early)
{
    for (unsigned int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        unsigned long flags;
        if (!desc)
            continue;
        bool is_early = desc->action && (desc->action->flags & IRQF_EARLY_RESUME);
        if (!is_early && want_early)
            continue;
        if (irq_settings_has(desc, IRQ_NESTED_THREAD))
            continue;
        raw_spin_lock_irqsave(&desc->lock, flags);
        resume_irq(desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}

void rearm_wake_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if ((desc->istate & IRQS_SUSPENDED) && irqd_is_wakeup_set(&desc->irq_data)) {
        desc->istate &= ~IRQS_SUSPENDED;
        irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
        __enable_irq(desc);
    }
    irq_put_desc_busunlock(desc, flags);
}

// Early resume, from the system-core resume on one CPU with interrupts off.
void irq_pm_syscore_resume(void) { resume_irqs(true); }

void resume_device_irqs(void) { resume_irqs(false); }
