// Supplier discovery for device-tree nodes: each property of a node is
// matched against the bindings that reference other nodes (clocks,
// interrupts, regulators, GPIOs, ...), and a firmware-node link is recorded
// from the node to every supplier it names that is, or may become, a
// device.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of.h>
#include <norix/of_graph.h>
#include <norix/of_irq.h>
#include <norix/fwnode.h>
#include <norix/string.h>
#include <norix/errno.h>

// Links con to sup unless sup, or an ancestor met before one that has a
// device, is disabled: such a node never becomes a device.
static void of_link_to_phandle(struct device_node *con_np, struct device_node *sup_np)
{
    struct device_node *tmp_np = of_node_get(sup_np);

    while (tmp_np) {
        if (of_fwnode_handle(tmp_np)->dev) {
            of_node_put(tmp_np);
            break;
        }
        if (!of_device_is_available(tmp_np)) {
            of_node_put(tmp_np);
            return;
        }
        tmp_np = of_get_next_parent(tmp_np);
    }
    fwnode_link_add(of_fwnode_handle(con_np), of_fwnode_handle(sup_np));
}

// The index-th node a property of that exact name references. With a cells
// property, required: a supplier without it ends the list; otherwise such a
// supplier is read with no argument cells. Without one every cell is a
// bare phandle.
static struct device_node *parse_prop_cells(struct device_node *np, const char *prop_name, int index,
                                            const char *binding, const char *cells, bool cells_required)
{
    struct of_phandle_args sup_args;

    if (strcmp(prop_name, binding))
        return nullptr;
    int count = (cells && cells_required) ? -1 : 0;
    if (__of_parse_phandle_with_args(np, binding, cells, count, index, &sup_args))
        return nullptr;
    return sup_args.np;
}

// A name ending in suffix, longer than the suffix.
static bool has_suffix(const char *name, const char *suffix)
{
    size_t len = strlen(name), slen = strlen(suffix);
    return len > slen && strcmp(name + len - slen, suffix) == 0;
}

#define DEFINE_SIMPLE_PROP(fname, prop, cells)                                                     \
    static struct device_node *parse_##fname(struct device_node *np, const char *prop_name, int index) \
    {                                                                                              \
        return parse_prop_cells(np, prop_name, index, prop, cells, false);                         \
    }

DEFINE_SIMPLE_PROP(clocks, "clocks", "#clock-cells")
DEFINE_SIMPLE_PROP(interconnects, "interconnects", "#interconnect-cells")
DEFINE_SIMPLE_PROP(iommus, "iommus", "#iommu-cells")
DEFINE_SIMPLE_PROP(mboxes, "mboxes", "#mbox-cells")
DEFINE_SIMPLE_PROP(io_channels, "io-channels", "#io-channel-cells")
DEFINE_SIMPLE_PROP(interrupt_parent, "interrupt-parent", nullptr)
DEFINE_SIMPLE_PROP(dmas, "dmas", "#dma-cells")
DEFINE_SIMPLE_PROP(power_domains, "power-domains", "#power-domain-cells")
DEFINE_SIMPLE_PROP(hwlocks, "hwlocks", "#hwlock-cells")
DEFINE_SIMPLE_PROP(extcon, "extcon", nullptr)
DEFINE_SIMPLE_PROP(nvmem_cells, "nvmem-cells", "#nvmem-cell-cells")
DEFINE_SIMPLE_PROP(phys, "phys", "#phy-cells")
DEFINE_SIMPLE_PROP(wakeup_parent, "wakeup-parent", nullptr)
DEFINE_SIMPLE_PROP(pinctrl0, "pinctrl-0", nullptr)
DEFINE_SIMPLE_PROP(pinctrl1, "pinctrl-1", nullptr)
DEFINE_SIMPLE_PROP(pinctrl2, "pinctrl-2", nullptr)
DEFINE_SIMPLE_PROP(pinctrl3, "pinctrl-3", nullptr)
DEFINE_SIMPLE_PROP(pinctrl4, "pinctrl-4", nullptr)
DEFINE_SIMPLE_PROP(pinctrl5, "pinctrl-5", nullptr)
DEFINE_SIMPLE_PROP(pinctrl6, "pinctrl-6", nullptr)
DEFINE_SIMPLE_PROP(pinctrl7, "pinctrl-7", nullptr)
DEFINE_SIMPLE_PROP(pinctrl8, "pinctrl-8", nullptr)
DEFINE_SIMPLE_PROP(pwms, "pwms", "#pwm-cells")
DEFINE_SIMPLE_PROP(resets, "resets", "#reset-cells")
DEFINE_SIMPLE_PROP(leds, "leds", nullptr)
DEFINE_SIMPLE_PROP(backlight, "backlight", nullptr)
DEFINE_SIMPLE_PROP(panel, "panel", nullptr)
DEFINE_SIMPLE_PROP(access_controllers, "access-controllers", "#access-controller-cells")

// Groups of four cells; the supplier is the second cell of each.
static struct device_node *parse_iommu_maps(struct device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "iommu-map"))
        return nullptr;
    return of_parse_phandle(np, prop_name, index * 4 + 1);
}

