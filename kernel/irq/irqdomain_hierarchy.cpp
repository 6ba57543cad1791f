// Stacked domains: one chip level per controller from the outermost to the
// root, their allocation and release, activation, and pushing or popping
// an outermost level at run time.
#define pr_fmt(fmt) "irq: " fmt

#include "irqdomain_internal.h"

#include <norix/errno.h>
#include <norix/err.h>
#include <norix/slab.h>

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
    for (struct irq_data *irq_data = irq_get_irq_data(virq); irq_data; irq_data = irq_data->parent_data)
        if (irq_data->domain == domain)
            return irq_data;
    return nullptr;
}

static struct irq_data *irq_domain_insert_irq_data(struct irq_domain *domain, struct irq_data *child)
{
    auto *irq_data = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
    if (irq_data) {
        child->parent_data = irq_data;
        irq_data->irq = child->irq;
        irq_data->common = child->common;
        irq_data->domain = domain;
    }
    return irq_data;
}

static void __irq_domain_free_hierarchy(struct irq_data *irq_data)
{
    while (irq_data) {
        struct irq_data *tmp = irq_data;
        irq_data = irq_data->parent_data;
        kfree(tmp);
    }
}

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        struct irq_data *irq_data = irq_get_irq_data(virq + i);
        struct irq_data *tmp = irq_data->parent_data;
        irq_data->parent_data = nullptr;
        irq_data->domain = nullptr;
        __irq_domain_free_hierarchy(tmp);
    }
}

static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        struct irq_data *irq_data = irq_get_irq_data(virq + i);
        irq_data->domain = domain;
        for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
            irq_data = irq_domain_insert_irq_data(parent, irq_data);
            if (!irq_data) {
                irq_domain_free_irq_data(virq, i + 1);
                return -ENOMEM;
            }
        }
    }
    return 0;
}

// Cuts the levels below a -ENOTCONN marker; any other inconsistency fails.
static int irq_domain_trim_hierarchy(unsigned int virq)
{
    struct irq_data *tail, *irqd, *irq_data = irq_get_irq_data(virq);

    if (!irq_data->chip || IS_ERR(irq_data->chip))
        return -EINVAL;
    tail = nullptr;
    for (irqd = irq_data->parent_data; irqd; irq_data = irqd, irqd = irqd->parent_data) {
        if (irqd->chip && tail)
            return -EINVAL;
        if (!irqd->chip && !tail)
            return -EINVAL;
        if (IS_ERR(irqd->chip)) {
            if (PTR_ERR(irqd->chip) != -ENOTCONN)
                return -EINVAL;
            tail = irq_data;
        }
    }
    if (!tail)
        return 0;
    pr_info("IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
    irqd = tail;
    tail = tail->parent_data;
    irqd->parent_data = nullptr;
    __irq_domain_free_hierarchy(tail);
    return 0;
}

static void irq_domain_insert_irq(int virq)
{
    for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
        struct irq_domain *domain = data->domain;
        domain->mapcount++;
        irq_domain_set_mapping(domain, data->hwirq, data);
    }
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

static void irq_domain_remove_irq(int virq)
{
    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    synchronize_irq(virq);
    smp_mb();
    for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
        struct irq_domain *domain = data->domain;
        domain->mapcount--;
        irq_domain_clear_mapping(domain, data->hwirq);
    }
}

static int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base,
                                           unsigned int nr_irqs, void *arg)
{
    if (!domain->ops->alloc) {
        pr_debug("domain->ops->alloc() is NULL\n");
        return -ENOSYS;
    }
    return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

static void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base,
                                           unsigned int nr_irqs)
{
    if (!domain->ops->free)
        return;
    for (unsigned int i = 0; i < nr_irqs; i++)
        if (irq_domain_get_irq_data(domain, irq_base + i))
            domain->ops->free(domain, irq_base + i, 1);
}

int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
                                 void *arg, bool realloc, const struct irq_affinity_desc *affinity)
{
    int i, ret, virq;

    if (realloc && irq_base >= 0) {
        virq = irq_base;
    } else {
        virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
        if (virq < 0) {
            pr_debug("cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
            return virq;
        }
    }

    if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
        pr_debug("cannot allocate memory for IRQ%d\n", virq);
        ret = -ENOMEM;
        goto out_free_desc;
    }
    ret = irq_domain_alloc_irqs_hierarchy(domain, virq, nr_irqs, arg);
    if (ret < 0)
        goto out_free_irq_data;
    for (i = 0; i < (int)nr_irqs; i++) {
        ret = irq_domain_trim_hierarchy(virq + i);
        if (ret)
            goto out_free_irq_data;
    }
    for (i = 0; i < (int)nr_irqs; i++)
        irq_domain_insert_irq(virq + i);
    return virq;

out_free_irq_data:
    irq_domain_free_irq_data(virq, nr_irqs);
out_free_desc:
    // Reused descriptors belong to the caller.
    if (!(realloc && irq_base >= 0))
        irq_free_descs(virq, nr_irqs);
    return ret;
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const struct irq_affinity_desc *affinity)
{
    if (domain == nullptr) {
        domain = irq_get_default_host();
        if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
            return -EINVAL;
    }
    mutex_lock(&domain->root->mutex);
    int ret = irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
    mutex_unlock(&domain->root->mutex);
    return ret;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
    struct irq_data *data = irq_get_irq_data(virq);
    if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
        return;
    struct irq_domain *domain = data->domain;

    mutex_lock(&domain->root->mutex);
    for (unsigned int i = 0; i < nr_irqs; i++)
        irq_domain_remove_irq(virq + i);
    irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
    mutex_unlock(&domain->root->mutex);

    irq_domain_free_irq_data(virq, nr_irqs);
    irq_free_descs(virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
    if (!domain->parent)
        return -ENOSYS;
    return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
    if (!domain->parent)
        return;
    irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
                                  const struct irq_chip *chip, void *chip_data)
{
    struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
    if (!irq_data)
        return -ENOENT;
    irq_data->hwirq = hwirq;
    irq_data->chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
    irq_data->chip_data = chip_data;
    return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
                         const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
                         void *handler_data, const char *handler_name)
{
    irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
    __irq_set_handler(virq, handler, 0, handler_name);
    irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
    irq_data->hwirq = 0;
    irq_data->chip = &no_irq_chip;
    irq_data->chip_data = nullptr;
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
        if (irq_data)
            irq_domain_reset_irq_data(irq_data);
    }
    irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_set_handler_data(virq + i, nullptr);
        irq_set_handler(virq + i, nullptr);
    }
    irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
    struct irq_data *irqd = irq_domain_get_irq_data(domain, virq);
    if (!irqd)
        return -EINVAL;
    irqd->chip = static_cast<struct irq_chip *>(ERR_PTR(-ENOTCONN));
    return 0;
}

