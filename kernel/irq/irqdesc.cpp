// Interrupt descriptors: the sparse store that holds them by number, their
// allocation and release, the dispatch entry points, the locked lookups the
// setters use, the event counters and the per-CPU-devid partitions.

#include "internals.h"

#include <norix/errno.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kernel_stat.h>
#include <norix/maple_tree.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/smp.h>

// Numbers above this cannot be stored.
#define MAX_SPARSE_IRQS INT_MAX

unsigned int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;
DEFINE_PER_CPU(struct kernel_stat, kstat);

static DEFINE_MUTEX(sparse_irq_lock);
static struct maple_tree sparse_irqs = MTREE_INIT(sparse_irqs, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);

// "irqaffinity=": the default target CPUs of new lines; the boot CPU is
// always among them so that the mask is never empty.
static int __init irq_affinity_setup(char *str)
{
    if (cpulist_parse(str, &irq_default_affinity))
        cpumask_clear(&irq_default_affinity);
    for (unsigned int cpu = nr_cpu_ids; cpu < nr_cpumask_bits; cpu++)
        cpumask_clear_cpu(cpu, &irq_default_affinity);
    cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
    return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

static void init_irq_default_affinity(void)
{
    if (cpumask_empty(&irq_default_affinity))
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            cpumask_set_cpu(cpu, &irq_default_affinity);
}

void irq_lock_sparse(void) { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse(void) { mutex_unlock(&sparse_irq_lock); }

struct irq_desc *irq_to_desc(unsigned int irq)
{
    rcu_read_lock();
    auto *desc = static_cast<struct irq_desc *>(mtree_load(&sparse_irqs, irq));
    rcu_read_unlock();
    return desc;
}

static void irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
    MA_STATE(mas, &sparse_irqs, irq, irq);
    mtree_lock(&sparse_irqs);
    WARN_ON(mas_store_gfp(&mas, desc, GFP_KERNEL) != 0);
    mtree_unlock(&sparse_irqs);
}

static void delete_irq_desc(unsigned int irq)
{
    mtree_lock(&sparse_irqs);
    MA_STATE(mas, &sparse_irqs, irq, irq);
    mas_erase(&mas);
    mtree_unlock(&sparse_irqs);
}

// The lowest start of `cnt` free numbers within [from, MAX_SPARSE_IRQS), or
// a value at or above MAX_SPARSE_IRQS when there is none.
static unsigned int irq_find_free_area(unsigned int from, unsigned int cnt)
{
    MA_STATE(mas, &sparse_irqs, 0, 0);
    mtree_lock(&sparse_irqs);
    int ret = mas_empty_area(&mas, from, MAX_SPARSE_IRQS - 1, cnt);
    mtree_unlock(&sparse_irqs);
    return ret ? MAX_SPARSE_IRQS : (unsigned int)mas.index;
}

unsigned int irq_get_next_irq(unsigned int offset)
{
    unsigned long index = offset;
    if (offset >= nr_irqs)
        return nr_irqs;
    rcu_read_lock();
    auto *desc = static_cast<struct irq_desc *>(mt_find(&sparse_irqs, &index, nr_irqs - 1));
    // mt_find leaves index past the entry it found: the number is the
    // descriptor's own.
    unsigned int irq = desc ? desc->irq_data.irq : nr_irqs;
    rcu_read_unlock();
    return irq;
}

static void irq_kobj_release(struct kobject *kobj)
{
    struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
    free_percpu(desc->kstat_irqs);
    kfree(desc->percpu_enabled);
    kfree(desc);
}

static const struct kobj_type irq_kobj_type = {
    .release = irq_kobj_release,
};

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node, const struct cpumask *affinity,
                              struct module *owner)
{
    desc->irq_common_data.handler_data = nullptr;
    desc->irq_common_data.msi_desc = nullptr;
    desc->irq_data.common = &desc->irq_common_data;
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    irq_settings_clr(desc, _IRQF_MODIFY_MASK);
    irq_settings_set(desc, _IRQ_DEFAULT_INIT_FLAGS);
    irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->tot_count = 0;
    desc->name = nullptr;
    desc->owner = owner;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
    cpumask_copy(desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
}

static struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags, const struct cpumask *affinity,
                                   struct module *owner)
{
    auto *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(struct irq_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    desc->kstat_irqs = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), 4));
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    mutex_init(&desc->request_mutex);
    init_waitqueue_head(&desc->wait_for_threads);
    raw_spin_lock_init(&desc->lock);
    cpumask_clear(desc->irq_common_data.affinity);
    cpumask_clear(desc->irq_common_data.effective_affinity);
    desc_set_defaults(irq, desc, node, affinity, owner);
    irqd_set(&desc->irq_data, flags);
    kobject_init(&desc->kobj, &irq_kobj_type);
    irq_resend_init(desc);
    return desc;
}