// The device owning the peer of an endpoint; one per endpoint.
static struct device_node *parse_remote_endpoint(struct device_node *np, const char *prop_name, int index)
{
    if (index > 0 || strcmp(prop_name, "remote-endpoint"))
        return nullptr;
    return of_graph_get_remote_port_parent(np);
}

static struct device_node *parse_gpio_compat(struct device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "gpio") && strcmp(prop_name, "gpios"))
        return nullptr;
    // A hog's GPIOs are its own parent's: no dependency to record.
    if (of_property_read_bool(np, "gpio-hog"))
        return nullptr;
    return parse_prop_cells(np, prop_name, index, prop_name, "#gpio-cells", true);
}

// The controller each interrupt is delivered to, after any interrupt map.
static struct device_node *parse_interrupts(struct device_node *np, const char *prop_name, int index)
{
    struct of_phandle_args sup_args;

    if (strcmp(prop_name, "interrupts") && strcmp(prop_name, "interrupts-extended"))
        return nullptr;
    return of_irq_parse_one(np, index, &sup_args) ? nullptr : sup_args.np;
}

static struct device_node *parse_regulators(struct device_node *np, const char *prop_name, int index)
{
    if (index > 0 || !has_suffix(prop_name, "-supply"))
        return nullptr;
    return of_parse_phandle(np, prop_name, 0);
}

static struct device_node *parse_gpio(struct device_node *np, const char *prop_name, int index)
{
    if (!has_suffix(prop_name, "-gpio"))
        return nullptr;
    return parse_prop_cells(np, prop_name, index, prop_name, "#gpio-cells", true);
}

static struct device_node *parse_gpios(struct device_node *np, const char *prop_name, int index)
{
    // A count of GPIOs, not a reference.
    if (!has_suffix(prop_name, "-gpios") || has_suffix(prop_name, ",nr-gpios"))
        return nullptr;
    return parse_prop_cells(np, prop_name, index, prop_name, "#gpio-cells", true);
}

struct supplier_bindings {
    struct device_node *(*parse_prop)(struct device_node *np, const char *prop_name, int index);
    struct device_node *(*get_con_dev)(struct device_node *np);
    bool optional;
};

// In the order they are tried; the first that finds a supplier in a
// property is the only one used for it.
static const struct supplier_bindings of_supplier_bindings[] = {
    { parse_clocks, nullptr, false },
    { parse_interconnects, nullptr, false },
    { parse_iommus, nullptr, true },
    { parse_iommu_maps, nullptr, true },
    { parse_mboxes, nullptr, false },
    { parse_io_channels, nullptr, false },
    { parse_interrupt_parent, nullptr, false },
    { parse_dmas, nullptr, true },
    { parse_power_domains, nullptr, false },
    { parse_hwlocks, nullptr, false },
    { parse_extcon, nullptr, false },
    { parse_nvmem_cells, nullptr, false },
    { parse_phys, nullptr, false },
    { parse_wakeup_parent, nullptr, false },
    { parse_pinctrl0, nullptr, false },
    { parse_pinctrl1, nullptr, false },
    { parse_pinctrl2, nullptr, false },
    { parse_pinctrl3, nullptr, false },
    { parse_pinctrl4, nullptr, false },
    { parse_pinctrl5, nullptr, false },
    { parse_pinctrl6, nullptr, false },
    { parse_pinctrl7, nullptr, false },
    { parse_pinctrl8, nullptr, false },
    // The consumer of a graph link is the device owning the local port.
    { parse_remote_endpoint, of_graph_get_port_parent, false },
    { parse_pwms, nullptr, false },
    { parse_resets, nullptr, false },
    { parse_leds, nullptr, false },
    { parse_backlight, nullptr, false },
    { parse_panel, nullptr, false },
    { parse_gpio_compat, nullptr, false },
    { parse_interrupts, nullptr, false },
    { parse_regulators, nullptr, false },
    { parse_gpio, nullptr, false },
    { parse_gpios, nullptr, false },
    { parse_access_controllers, nullptr, false },
};

static void of_link_property(struct device_node *con_np, const char *prop_name)
{
    unsigned int i = 0;
    bool matched = false;

    for (const struct supplier_bindings &s : of_supplier_bindings) {
        if (matched)
            break;
        // Optional dependencies count only when tracking is strict.
        if (s.optional && !fw_devlink_is_strict())
            continue;
        struct device_node *phandle;
        while ((phandle = s.parse_prop(con_np, prop_name, (int)i))) {
            struct device_node *con_dev_np = s.get_con_dev ? s.get_con_dev(con_np) : of_node_get(con_np);
            matched = true;
            i++;
            of_link_to_phandle(con_dev_np, phandle);
            of_node_put(phandle);
            of_node_put(con_dev_np);
        }
    }
}

int of_fwnode_add_links(struct fwnode_handle *fwnode)
{
    struct device_node *con_np = to_of_node(fwnode);
    struct property *p;

    if (!con_np)
        return -EINVAL;
    for_each_property_of_node(con_np, p)
        of_link_property(con_np, p->name);
    return 0;
}
