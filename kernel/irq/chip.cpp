// Chip state of a line: start-up, shutdown, enable, disable, mask, the
// setters of chip, data, trigger and settings, flow-handler installation
// and the operations that stacked chips forward to their parent level.
#define pr_fmt(fmt) "genirq: " fmt

#include "internals.h"

#include <norix/errno.h>
#include <norix/irqdomain.h>
#include <norix/msi.h>

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, type);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_common_data.handler_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq_base + irq_offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    desc->irq_common_data.msi_desc = entry;
    if (entry && !irq_offset)
        entry->irq = irq_base;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

static void irq_state_clr_disabled(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED); }
static void irq_state_clr_masked(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED); }
static void irq_state_clr_started(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_STARTED); }
static void irq_state_set_started(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_STARTED); }

int __irq_startup(struct irq_desc *desc)
{
    struct irq_data *d = &desc->irq_data;
    int ret = 0;

    WARN_ON_ONCE(!irqd_is_activated(d));
    if (d->chip->irq_startup) {
        ret = d->chip->irq_startup(d);
        irq_state_clr_disabled(desc);
        irq_state_clr_masked(desc);
    } else {
        irq_enable(desc);
    }
    irq_state_set_started(desc);
    return ret;
}

int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
    struct irq_data *d = &desc->irq_data;
    int ret = 0;

    desc->depth = 0;
    if (irqd_is_started(d)) {
        irq_enable(desc);
    } else if (!irqd_affinity_is_managed(d)) {
        if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP) {
            irq_setup_affinity(desc);
            ret = __irq_startup(desc);
        } else {
            ret = __irq_startup(desc);
            irq_setup_affinity(desc);
        }
    } else {
        // A managed line starts only when a CPU of its mask is online; CPU
        // hotplug starts it otherwise.
        irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
        bool online = cpumask_intersects(irq_data_get_affinity_mask(d), cpu_online_mask);
        if (!online) {
            WARN_ON_ONCE(force);
            irqd_set(d, IRQD_MANAGED_SHUTDOWN);
            return 0;
        }
        if (WARN_ON(irq_domain_activate_irq(d, false))) {
            irqd_set(d, IRQD_MANAGED_SHUTDOWN);
            return 0;
        }
        ret = __irq_startup(desc);
    }
    if (resend)
        check_irq_resend(desc, false);
    return ret;
}

int irq_activate(struct irq_desc *desc)
{
    struct irq_data *d = irq_desc_get_irq_data(desc);
    if (!irqd_affinity_is_managed(d))
        return irq_domain_activate_irq(d, false);
    return 0;
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
    if (WARN_ON(irq_activate(desc)))
        return 0;
    return irq_startup(desc, resend, true);
}

void irq_shutdown(struct irq_desc *desc)
{
    if (!irqd_is_started(&desc->irq_data))
        return;
    clear_irq_resend(desc);
    desc->depth = 1;
    if (desc->irq_data.chip->irq_shutdown) {
        desc->irq_data.chip->irq_shutdown(&desc->irq_data);
        irq_state_set_disabled(desc);
        irq_state_set_masked(desc);
    } else {
        __irq_disable(desc, true);
    }
    irq_state_clr_started(desc);
}

void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
    irq_shutdown(desc);
    // Activation may come before start-up: deactivate in any case.
    irq_domain_deactivate_irq(&desc->irq_data);
}

void irq_enable(struct irq_desc *desc)
{
    if (!irqd_irq_disabled(&desc->irq_data)) {
        unmask_irq(desc);
        return;
    }
    irq_state_clr_disabled(desc);
    if (desc->irq_data.chip->irq_enable) {
        desc->irq_data.chip->irq_enable(&desc->irq_data);
        irq_state_clr_masked(desc);
    } else {
        unmask_irq(desc);
    }
}

void __irq_disable(struct irq_desc *desc, bool mask)
{
    if (irqd_irq_disabled(&desc->irq_data)) {
        if (mask)
            mask_irq(desc);
        return;
    }
    irq_state_set_disabled(desc);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        irq_state_set_masked(desc);
    } else if (mask) {
        mask_irq(desc);
    }
}

// Disabling is lazy: without an irq_disable operation the chip keeps
// delivering and the flow handler masks at the next event, so that an edge
// arriving meanwhile is not lost.
void irq_disable(struct irq_desc *desc) { __irq_disable(desc, irq_settings_has(desc, IRQ_DISABLE_UNLAZY)); }

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_enable)
        desc->irq_data.chip->irq_enable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_disable)
        desc->irq_data.chip->irq_disable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(struct irq_desc *desc)
{
    if (irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irq_state_set_masked(desc);
    }
}

void unmask_irq(struct irq_desc *desc)
{
    if (!irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irq_state_clr_masked(desc);
    }
}

void unmask_threaded_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_EOI_THREADED)
        chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

