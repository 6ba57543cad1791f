// Interrupt affinity: which CPUs a line is routed to, applied to the chip
// filtered to online CPUs, chosen at start-up, and moved away from a CPU
// that goes offline and back when a managed line's CPU returns.
#include "internals.h"

#include <norix/cpu.h>
#include <norix/interrupt.h>
#include <norix/irq.h>
#include <norix/irqdesc.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/smp.h>

#include <norix/jiffies.h>

static bool irqd_can_balance(struct irq_data *d)
{
    return !(irqd_is_per_cpu(d) || (__irqd_to_state(d) & IRQD_NO_BALANCING));
}

static unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
    unsigned int i;
    for_each_cpu(i, mask)
        if (i != cpu)
            return i;
    return nr_cpu_ids;
}

// Ten messages per five seconds for each of the migration reports.
static DEFINE_RATELIMIT_STATE(migrate_debug_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(migrate_warn_rs, 5 * HZ, 10);

// Scratch masks, each under its own lock nested in the descriptor lock.
static DEFINE_RAW_SPINLOCK(tmp_mask_lock);
static struct cpumask tmp_mask;
static DEFINE_RAW_SPINLOCK(setup_mask_lock);
static struct cpumask setup_mask;

static void irq_set_thread_affinity(struct irq_desc *desc)
{
    for (struct irqaction *action = desc->action; action; action = action->next) {
        if (action->thread)
            set_bit(IRQTF_AFFINITY, &action->thread_flags);
        if (action->secondary && action->secondary->thread)
            set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
    }
}

static void irq_validate_effective_affinity(struct irq_data *data)
{
    const struct cpumask *m = irq_data_get_effective_affinity_mask(data);
    if (!cpumask_empty(m))
        return;
    pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n", data->chip->name,
                 data->irq);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    struct irq_chip *chip = irq_data_get_irq_chip(data);
    int ret;

    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;

    // No CPU isolation: every CPU does housekeeping, so the mask stands.
    raw_spin_lock(&tmp_mask_lock);
    if (force) {
        ret = chip->irq_set_affinity(data, mask, true);
    } else {
        cpumask_and(&tmp_mask, mask, cpu_online_mask);
        if (cpumask_empty(&tmp_mask))
            ret = -EINVAL;
        else
            ret = chip->irq_set_affinity(data, &tmp_mask, false);
    }
    raw_spin_unlock(&tmp_mask_lock);

    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        cpumask_copy(desc->irq_common_data.affinity, mask);
        fallthrough;
    case IRQ_SET_MASK_OK_NOCOPY:
        irq_validate_effective_affinity(data);
        irq_set_thread_affinity(desc);
        ret = 0;
    }
    return ret;
}

static int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_chip *chip = irq_data_get_irq_chip(data);
    int ret;

    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;

    // Not yet activated: the chip takes the mask at activation.
    if (irqd_affinity_on_activate(data) && !irqd_is_activated(data)) {
        cpumask_copy(irq_data_to_desc(data)->irq_common_data.affinity, mask);
        irq_data_update_effective_affinity(data, mask);
        irqd_set(data, IRQD_AFFINITY_SET);
        return 0;
    }
    ret = irq_do_set_affinity(data, mask, force);

    struct irq_desc *desc = irq_data_to_desc(data);
    if (desc->affinity_notify) {
        kref_get(&desc->affinity_notify->kref);
        // Already queued: that run reports the newest mask anyway.
        if (!schedule_work(&desc->affinity_notify->work))
            kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
    }
    irqd_set(data, IRQD_AFFINITY_SET);
    return ret;
}

int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    int ret = 0;

    if (!desc)
        return -EINVAL;
    // Only a line that is neither started nor managed may change.
    if (irqd_is_started(&desc->irq_data) || irqd_affinity_is_managed(&desc->irq_data)) {
        ret = -EBUSY;
        goto out;
    }
    {
        bool activated = irqd_is_activated(&desc->irq_data);
        if (activated)
            irq_domain_deactivate_irq(&desc->irq_data);
        if (affinity->is_managed) {
            irqd_set(&desc->irq_data, IRQD_AFFINITY_MANAGED);
            irqd_set(&desc->irq_data, IRQD_MANAGED_SHUTDOWN);
        }
        cpumask_copy(desc->irq_common_data.affinity, &affinity->mask);
        if (activated)
            irq_domain_activate_irq(&desc->irq_data, false);
    }
out:
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return -EINVAL;
    // The caller keeps the mask alive while it is the hint.
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    if (m && setaffinity)
        __irq_set_affinity(irq, m, false);
    return 0;
}

static void irq_affinity_notify(struct work_struct *work)
{
    struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
    struct irq_desc *desc = irq_to_desc(notify->irq);
    struct cpumask cpumask;
    unsigned long flags;

    if (desc) {
        raw_spin_lock_irqsave(&desc->lock, flags);
        cpumask_copy(&cpumask, desc->irq_common_data.affinity);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &cpumask);
    }
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    struct irq_desc *desc = irq_to_desc(irq);
    struct irq_affinity_notify *old_notify;
    unsigned long flags;

    if (!desc || (desc->istate & IRQS_NMI))
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify);
    }

    raw_spin_lock_irqsave(&desc->lock, flags);
    old_notify = desc->affinity_notify;
    desc->affinity_notify = notify;
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    if (old_notify) {
        // A queued run held its own reference.
        if (cancel_work_sync(&old_notify->work))
            kref_put(&old_notify->kref, old_notify->release);
        kref_put(&old_notify->kref, old_notify->release);
    }
    return 0;
}

