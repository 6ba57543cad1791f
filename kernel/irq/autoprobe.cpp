// Finding which line a device raises: start every unused probeable line,
// let the device fire, and see which line saw an event.
#include "internals.h"

#include <norix/async.h>
#include <norix/timer.h>
#include <norix/mutex.h>

static DEFINE_MUTEX(probing_active);

static void start_probe_line(struct irq_desc *desc, bool resend)
{
    irq_activate(desc);
    irq_startup(desc, resend, false);
}

unsigned long probe_irq_on(void)
{
    struct irq_desc *desc;
    unsigned long mask = 0;
    int i;

    async_synchronize_full();
    mutex_lock(&probing_active);

    // Long-pending interrupts fire now and their flow handlers mask them.
    for (i = nr_irqs - 1; i >= 0; i--) {
        desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (!desc->action && !irq_settings_has(desc, IRQ_NOPROBE)) {
            if (desc->irq_data.chip->irq_set_type)
                desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
            start_probe_line(desc, false);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    msleep(20);

    for (i = nr_irqs - 1; i >= 0; i--) {
        desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (!desc->action && !irq_settings_has(desc, IRQ_NOPROBE)) {
            desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
            irq_activate(desc);
            if (irq_startup(desc, false, true))
                desc->istate |= IRQS_PENDING;
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    msleep(100);

    for (i = 0; i < (int)nr_irqs; i++) {
        desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            // Fired already: spurious, not the device's.
            if (!(desc->istate & IRQS_WAITING)) {
                desc->istate &= ~IRQS_AUTODETECT;
                irq_shutdown_and_deactivate(desc);
            } else if (i < 32) {
                mask |= 1UL << i;
            }
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    return mask;
}

// Ends probing; returns a mask of the lines below 16 that fired.
unsigned int probe_irq_mask(unsigned long val)
{
    unsigned int mask = 0;
    for (unsigned int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            if (i < 16 && !(desc->istate & IRQS_WAITING))
                mask |= 1 << i;
            desc->istate &= ~IRQS_AUTODETECT;
            irq_shutdown_and_deactivate(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    return mask & val;
}

// Ends probing; returns the line that fired, 0 for none, or the negated
// first line when several did.
int probe_irq_off(unsigned long val)
{
    int irq_found = 0, nr_of_irqs = 0;
    for (unsigned int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            if (!(desc->istate & IRQS_WAITING)) {
                if (!nr_of_irqs)
                    irq_found = i;
                nr_of_irqs++;
            }
            desc->istate &= ~IRQS_AUTODETECT;
            irq_shutdown_and_deactivate(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    if (nr_of_irqs > 1)
        irq_found = -irq_found;
    return irq_found;
}
