// Switching lines off and on with a nesting depth, waiting for running
// handlers, wake-up sources, hardware state bits and the trigger type.
#define pr_fmt(fmt) "genirq: " fmt

#include "internals.h"

#include <norix/errno.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>

bool __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
    struct irq_data *irqd = irq_desc_get_irq_data(desc);
    bool inprogress;

    do {
        unsigned long flags;
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        // Confirm under the lock: the handler may have started meanwhile.
        raw_spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_irq_inprogress(&desc->irq_data);
        if (!inprogress && sync_chip)
            __irq_get_irqchip_state(irqd, IRQCHIP_STATE_ACTIVE, &inprogress);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);
    return !atomic_read(&desc->threads_active);
}

bool synchronize_hardirq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc) {
        __synchronize_hardirq(desc, false);
        return !atomic_read(&desc->threads_active);
    }
    return true;
}

void __synchronize_irq(struct irq_desc *desc)
{
    __synchronize_hardirq(desc, true);
    irq_wait_event(&desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

void synchronize_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc)
        __synchronize_irq(desc);
}

void __disable_irq(struct irq_desc *desc)
{
    if (!desc->depth++)
        irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    __disable_irq(desc);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        return synchronize_hardirq(irq);
    return false;
}

void __enable_irq(struct irq_desc *desc)
{
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
        break;
    case 1:
        // Suspend owns the last disable of a suspended line.
        if (desc->istate & IRQS_SUSPENDED)
            goto err_out;
        irq_settings_set(desc, IRQ_NOPROBE);
        // Start-up rather than a plain enable: a line requested without
        // auto-enable, or a managed line shut down over suspend, needs it.
        irq_startup(desc, true, true);
        break;
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (WARN(!desc->irq_data.chip, "enable_irq before setup/request_irq: irq %u\n", irq))
        goto out;
    __enable_irq(desc);
out:
    irq_put_desc_busunlock(desc, flags);
}

static int set_irq_wake_real(unsigned int irq, unsigned int on)
{
    struct irq_desc *desc = irq_to_desc(irq);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (chip->irq_set_wake)
        return chip->irq_set_wake(&desc->irq_data, on);
    return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    int ret = 0;

    if (!desc)
        return -EINVAL;
    if (desc->istate & IRQS_NMI) {
        ret = -EINVAL;
        goto out_unlock;
    }
    // The chip hears only of the first enable and the last disable.
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(irq, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_irq_wake_real(irq, on);
            if (ret)
                desc->wake_depth = 1;
            else
                irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
        }
    }
out_unlock:
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
    do {
        struct irq_chip *chip = irq_data_get_irq_chip(data);
        if (WARN_ON_ONCE(!chip))
            return -ENODEV;
        if (chip->irq_get_irqchip_state)
            return chip->irq_get_irqchip_state(data, which, state);
        data = data->parent_data;
    } while (data);
    return -EINVAL;
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int err = __irq_get_irqchip_state(irq_desc_get_irq_data(desc), which, state);
    irq_put_desc_busunlock(desc, flags);
    return err;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int err = -EINVAL;
    for (struct irq_data *data = irq_desc_get_irq_data(desc); data; data = data->parent_data) {
        struct irq_chip *chip = irq_data_get_irq_chip(data);
        if (WARN_ON_ONCE(!chip)) {
            err = -ENODEV;
            break;
        }
        if (chip->irq_set_irqchip_state) {
            err = chip->irq_set_irqchip_state(data, which, val);
            break;
        }
    }
    irq_put_desc_busunlock(desc, flags);
    return err;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int ret = -ENOSYS;
    for (struct irq_data *data = irq_desc_get_irq_data(desc); data; data = data->parent_data) {
        struct irq_chip *chip = irq_data_get_irq_chip(data);
        if (chip && chip->irq_set_vcpu_affinity) {
            ret = chip->irq_set_vcpu_affinity(data, vcpu_info);
            break;
        }
    }
    irq_put_desc_unlock(desc, flags);
    return ret;
}

int irq_set_parent(int irq, int parent_irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->parent_irq = parent_irq;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    int canrequest = 0;
    if (!desc)
        return 0;
    if (!irq_settings_has(desc, IRQ_NOREQUEST)) {
        if (!desc->action || (irqflags & desc->action->flags & IRQF_SHARED))
            canrequest = 1;
    }
    irq_put_desc_unlock(desc, flags);
    return canrequest;
}

bool irq_has_action(unsigned int irq)
{
    rcu_read_lock();
    bool res = irq_desc_has_action(irq_to_desc(irq));
    rcu_read_unlock();
    return res;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
    rcu_read_lock();
    struct irq_desc *desc = irq_to_desc(irq);
    bool res = desc && (desc->status_use_accessors & bitmask);
    rcu_read_unlock();
    return res;
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
    struct irq_chip *chip = desc->irq_data.chip;
    bool unmask = false;

    if (!chip || !chip->irq_set_type) {
        pr_debug("No set_type function for IRQ %d (%s)\n", irq_desc_get_irq(desc),
                 chip ? (chip->name ? chip->name : "unknown") : "unknown");
        return 0;
    }
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data))
            unmask = true;
    }

    flags &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->irq_set_type(&desc->irq_data, flags);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        __irqd_to_state(&desc->irq_data) &= ~IRQD_TRIGGER_MASK;
        __irqd_to_state(&desc->irq_data) |= flags;
        fallthrough;
    case IRQ_SET_MASK_OK_NOCOPY:
        flags = irqd_get_trigger_type(&desc->irq_data);
        irq_settings_set_trigger_mask(desc, flags);
        irqd_clear(&desc->irq_data, IRQD_LEVEL);
        irq_settings_clr(desc, IRQ_LEVEL);
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            irq_settings_set(desc, IRQ_LEVEL);
            irqd_set(&desc->irq_data, IRQD_LEVEL);
        }
        ret = 0;
        break;
    default:
        pr_err("Setting trigger mode %lu for irq %u failed (%pS)\n", flags, irq_desc_get_irq(desc),
               chip->irq_set_type);
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}
