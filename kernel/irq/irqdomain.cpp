// Interrupt domains: creation and removal, the reverse map from hardware
// numbers to chip levels, firmware-specifier translation and mapping.
// The hierarchical allocation lives in irqdomain_hierarchy.cpp.
#define pr_fmt(fmt) "irq: " fmt

#include "irqdomain_internal.h"

#include <norix/errno.h>
#include <norix/mmzone.h>
#include <norix/of.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains;

static const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
    return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

const struct fwnode_operations irqchip_fwnode_ops = {
    .get_name = irqchip_fwnode_get_name,
};

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
    auto *fwid = static_cast<struct irqchip_fwid *>(kzalloc(sizeof(struct irqchip_fwid), GFP_KERNEL));
    char *n;

    switch (type) {
    case IRQCHIP_FWNODE_NAMED:
        n = kasprintf(GFP_KERNEL, "%s", name);
        break;
    case IRQCHIP_FWNODE_NAMED_ID:
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
        break;
    default:
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
        break;
    }
    if (!fwid || !n) {
        kfree(fwid);
        kfree(n);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    fwid->pa = pa;
    fwnode_init(&fwid->fwnode, &irqchip_fwnode_ops);
    return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
    if (!fwnode || WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    auto *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
    kfree(fwid->name);
    kfree(fwid);
}

static int alloc_name(struct irq_domain *domain, const char *base, enum irq_domain_bus_token bus_token)
{
    if (bus_token == DOMAIN_BUS_ANY)
        domain->name = kasprintf(GFP_KERNEL, "%s", base);
    else
        domain->name = kasprintf(GFP_KERNEL, "%s-%d", base, bus_token);
    if (!domain->name)
        return -ENOMEM;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    return 0;
}

static int alloc_fwnode_name(struct irq_domain *domain, const struct fwnode_handle *fwnode)
{
    struct device_node *np = to_of_node(fwnode);
    char *name = kasprintf(GFP_KERNEL, "%pOF", np);
    if (!name)
        return -ENOMEM;
    // A domain name is a debugfs file name: no path separators.
    for (char *p = name; *p; p++)
        if (*p == '/')
            *p = ':';
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    return 0;
}

static int alloc_unknown_name(struct irq_domain *domain)
{
    int id = atomic_inc_return(&unknown_domains);
    domain->name = kasprintf(GFP_KERNEL, "unknown-%d", id);
    if (!domain->name)
        return -ENOMEM;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    return 0;
}

static int irq_domain_set_name(struct irq_domain *domain, struct fwnode_handle *fwnode)
{
    if (is_fwnode_irqchip(fwnode)) {
        auto *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
        switch (fwid->type) {
        case IRQCHIP_FWNODE_NAMED:
        case IRQCHIP_FWNODE_NAMED_ID:
            return alloc_name(domain, fwid->name, DOMAIN_BUS_ANY);
        default:
            domain->name = fwid->name;
            return 0;
        }
    }
    if (is_of_node(fwnode))
        return alloc_fwnode_name(domain, fwnode);
    if (fwnode)
        pr_err("Invalid fwnode type for irqdomain\n");
    return alloc_unknown_name(domain);
}

static struct irq_domain *__irq_domain_create(struct fwnode_handle *fwnode, unsigned int size,
                                              irq_hw_number_t hwirq_max, int direct_max,
                                              const struct irq_domain_ops *ops, void *host_data)
{
    // Direct (identity) mapping is not supported.
    if (WARN_ON(direct_max))
        return nullptr;

    size_t bytes = sizeof(struct irq_domain);
    if (__builtin_mul_overflow((size_t)size, sizeof(void *), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(struct irq_domain), &bytes))
        bytes = SIZE_MAX;
    auto *domain = static_cast<struct irq_domain *>(kzalloc(bytes, GFP_KERNEL));
    if (!domain)
        return nullptr;

    if (irq_domain_set_name(domain, fwnode)) {
        kfree(domain);
        return nullptr;
    }

    domain->fwnode = fwnode_handle_get(fwnode);
    fwnode_dev_initialized(domain->fwnode, true);

    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    mutex_init(&domain->mutex);
    domain->root = domain;
    if (ops && ops->alloc)
        domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
    return domain;
}

static void __irq_domain_publish(struct irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    pr_debug("Added domain %s\n", domain->name);
}

static void irq_domain_free(struct irq_domain *domain)
{
    fwnode_dev_initialized(domain->fwnode, false);
    fwnode_handle_put(domain->fwnode);
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
    kfree(domain);
}

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, unsigned int size, irq_hw_number_t hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = __irq_domain_create(fwnode, size, hwirq_max, direct_max, ops, host_data);
    if (domain)
        __irq_domain_publish(domain);
    return domain;
}

struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    return irq_domain_create_linear(of_fwnode_handle(of_node), size, ops, host_data);
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
                                               struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
                                               void *host_data)
{
    struct irq_domain *domain;
    if (size)
        domain = __irq_domain_create(fwnode, size, size, 0, ops, host_data);
    else
        domain = __irq_domain_create(fwnode, 0, ~0UL, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (parent)
        domain->root = parent->root;
    domain->parent = parent;
    domain->flags |= flags;
    __irq_domain_publish(domain);
    return domain;
}

struct irq_domain *irq_domain_add_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
                                            struct device_node *node, const struct irq_domain_ops *ops,
                                            void *host_data)
{
    return irq_domain_create_hierarchy(parent, flags, size, of_fwnode_handle(node), ops, host_data);
}

static bool irq_domain_has_mappings(struct irq_domain *domain)
{
    return domain->mapcount || !radix_tree_empty(&domain->revmap_tree);
}

// A domain that still maps interrupts is kept: its lines' chip levels
// point into it and the root handler may resolve through it at any time.
void irq_domain_remove(struct irq_domain *domain)
{
    if (WARN(irq_domain_has_mappings(domain), "irq: domain %s still holds mappings, not removed\n",
             domain->name))
        return;

    mutex_lock(&irq_domain_mutex);
    list_del(&domain->link);
    if (unlikely(irq_default_domain == domain))
        irq_set_default_host(nullptr);
    mutex_unlock(&irq_domain_mutex);

    pr_debug("Removed domain %s\n", domain->name);
    irq_domain_free(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    mutex_lock(&irq_domain_mutex);
    domain->bus_token = bus_token;
    char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
    if (!name) {
        mutex_unlock(&irq_domain_mutex);
        return;
    }
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
    else
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    domain->name = name;
    mutex_unlock(&irq_domain_mutex);
}

struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                            const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(fwnode, size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        int rc = irq_alloc_descs(first_irq, first_irq, size, 0);
        if (rc < 0)
            pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(domain, first_irq, 0, size);
    }
    return domain;
}

struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
                                            unsigned int first_irq, irq_hw_number_t first_hwirq,
                                            const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain =
        __irq_domain_add(fwnode, first_hwirq + size, first_hwirq + size, 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, size);
    return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         irq_hw_number_t first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data)
{
    return irq_domain_create_legacy(of_fwnode_handle(of_node), size, first_irq, first_hwirq, ops, host_data);
}

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
    struct irq_domain *h, *found = nullptr;
    struct fwnode_handle *fwnode = fwspec->fwnode;

    mutex_lock(&irq_domain_mutex);
    list_for_each_entry(h, &irq_domain_list, link) {
        int rc;
        if (h->ops && h->ops->select && fwspec->param_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops && h->ops->match)
            rc = h->ops->match(h, to_of_node(fwnode), bus_token);
        else
            rc = (fwnode != nullptr) && (h->fwnode == fwnode) &&
                 ((bus_token == DOMAIN_BUS_ANY) || (h->bus_token == bus_token));
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

void irq_set_default_host(struct irq_domain *domain)
{
    pr_debug("Default domain set to @0x%p\n", domain);
    irq_default_domain = domain;
}

struct irq_domain *irq_get_default_host(void) { return irq_default_domain; }

void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    if (hwirq < domain->revmap_size)
        rcu_assign_pointer(domain->revmap[hwirq], nullptr);
    else
        radix_tree_delete(&domain->revmap_tree, hwirq);
}

void irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq, struct irq_data *irq_data)
{
    // Readers are root handlers in interrupt context, under RCU only.
    if (hwirq < domain->revmap_size)
        rcu_assign_pointer(domain->revmap[hwirq], irq_data);
    else
        radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
}

static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
    struct irq_data *irq_data = irq_get_irq_data(irq);
    if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
        return;

    irq_hw_number_t hwirq = irq_data->hwirq;
    mutex_lock(&domain->root->mutex);
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    smp_mb();
    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    domain->mapcount--;
    irq_domain_clear_mapping(domain, hwirq);
    mutex_unlock(&domain->root->mutex);
}

int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);

    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
        return -EINVAL;
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
        return -EINVAL;

    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret != 0) {
            // -EPERM: reserved by firmware, a quiet refusal.
            if (ret != -EPERM)
                pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            return ret;
        }
    }
    domain->mapcount++;
    irq_domain_set_mapping(domain, hwirq, irq_data);
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
    mutex_lock(&domain->root->mutex);
    int ret = irq_domain_associate_locked(domain, virq, hwirq);
    mutex_unlock(&domain->root->mutex);
    return ret;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count)
{
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

// A new number for hardware number `hwirq`: near it when possible.
int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
                           const struct irq_affinity_desc *affinity)
{
    if (virq >= 0)
        return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
    unsigned int hint = hwirq % nr_irqs;
    if (hint == 0)
        hint++;
    virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
    if (virq <= 0 && hint > 1)
        virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
    return virq;
}

static int of_node_to_nid(struct device_node *np) { return 0; }

