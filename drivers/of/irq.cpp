// Interrupts in the device tree: the interrupt-parent walk, parsing a
// node's interrupt specifiers, mapping them through the parent's domain,
// and initialising interrupt controllers from a match table, parents
// before children; specifiers are remapped through nexus nodes.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/errno.h>
#include <norix/irqdomain.h>
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/of_fdt.h>
#include <norix/of_irq.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/irq.h>
#include <norix/ioport.h>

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

// Controllers of other platforms that carry an "interrupt-map" for their
// own use and are final controllers all the same.
static const char *const of_irq_imap_abusers[] = {
    "CBEA,platform-spider-pic",
    "sti,platform-spider-pic",
    "realtek,rtl-intc",
    "fsl,ls1021a-extirq",
    "fsl,ls1043a-extirq",
    "fsl,ls1088a-extirq",
    "renesas,rza1-irqc",
    "pasemi,rootbus",
    nullptr,
};

// Reads the parent part of one "interrupt-map" entry into the record;
// the position after the entry, or none.
static const __be32 *of_irq_parse_imap_parent(const __be32 *imap, int len, struct of_phandle_args *out_irq)
{
    u32 intsize, addrsize;
    struct device_node *np;

    np = of_find_node_by_phandle(be32_cell(imap));
    imap++;
    len--;
    if (!np) {
        pr_debug(" -> imap parent not found !\n");
        return nullptr;
    }
    if (of_property_read_u32(np, "#interrupt-cells", &intsize)) {
        pr_debug(" -> parent lacks #interrupt-cells!\n");
        of_node_put(np);
        return nullptr;
    }
    if (of_property_read_u32(np, "#address-cells", &addrsize))
        addrsize = 0;
    pr_debug(" -> intsize=%d, addrsize=%d\n", intsize, addrsize);
    if (WARN_ON(addrsize + intsize > MAX_PHANDLE_ARGS) || (u32)len < (addrsize + intsize)) {
        of_node_put(np);
        return nullptr;
    }
    pr_debug(" -> imaplen=%d\n", len);
    imap += addrsize;
    out_irq->np = np;
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = be32_cell(imap + i);
    out_irq->args_count = (int)intsize;
    return imap + intsize;
}

// Routes a specifier up to the controller that owns it, remapping it
// through every nexus ("interrupt-map") on the way.
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
    struct device_node *ipar, *tnode, *old = nullptr, *newpar = nullptr;
    __be32 initial_match_array[MAX_PHANDLE_ARGS];
    const __be32 *match_array = initial_match_array;
    const __be32 *tmp;
    __be32 dummy_imask[MAX_PHANDLE_ARGS];
    u32 intsize = 1, addrsize;
    int i, rc = -EINVAL;

    for (auto &m : dummy_imask)
        m = ~0u;
    ipar = of_node_get(out_irq->np);
    do {
        if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize))
            break;
        tnode = ipar;
        ipar = of_irq_find_parent(ipar);
        of_node_put(tnode);
    } while (ipar);
    if (ipar == nullptr) {
        pr_debug(" -> no parent found !\n");
        goto fail;
    }
    pr_debug("of_irq_parse_raw: ipar=%pOF, size=%d\n", ipar, intsize);
    if ((u32)out_irq->args_count != intsize)
        goto fail;

    old = of_node_get(ipar);
    do {
        tmp = static_cast<const __be32 *>(of_get_property(old, "#address-cells", nullptr));
        tnode = of_get_parent(old);
        of_node_put(old);
        old = tnode;
    } while (old && tmp == nullptr);
    of_node_put(old);
    old = nullptr;
    addrsize = (tmp == nullptr) ? 2 : be32_cell(tmp);
    pr_debug(" -> addrsize=%d\n", addrsize);

    if (WARN_ON(addrsize + intsize > MAX_PHANDLE_ARGS)) {
        rc = -EFAULT;
        goto fail;
    }
    for (i = 0; i < (int)addrsize; i++)
        initial_match_array[i] = addr ? addr[i] : 0;
    for (i = 0; i < (int)intsize; i++)
        initial_match_array[addrsize + i] = __builtin_bswap32(out_irq->args[i]);

    while (ipar != nullptr) {
        int imaplen, match;
        const __be32 *imap, *oldimap = nullptr, *imask;

        if (of_property_read_bool(ipar, "interrupt-controller") &&
            (!of_property_read_bool(ipar, "interrupt-map") ||
             of_device_compatible_match(ipar, of_irq_imap_abusers))) {
            pr_debug(" -> got it !\n");
            return 0;
        }
        if (addrsize && !addr) {
            pr_debug(" -> no reg passed in when needed !\n");
            goto fail;
        }
        imap = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (imap == nullptr) {
            pr_debug(" -> no map, getting parent\n");
            newpar = of_irq_find_parent(ipar);
            goto skiplevel;
        }
        imaplen /= (int)sizeof(u32);

        imask = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map-mask", nullptr));
        if (!imask)
            imask = dummy_imask;

        match = 0;
        while (imaplen > (int)(addrsize + intsize + 1)) {
            match = 1;
            for (i = 0; i < (int)(addrsize + intsize); i++, imaplen--)
                match &= !((match_array[i] ^ *imap++) & imask[i]);
            pr_debug(" -> match=%d (imaplen=%d)\n", match, imaplen);

            oldimap = imap;
            imap = of_irq_parse_imap_parent(oldimap, imaplen, out_irq);
            if (!imap)
                goto fail;
            match &= of_device_is_available(out_irq->np);
            if (match)
                break;
            of_node_put(out_irq->np);
            imaplen -= (int)(imap - oldimap);
            pr_debug(" -> imaplen=%d\n", imaplen);
        }
        if (!match)
            goto fail;

        // The taken entry's parent unit address and specifier become the
        // new match array.
        match_array = oldimap + 1;
        newpar = out_irq->np;
        intsize = (u32)out_irq->args_count;
        addrsize = (u32)(imap - match_array) - intsize;

        if (ipar == newpar) {
            pr_debug("%pOF interrupt-map entry to self\n", ipar);
            return 0;
        }
    skiplevel:
        pr_debug(" -> new parent: %pOF\n", newpar);
        of_node_put(ipar);
        ipar = newpar;
        newpar = nullptr;
    }
    rc = -ENOENT;