static int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    int ret;

    if (!desc)
        return -EINVAL;
    raw_spin_lock_irqsave(&desc->lock, flags);
    ret = irq_set_affinity_locked(irq_desc_get_irq_data(desc), mask, force);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, false); }
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, true); }

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
    if (!desc || !irqd_can_balance(&desc->irq_data) || !desc->irq_data.chip ||
        !desc->irq_data.chip->irq_set_affinity)
        return false;
    return true;
}

bool irq_can_set_affinity(unsigned int irq) { return __irq_can_set_affinity(irq_to_desc(irq)); }

bool irq_can_set_affinity_usr(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

int irq_setup_affinity(struct irq_desc *desc)
{
    struct irq_data *d = &desc->irq_data;
    int ret;

    if (!__irq_can_set_affinity(desc))
        return 0;

    raw_spin_lock(&setup_mask_lock);
    const struct cpumask *set = &irq_default_affinity;
    if (irqd_affinity_is_managed(d) || irqd_affinity_was_set(d)) {
        if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
            set = desc->irq_common_data.affinity;
        else
            irqd_clear(d, IRQD_AFFINITY_SET);
    }
    cpumask_and(&setup_mask, cpu_online_mask, set);
    if (cpumask_empty(&setup_mask))
        cpumask_copy(&setup_mask, cpu_online_mask);
    ret = irq_do_set_affinity(d, &setup_mask, false);
    raw_spin_unlock(&setup_mask_lock);
    return ret;
}

// Moves one line off the outgoing CPU; true when its affinity was broken.
static bool migrate_one_irq(struct irq_desc *desc)
{
    struct irq_data *d = irq_desc_get_irq_data(desc);
    struct irq_chip *chip = irq_data_get_irq_chip(d);
    bool maskchip = !irqd_irq_masked(d);
    const struct cpumask *affinity;
    bool brokeaff = false;
    int err;

    if (!chip || !chip->irq_set_affinity) {
        pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
        return false;
    }
    if (irqd_is_per_cpu(d) || !irqd_is_started(d))
        return false;

    affinity = irq_data_get_effective_affinity_mask(d);
    if (cpumask_empty(affinity))
        affinity = desc->irq_common_data.affinity;
    if (!cpumask_intersects(affinity, cpu_online_mask) && cpumask_any_but(affinity, smp_processor_id()) < nr_cpu_ids) {
        pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
                nr_cpu_ids, cpumask_bits(affinity), d->irq, smp_processor_id());
    } else if (!cpumask_test_cpu(smp_processor_id(), affinity)) {
        return false;
    }

    if (maskchip && chip->irq_mask)
        chip->irq_mask(d);

    affinity = desc->irq_common_data.affinity;
    if (!cpumask_intersects(affinity, cpu_online_mask)) {
        if (irqd_affinity_is_managed(d)) {
            irqd_set(d, IRQD_MANAGED_SHUTDOWN);
            irq_shutdown_and_deactivate(desc);
            return false;
        }
        affinity = cpu_online_mask;
        brokeaff = true;
    }

    err = irq_do_set_affinity(d, affinity, false);
    if (err == -ENOSPC && !irqd_affinity_is_managed(d) && affinity != cpu_online_mask) {
        pr_debug("IRQ%u: set affinity failed for %*pbl, re-try with online CPUs\n", d->irq,
                 nr_cpu_ids, cpumask_bits(affinity));
        affinity = cpu_online_mask;
        brokeaff = true;
        err = irq_do_set_affinity(d, affinity, false);
    }
    if (err) {
        if (__ratelimit(&migrate_warn_rs))
            pr_warn("IRQ%u: set affinity failed(%d).\n", d->irq, err);
        brokeaff = false;
    }

    if (maskchip && chip->irq_unmask)
        chip->irq_unmask(d);
    return brokeaff;
}

void irq_migrate_all_off_this_cpu(void)
{
    for (unsigned int irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        raw_spin_lock(&desc->lock);
        bool affinity_broken = migrate_one_irq(desc);
        raw_spin_unlock(&desc->lock);
        if (affinity_broken && __ratelimit(&migrate_debug_rs))
            pr_debug("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
    }
}

static bool hk_should_isolate(struct irq_data *data, unsigned int cpu) { return false; }

static void irq_restore_affinity_of_irq(struct irq_desc *desc, unsigned int cpu)
{
    struct irq_data *data = irq_desc_get_irq_data(desc);
    const struct cpumask *affinity = desc->irq_common_data.affinity;

    if (!irqd_affinity_is_managed(data) || !desc->action || !irq_data_get_irq_chip(data) ||
        !cpumask_test_cpu(cpu, affinity) || (desc->istate & IRQS_SUSPENDED))
        return;

    if (irqd_is_managed_and_shutdown(data)) {
        irq_startup(desc, true, false);
        return;
    }
    // A single-target line stays where it is unless isolation says to move.
    if (!irqd_is_single_target(data) || hk_should_isolate(data, cpu))
        irq_set_affinity_locked(data, affinity, false);
}

int irq_affinity_online_cpu(unsigned int cpu)
{
    irq_lock_sparse();
    for (unsigned int irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        irq_restore_affinity_of_irq(desc, cpu);
        raw_spin_unlock_irq(&desc->lock);
    }
    irq_unlock_sparse();
    return 0;
}