static void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
    if (irq_data && irq_data->domain) {
        struct irq_domain *domain = irq_data->domain;
        if (domain->ops->deactivate)
            domain->ops->deactivate(domain, irq_data);
        if (irq_data->parent_data)
            __irq_domain_deactivate_irq(irq_data->parent_data);
    }
}

static int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
    int ret = 0;
    if (irqd && irqd->domain) {
        struct irq_domain *domain = irqd->domain;
        if (irqd->parent_data)
            ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
        if (!ret && domain->ops->activate) {
            ret = domain->ops->activate(domain, irqd, reserve);
            // Undo the levels already activated below this one.
            if (ret && irqd->parent_data)
                __irq_domain_deactivate_irq(irqd->parent_data);
        }
    }
    return ret;
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
    if (irqd_is_activated(irq_data))
        return 0;
    int ret = __irq_domain_activate_irq(irq_data, reserve);
    if (!ret)
        irqd_set(irq_data, IRQD_ACTIVATED);
    return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
    if (irqd_is_activated(irq_data)) {
        __irq_domain_deactivate_irq(irq_data);
        irqd_clear(irq_data, IRQD_ACTIVATED);
    }
}

int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
    struct irq_desc *desc = irq_to_desc(virq);
    if (!desc)
        return -EINVAL;
    // Changing the hierarchy of a line in use is not safe.
    if (WARN_ON(desc->action))
        return -EBUSY;
    if (domain == nullptr)
        return -EINVAL;
    if (WARN_ON(!irq_domain_is_hierarchy(domain)))
        return -EINVAL;

    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (!irq_data)
        return -EINVAL;
    if (domain->parent != irq_data->domain)
        return -EINVAL;

    auto *parent_irq_data = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
    if (!parent_irq_data)
        return -ENOMEM;

    mutex_lock(&domain->root->mutex);
    // The copy of the old outermost level becomes its parent.
    *parent_irq_data = *irq_data;
    irq_data->parent_data = parent_irq_data;
    irq_data->domain = domain;
    irq_data->mask = 0;
    irq_data->hwirq = 0;
    irq_data->chip = nullptr;
    irq_data->chip_data = nullptr;

    int rv = irq_domain_alloc_irqs_hierarchy(domain, virq, 1, arg);
    if (rv) {
        *irq_data = *parent_irq_data;
        kfree(parent_irq_data);
        goto error;
    }
    irq_domain_set_mapping(parent_irq_data->domain, parent_irq_data->hwirq, parent_irq_data);
    irq_domain_set_mapping(domain, irq_data->hwirq, irq_data);
    domain->mapcount++;
error:
    mutex_unlock(&domain->root->mutex);
    return rv;
}

int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
    struct irq_desc *desc = irq_to_desc(virq);
    if (!desc)
        return -EINVAL;
    if (WARN_ON(desc->action))
        return -EBUSY;
    if (domain == nullptr)
        return -EINVAL;
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (!irq_data)
        return -EINVAL;
    struct irq_data *tmp_irq_data = irq_domain_get_irq_data(domain, virq);
    // Only the outermost level can go, and only when one remains below.
    if (WARN_ON(tmp_irq_data != irq_data))
        return -EINVAL;
    if (WARN_ON(irq_data->domain != domain))
        return -EINVAL;
    struct irq_data *parent_irq_data = irq_data->parent_data;
    if (WARN_ON(!parent_irq_data))
        return -EINVAL;

    mutex_lock(&domain->root->mutex);
    irq_data->parent_data = nullptr;
    irq_domain_clear_mapping(domain, irq_data->hwirq);
    domain->mapcount--;
    irq_domain_free_irqs_hierarchy(domain, virq, 1);
    *irq_data = *parent_irq_data;
    irq_domain_set_mapping(irq_data->domain, irq_data->hwirq, irq_data);
    mutex_unlock(&domain->root->mutex);

    kfree(parent_irq_data);
    return 0;
}