fail:
    of_node_put(ipar);
    return rc;
}

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
    struct device_node *p;
    const __be32 *addr;
    u32 intsize;
    int i, res;

    pr_debug("of_irq_parse_one: dev=%pOF, index=%d\n", device, index);
    if (!device || index < 0)
        return -EINVAL;
    addr = static_cast<const __be32 *>(of_get_property(device, "reg", nullptr));

    // "interrupts-extended" names the parent of each specifier itself.
    res = of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq);
    if (!res)
        return of_irq_parse_raw(addr, out_irq);

    p = of_irq_find_parent(device);
    if (p == nullptr)
        return -EINVAL;
    if (of_property_read_u32(p, "#interrupt-cells", &intsize)) {
        res = -EINVAL;
        goto out;
    }
    pr_debug(" parent=%pOF, intsize=%d\n", p, intsize);

    out_irq->np = p;
    out_irq->args_count = (int)intsize;
    for (i = 0; i < (int)intsize; i++) {
        res = of_property_read_u32_index(device, "interrupts", (u32)(index * (int)intsize + i), out_irq->args + i);
        if (res)
            goto out;
    }
    pr_debug(" intspec=%d\n", *out_irq->args);
    res = of_irq_parse_raw(addr, out_irq);
out:
    of_node_put(p);
    return res;
}

int of_irq_get(struct device_node *dev, int index)
{
    struct of_phandle_args oirq;
    struct irq_domain *domain;

    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    domain = irq_find_matching_fwnode(of_fwnode_handle(oirq.np), DOMAIN_BUS_WIRED);
    if (!domain)
        domain = irq_find_matching_fwnode(of_fwnode_handle(oirq.np), DOMAIN_BUS_ANY);
    if (!domain) {
        rc = -EPROBE_DEFER;
        goto out;
    }
    rc = (int)irq_create_of_mapping(&oirq);
out:
    of_node_put(oirq.np);
    return rc;
}

int of_irq_get_byname(struct device_node *dev, const char *name)
{
    if (unlikely(!name))
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_count(struct device_node *dev)
{
    struct of_phandle_args irq;
    int nr = 0;

    while (of_irq_parse_one(dev, nr, &irq) == 0) {
        of_node_put(irq.np);
        nr++;
    }
    return nr;
}

int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char *name = nullptr;

        memset(r, 0, sizeof(*r));
        of_property_read_string_index(dev, "interrupt-names", index, &name);
        r->start = r->end = (resource_size_t)irq;
        r->flags = IORES_TYPE_IRQ | (irq_get_trigger_type((unsigned int)irq) & 0xf);
        r->name = name ? name : (dev ? dev->full_name : "<no-node>");
    }
    return irq;
}

int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs)
{
    int i;

    for (i = 0; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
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