void mask_ack_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_mask_ack) {
        desc->irq_data.chip->irq_mask_ack(&desc->irq_data);
        irq_state_set_masked(desc);
    } else {
        mask_irq(desc);
        if (desc->irq_data.chip->irq_ack)
            desc->irq_data.chip->irq_ack(&desc->irq_data);
    }
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;

    // Marking an active line no-autoenable has no effect until it is shut
    // down, which is almost certainly not what the caller meant.
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));

    irq_settings_clr(desc, clr & _IRQF_MODIFY_MASK);
    irq_settings_set(desc, set & _IRQF_MODIFY_MASK);

    unsigned int trigger = irqd_get_trigger_type(&desc->irq_data);
    irqd_clear(&desc->irq_data, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
    if (irq_settings_has(desc, IRQ_NO_BALANCING))
        irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
    if (irq_settings_has(desc, IRQ_PER_CPU))
        irqd_set(&desc->irq_data, IRQD_PER_CPU);
    if (irq_settings_has(desc, IRQ_MOVE_PCNTXT))
        irqd_set(&desc->irq_data, IRQD_MOVE_PCNTXT);
    if (irq_settings_has(desc, IRQ_LEVEL))
        irqd_set(&desc->irq_data, IRQD_LEVEL);

    unsigned int tmp = irq_settings_get_trigger_mask(desc);
    if (tmp != IRQ_TYPE_NONE)
        trigger = tmp;
    __irqd_to_state(&desc->irq_data) |= trigger;

    irq_put_desc_unlock(desc, flags);
}

void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
    if (!handle) {
        handle = handle_bad_irq;
    } else {
        struct irq_data *irq_data = &desc->irq_data;
        // A chained handler starts at once and needs the outermost chip;
        // any other handler needs a chip somewhere in the hierarchy.
        while (irq_data) {
            if (irq_data->chip != &no_irq_chip)
                break;
            if (WARN_ON(is_chained))
                return;
            irq_data = irq_data->parent_data;
        }
        if (WARN_ON(!irq_data || irq_data->chip == &no_irq_chip))
            return;
    }

    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irq_state_set_disabled(desc);
        if (is_chained) {
            desc->action = nullptr;
            WARN_ON(irq_chip_pm_put(irq_desc_get_irq_data(desc)));
        }
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;

    if (handle != handle_bad_irq && is_chained) {
        unsigned int type = irqd_get_trigger_type(&desc->irq_data);
        // The chip's set-type operation may install another flow handler;
        // the chained one must win.
        if (type != IRQ_TYPE_NONE) {
            __irq_set_trigger(desc, type);
            desc->handle_irq = handle;
        }
        irq_settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
        desc->action = &chained_action;
        WARN_ON(irq_chip_pm_get(irq_desc_get_irq_data(desc)));
        irq_activate_and_startup(desc, true);
    }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    __irq_do_set_handler(desc, handle, is_chained, name);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    desc->irq_common_data.handler_data = data;
    __irq_do_set_handler(desc, handle, 1, nullptr);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

// Runtime power management of the controller: nothing in this system has a
// power-managed interrupt controller yet, so a domain's pm_dev is never
// set and these succeed.
int irq_chip_pm_get(struct irq_data *data) { return 0; }
int irq_chip_pm_put(struct irq_data *data) { return 0; }

void irq_chip_enable_parent(struct irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_enable)
        data->chip->irq_enable(data);
    else
        data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_disable)
        data->chip->irq_disable(data);
    else
        data->chip->irq_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data) { data = data->parent_data; data->chip->irq_ack(data); }
void irq_chip_mask_parent(struct irq_data *data) { data = data->parent_data; data->chip->irq_mask(data); }
void irq_chip_mask_ack_parent(struct irq_data *data) { data = data->parent_data; data->chip->irq_mask_ack(data); }
void irq_chip_unmask_parent(struct irq_data *data) { data = data->parent_data; data->chip->irq_unmask(data); }
void irq_chip_eoi_parent(struct irq_data *data) { data = data->parent_data; data->chip->irq_eoi(data); }

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
    data = data->parent_data;
    if (data->chip->irq_set_affinity)
        return data->chip->irq_set_affinity(data, dest, force);
    return -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
    data = data->parent_data;
    if (data->chip->irq_set_type)
        return data->chip->irq_set_type(data, type);
    return -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
    data = data->parent_data;
    if (data->chip->irq_set_vcpu_affinity)
        return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
    return -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
    data = data->parent_data;
    if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (data->chip->irq_set_wake)
        return data->chip->irq_set_wake(data, on);
    return -ENOSYS;
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_request_resources)
        return data->chip->irq_request_resources(data);
    return 0;
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_release_resources)
        data->chip->irq_release_resources(data);
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val)
{
    data = data->parent_data;
    if (!data || !data->chip->irq_set_irqchip_state)
        return 0;
    return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
    data = data->parent_data;
    if (!data || !data->chip->irq_get_irqchip_state)
        return 0;
    return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
    for (data = data->parent_data; data; data = data->parent_data)
        if (data->chip && data->chip->irq_retrigger)
            return data->chip->irq_retrigger(data);
    return 0;
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
    struct irq_data *pos = nullptr;
    for (; data; data = data->parent_data)
        if (data->chip && data->chip->irq_compose_msi_msg) {
            pos = data;
            break;
        }
    if (!pos)
        return -ENOSYS;
    pos->chip->irq_compose_msi_msg(pos, msg);
    return 0;
}

