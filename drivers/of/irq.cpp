// Interrupts in the device tree: the interrupt-parent walk, parsing a
// node's interrupt specifiers, mapping them through the parent's domain,
// and initialising interrupt controllers from a match table, parents
// before children. Interrupt maps (nexus nodes) are not translated yet.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/errno.h>
#include <norix/irqdomain.h>
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/of_fdt.h>
#include <norix/of_irq.h>
#include <norix/printk.h>
#include <norix/slab.h>

static u32 be32_cell(const __be32 *p) { return (u32)of_read_number(p, 1); }

// The node a child's interrupts go to: its "interrupt-parent", or else its
// tree parent, up to the first node that has "#interrupt-cells".
struct device_node *of_irq_find_parent(struct device_node *child)
{
    struct device_node *p;
    struct device_node *np = of_node_get(child);

    do {
        const __be32 *parp = static_cast<const __be32 *>(of_get_property(np, "interrupt-parent", nullptr));
        if (parp)
            p = of_find_node_by_phandle(be32_cell(parp));
        else
            p = of_get_parent(np);
        of_node_put(np);
        np = p;
    } while (np && !of_get_property(np, "#interrupt-cells", nullptr));
    return np;
}

// Resolves a specifier to the controller that serves it. Only direct
// controllers are handled; a nexus with an "interrupt-map" is refused.
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
    struct device_node *ipar = of_node_get(out_irq->np);

    while (ipar) {
        if (of_get_property(ipar, "interrupt-controller", nullptr)) {
            of_node_put(out_irq->np);
            out_irq->np = ipar;
            return 0;
        }
        if (of_get_property(ipar, "interrupt-map", nullptr)) {
            pr_debug("%pOF: interrupt-map not supported\n", ipar);
            break;
        }
        struct device_node *next = of_irq_find_parent(ipar);
        of_node_put(ipar);
        ipar = next;
    }
    of_node_put(ipar);
    return -EINVAL;
}

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
    if (!device || index < 0)
        return -EINVAL;

    // "interrupts-extended" names the parent of each specifier itself.
    if (of_get_property(device, "interrupts-extended", nullptr))
        return of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq);

    int len;
    const __be32 *intspec = static_cast<const __be32 *>(of_get_property(device, "interrupts", &len));
    if (!intspec)
        return -EINVAL;
    struct device_node *p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;

    int res = -EINVAL;
    const __be32 *cells = static_cast<const __be32 *>(of_get_property(p, "#interrupt-cells", nullptr));
    u32 intsize = cells ? be32_cell(cells) : 0;
    if (!intsize || intsize > MAX_PHANDLE_ARGS)
        goto out;
    if ((index + 1) * intsize > (u32)len / 4)
        goto out;

    intspec += index * intsize;
    out_irq->np = p;
    out_irq->args_count = intsize;
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = be32_cell(intspec + i);
    res = of_irq_parse_raw(nullptr, out_irq);
    if (res) {
        of_node_put(out_irq->np);
        out_irq->np = nullptr;
    }
    return res;
out:
    of_node_put(p);
    return res;
}

unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
    struct of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    unsigned int virq = irq_create_of_mapping(&oirq);
    of_node_put(oirq.np);
    return virq;
}

struct of_intc_desc {
    struct list_head list;
    of_irq_init_cb_t irq_init_cb;
    struct device_node *dev;
    struct device_node *interrupt_parent;
};

void of_irq_init(const struct of_device_id *matches)
{
    struct device_node *np, *parent = nullptr;
    struct of_intc_desc *desc, *temp_desc;
    LIST_HEAD(intc_desc_list);
    LIST_HEAD(intc_parent_list);

    for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        if (!of_get_property(np, "interrupt-controller", nullptr) || !of_device_is_available(np))
            continue;
        const struct of_device_id *match = of_match_node(matches, np);
        if (!match)
            continue;
        if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
            continue;

        desc = static_cast<struct of_intc_desc *>(kzalloc(sizeof(*desc), GFP_KERNEL));
        if (!desc) {
            of_node_put(np);
            goto err;
        }
        desc->irq_init_cb = reinterpret_cast<of_irq_init_cb_t>(const_cast<void *>(match->data));
        desc->dev = of_node_get(np);
        // A root controller is its own interrupt parent.
        desc->interrupt_parent = of_irq_find_parent(np);
        if (desc->interrupt_parent == np) {
            of_node_put(desc->interrupt_parent);
            desc->interrupt_parent = nullptr;
        }
        list_add_tail(&desc->list, &intc_desc_list);
    }

    // Initialise the controllers whose parent is ready, starting with the
    // roots, until none is left.
    while (!list_empty(&intc_desc_list)) {
        list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
            if (desc->interrupt_parent != parent)
                continue;
            list_del(&desc->list);
            pr_debug("of_irq_init: init %pOF (%p), parent %p\n", desc->dev, desc->dev, desc->interrupt_parent);
            int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
            if (ret) {
                pr_err("%s: Failed to init %pOF (%p), parent %p\n", __func__, desc->dev, desc->dev,
                       desc->interrupt_parent);
                of_node_put(desc->dev);
                of_node_put(desc->interrupt_parent);
                kfree(desc);
                continue;
            }
            // This one may be the parent of others.
            list_add_tail(&desc->list, &intc_parent_list);
        }

        desc = list_first_entry_or_null(&intc_parent_list, struct of_intc_desc, list);
        if (!desc) {
            pr_err("of_irq_init: children remain, but no parents\n");
            break;
        }
        list_del(&desc->list);
        parent = desc->dev;
        of_node_put(desc->interrupt_parent);
        kfree(desc);
    }

    list_for_each_entry_safe(desc, temp_desc, &intc_parent_list, list) {
        list_del(&desc->list);
        of_node_put(desc->interrupt_parent);
        kfree(desc);
    }
err:
    list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
        list_del(&desc->list);
        of_node_put(desc->dev);
        of_node_put(desc->interrupt_parent);
        kfree(desc);
    }
}