static void delayed_free_desc(struct rcu_head *rhp)
{
    struct irq_desc *desc = container_of(rhp, struct irq_desc, rcu);
    kobject_put(&desc->kobj);
}

static void free_desc(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    kfree(desc->dev_name);
    desc->dev_name = nullptr;
    delete_irq_desc(irq);
    // Lock-free readers may still hold the descriptor: it goes after a grace
    // period.
    call_rcu(&desc->rcu, delayed_free_desc);
}

static void free_descs_locked(unsigned int from, unsigned int cnt)
{
    for (unsigned int i = 0; i < cnt; i++)
        free_desc(from + i);
}

static int alloc_descs(unsigned int start, unsigned int cnt, int node, const struct irq_affinity_desc *affinity,
                       struct module *owner)
{
    if (affinity) {
        for (unsigned int i = 0; i < cnt; i++)
            if (cpumask_empty(&affinity[i].mask))
                return -EINVAL;
    }
    for (unsigned int i = 0; i < cnt; i++) {
        const struct cpumask *mask = nullptr;
        unsigned int flags = 0;
        if (affinity) {
            if (affinity->is_managed)
                flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
            flags |= IRQD_AFFINITY_SET;
            mask = &affinity->mask;
            affinity++;
        }
        struct irq_desc *desc = alloc_desc(start + i, node, flags, mask, owner);
        if (!desc) {
            // Undo this call's descriptors, last first.
            while (i--)
                free_desc(start + i);
            return -ENOMEM;
        }
        irq_insert_desc(start + i, desc);
    }
    return start;
}

static int irq_expand_nr_irqs(unsigned int nr)
{
    if (nr > MAX_SPARSE_IRQS)
        return -ENOMEM;
    nr_irqs = nr;
    return 0;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct irq_affinity_desc *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = irq;
    }

    mutex_lock(&sparse_irq_lock);
    int ret;
    unsigned int start = irq_find_free_area(from, cnt);
    if (irq >= 0 && start != (unsigned int)irq) {
        ret = -EEXIST;
        goto unlock;
    }
    if (start >= MAX_SPARSE_IRQS) {
        ret = -ENOSPC;
        goto unlock;
    }
    if (start + cnt > nr_irqs) {
        ret = irq_expand_nr_irqs(start + cnt);
        if (ret)
            goto unlock;
    }
    ret = alloc_descs(start, cnt, node, affinity, owner);
unlock:
    mutex_unlock(&sparse_irq_lock);
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= nr_irqs || (from + cnt) > nr_irqs)
        return;
    mutex_lock(&sparse_irq_lock);
    free_descs_locked(from, cnt);
    mutex_unlock(&sparse_irq_lock);
}

int __weak arch_probe_nr_irqs(void) { return NR_IRQS; }
int __weak arch_early_irq_init(void) { return 0; }

int __init early_irq_init(void)
{
    init_irq_default_affinity();

    int initcnt = arch_probe_nr_irqs();
    pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
    if ((unsigned int)initcnt > nr_irqs)
        nr_irqs = initcnt;

    for (int i = 0; i < initcnt; i++) {
        struct irq_desc *desc = alloc_desc(i, 0, 0, nullptr, nullptr);
        if (!desc)
            panic("early_irq_init: cannot allocate descriptor %d\n", i);
        irq_insert_desc(i, desc);
    }
    return arch_early_irq_init();
}

int handle_irq_desc(struct irq_desc *desc)
{
    if (!desc)
        return -EINVAL;
    generic_handle_irq_desc(desc);
    return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = handle_irq_desc(irq_to_desc(irq));
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_nmi(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    WARN_ON_ONCE(!in_nmi());
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
        bool percpu_devid = irq_settings_has(desc, IRQ_PER_CPU_DEVID);
        if ((check & IRQ_GET_DESC_CHECK_PERCPU) == IRQ_GET_DESC_CHECK_PERCPU) {
            if (!percpu_devid)
                return nullptr;
        } else if (percpu_devid) {
            return nullptr;
        }
    }
    if (bus)
        chip_bus_lock(desc);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

void __kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
    __this_cpu_inc(*desc->kstat_irqs);
    __this_cpu_inc(kstat.irqs_sum);
}

void kstat_incr_irq_this_cpu(unsigned int irq) { kstat_incr_irqs_this_cpu(irq_to_desc(irq)); }

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
    unsigned int sum = 0;
    rcu_read_lock();
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && desc->kstat_irqs) {
        if (!irq_settings_has(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEVID) && !(desc->istate & IRQS_NMI)) {
            sum = READ_ONCE(desc->tot_count);
        } else {
            unsigned int cpu;
            for_each_possible_cpu(cpu)
                sum += READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu));
        }
    }
    rcu_read_unlock();
    return sum;
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
    if (!desc->percpu_enabled)
        return -ENOMEM;
    desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
    irq_set_percpu_devid_flags(irq);
    return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    if (affinity)
        cpumask_copy(affinity, desc->percpu_affinity);
    return 0;
}