static unsigned int irq_create_mapping_affinity_locked(struct irq_domain *domain, irq_hw_number_t hwirq,
                                                       const struct irq_affinity_desc *affinity)
{
    struct device_node *of_node = to_of_node(domain->fwnode);
    int virq = irq_domain_alloc_descs(-1, 1, hwirq, of_node_to_nid(of_node), affinity);
    if (virq <= 0) {
        pr_debug("-> virq allocation failed\n");
        return 0;
    }
    if (irq_domain_associate_locked(domain, virq, hwirq)) {
        irq_free_desc(virq);
        return 0;
    }
    if (of_node)
        pr_debug("irq %lu on domain %pOF mapped to virtual irq %u\n", hwirq, of_node, virq);
    else
        pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq, "<no-node>", virq);
    return virq;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, irq_hw_number_t hwirq,
                                         const struct irq_affinity_desc *affinity)
{
    if (domain == nullptr)
        domain = irq_default_domain;
    if (WARN(!domain, "%s(, %lx) called with NULL domain\n", __func__, hwirq))
        return 0;

    mutex_lock(&domain->root->mutex);
    int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        pr_debug("existing mapping on virq %d\n", virq);
        goto out;
    }
    virq = irq_create_mapping_affinity_locked(domain, hwirq, affinity);
out:
    mutex_unlock(&domain->root->mutex);
    return virq;
}

static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
                                unsigned int *type)
{
    if (d->ops->translate)
        return d->ops->translate(d, fwspec, hwirq, type);
    if (d->ops->xlate)
        return d->ops->xlate(d, to_of_node(fwspec->fwnode), fwspec->param, fwspec->param_count, hwirq, type);
    *hwirq = fwspec->param[0];
    return 0;
}

void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
                               struct irq_fwspec *fwspec)
{
    fwspec->fwnode = of_fwnode_handle(np);
    fwspec->param_count = count;
    for (unsigned int i = 0; i < count; i++)
        fwspec->param[i] = args[i];
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
    struct irq_domain *domain;
    irq_hw_number_t hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    int virq;

    if (fwspec->fwnode) {
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        struct device_node *np = to_of_node(fwspec->fwnode);
        if (np)
            pr_warn("no irq domain found for %pOF !\n", np);
        else
            pr_warn("no irq domain found for %s !\n", "<no-node>");
        return 0;
    }
    if (irq_domain_translate(domain, fwspec, &hwirq, &type))
        return 0;
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;

    mutex_lock(&domain->root->mutex);
    virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        // The same specifier maps to the same number; a conflicting
        // trigger is refused rather than silently changed.
        if (type == IRQ_TYPE_NONE || type == irq_get_trigger_type(virq))
            goto out;
        if (irq_get_trigger_type(virq) == IRQ_TYPE_NONE) {
            struct irq_data *irq_data = irq_get_irq_data(virq);
            if (!irq_data) {
                virq = 0;
                goto out;
            }
            irqd_set_trigger_type(irq_data, type);
            goto out;
        }
        struct device_node *np = to_of_node(fwspec->fwnode);
        if (np)
            pr_warn("type mismatch, failed to map hwirq-%lu for %pOF!\n", hwirq, np);
        else
            pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
        virq = 0;
        goto out;
    }

    if (irq_domain_is_hierarchy(domain)) {
        virq = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
        if (virq <= 0) {
            virq = 0;
            goto out;
        }
    } else {
        virq = irq_create_mapping_affinity_locked(domain, hwirq, nullptr);
        if (!virq)
            goto out;
    }
    {
        struct irq_data *irq_data = irq_get_irq_data(virq);
        if (WARN_ON(!irq_data)) {
            virq = 0;
            goto out;
        }
        irqd_set_trigger_type(irq_data, type);
    }
out:
    mutex_unlock(&domain->root->mutex);
    return virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
    struct irq_fwspec fwspec;
    of_phandle_args_to_fwspec(irq_data->np, irq_data->args, irq_data->args_count, &fwspec);
    return irq_create_fwspec_mapping(&fwspec);
}

void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
    if (!irq_data)
        return;
    struct irq_domain *domain = irq_data->domain;
    if (WARN_ON(domain == nullptr))
        return;
    if (irq_domain_is_hierarchy(domain)) {
        irq_domain_free_irqs(virq, 1);
    } else {
        irq_domain_disassociate(domain, virq);
        irq_free_desc(virq);
    }
}

struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, irq_hw_number_t hwirq, unsigned int *irq)
{
    struct irq_desc *desc = nullptr;
    struct irq_data *data;

    if (domain == nullptr)
        domain = irq_default_domain;
    if (domain == nullptr)
        return desc;

    rcu_read_lock();
    if (hwirq < domain->revmap_size)
        data = rcu_dereference_raw(domain->revmap[hwirq]);
    else
        data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
    if (likely(data)) {
        desc = irq_data_to_desc(data);
        if (irq)
            *irq = data->irq;
    }
    rcu_read_unlock();
    return desc;
}

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_type)
{
    struct irq_fwspec fwspec;
    of_phandle_args_to_fwspec(ctrlr, intspec, intsize, &fwspec);
    return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    if (intsize > 1)
        *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    else
        *out_type = IRQ_TYPE_NONE;
    return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->param_count < 1))
        return -EINVAL;
    *out_hwirq = fwspec->param[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->param_count < 2))
        return -EINVAL;
    *out_hwirq = fwspec->param[0];
    *out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}
