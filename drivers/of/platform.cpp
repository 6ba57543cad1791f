// Devices from the device tree: each available node with "compatible"
// becomes a platform device, or an AMBA device for "arm,primecell",
// named after its translated address; bus nodes are descended into.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of_platform.h>
#include <norix/of_address.h>
#include <norix/of_irq.h>
#include <norix/amba/bus.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/init.h>

const struct of_device_id of_default_bus_match_table[] = {
    { .compatible = "simple-bus" },
    { .compatible = "simple-mfd" },
    { .compatible = "isa" },
    { .compatible = "arm,amba-bus" },
    {},
};

static const struct of_device_id of_skipped_node_table[] = {
    { .compatible = "operating-points-v2" },
    {},
};

static const struct of_device_id reserved_mem_matches[] = {
    { .compatible = "phram" },
    { .compatible = "qcom,rmtfs-mem" },
    { .compatible = "qcom,cmd-db" },
    { .compatible = "qcom,smem" },
    { .compatible = "ramoops" },
    { .compatible = "nvmem-rmem" },
    { .compatible = "google,open-dice" },
    {},
};

struct platform_device *of_find_device_by_node(struct device_node *np)
{
    struct device *dev = bus_find_device_by_of_node(&platform_bus_type, np);
    return dev ? to_platform_device(dev) : nullptr;
}

int of_device_add(struct platform_device *ofdev)
{
    BUG_ON(ofdev->dev.of_node == nullptr);
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_DEVID_NONE;
    return device_add(&ofdev->dev);
}

int of_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return of_device_add(pdev);
}

void of_device_unregister(struct platform_device *ofdev) { device_unregister(&ofdev->dev); }

void of_device_make_bus_id(struct device *dev)
{
    struct device_node *node = dev->of_node;
    const __be32 *reg;
    u64 addr;
    u32 mask;

    // Walking up: the first node with a translatable "reg" names it.
    while (node->parent) {
        const char *name = dev->init_name ? dev->init_name : dev_name(dev);
        reg = static_cast<const __be32 *>(of_get_property(node, "reg", nullptr));
        if (reg && (addr = of_translate_address(node, reg)) != OF_BAD_ADDR) {
            if (!of_property_read_u32(node, "mask", &mask))
                (void)dev_set_name(dev, name ? "%llx.%x.%pOFn:%s" : "%llx.%x.%pOFn", (unsigned long long)addr,
                                   mask ? __builtin_ctz(mask) : -1, node, name);
            else
                (void)dev_set_name(dev, name ? "%llx.%pOFn:%s" : "%llx.%pOFn", (unsigned long long)addr, node,
                                   name);
            return;
        }
        const char *full = node->full_name;
        const char *base = strrchr(full, '/');
        base = base ? base + 1 : full;
        (void)dev_set_name(dev, name ? "%s:%s" : "%s", base, name);
        node = node->parent;
    }
}

struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent)
{
    struct platform_device *dev;
    int rc, i, num_reg = 0;
    struct resource *res;

    dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
    if (!dev)
        return nullptr;

    struct resource temp_res;
    while (of_address_to_resource(np, num_reg, &temp_res) == 0)
        num_reg++;

    if (num_reg) {
        res = static_cast<struct resource *>(kcalloc((size_t)num_reg, sizeof(*res), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = (u32)num_reg;
        dev->resource = res;
        for (i = 0; i < num_reg; i++, res++) {
            rc = of_address_to_resource(np, i, res);
            WARN_ON(rc);
        }
    }

    device_set_node(&dev->dev, of_fwnode_handle(of_node_get(np)));
    dev->dev.parent = parent ? parent : &platform_bus;

    if (bus_id)
        (void)dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}

static struct platform_device *of_platform_device_create_pdata(struct device_node *np, const char *bus_id,
                                                               void *platform_data, struct device *parent)
{
    struct platform_device *dev;

    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
        return nullptr;

    dev = of_device_alloc(np, bus_id, parent);
    if (!dev)
        goto err_clear_flag;

    dev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.platform_data = platform_data;

    if (of_device_add(dev) != 0) {
        platform_device_put(dev);
        goto err_clear_flag;
    }
    return dev;

err_clear_flag:
    of_node_clear_flag(np, OF_POPULATED);
    return nullptr;
}

struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id, struct device *parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

static struct amba_device *of_amba_device_create(struct device_node *node, const char *bus_id,
                                                 void *platform_data, struct device *parent)
{
    struct amba_device *dev;
    int ret;

    pr_debug("Creating amba device %pOF\n", node);
    if (!of_device_is_available(node) || of_node_test_and_set_flag(node, OF_POPULATED))
        return nullptr;

    dev = amba_device_alloc(nullptr, 0, 0);
    if (!dev)
        goto err_clear_flag;

    dev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;

    device_set_node(&dev->dev, of_fwnode_handle(of_node_get(node)));
    dev->dev.parent = parent ? parent : &platform_bus;
    dev->dev.platform_data = platform_data;
    if (bus_id)
        (void)dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);

    of_property_read_u32(node, "arm,primecell-periphid", &dev->periphid);

    ret = of_address_to_resource(node, 0, &dev->res);
    if (ret) {
        pr_err("amba: of_address_to_resource() failed (%d) for %pOF\n", ret, node);
        goto err_free;
    }
    dev->res.name = dev_name(&dev->dev);

    ret = amba_device_add(dev, &iomem_resource);
    if (ret) {
        pr_err("amba_device_add() failed (%d) for %pOF\n", ret, node);
        goto err_free;
    }
    return dev;

err_free:
    amba_device_put(dev);
err_clear_flag:
    of_node_clear_flag(node, OF_POPULATED);
    return nullptr;
}

static const struct of_dev_auxdata *of_dev_lookup(const struct of_dev_auxdata *lookup, struct device_node *np)
{
    const struct of_dev_auxdata *auxdata;
    struct resource res;
    int compatible = 0;

    if (!lookup)
        return nullptr;
    auxdata = lookup;
    for (; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        compatible++;
        if (!of_address_to_resource(np, 0, &res))
            if (res.start != auxdata->phys_addr)
                continue;
        pr_debug("%pOF: devname=%s\n", np, auxdata->name);
        return auxdata;
    }
    if (!compatible)
        return nullptr;

    // A compatible entry with neither address nor name applies to all.
    auxdata = lookup;
    for (; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        if (!auxdata->phys_addr && !auxdata->name) {
            pr_debug("%pOF: compatible match\n", np);
            return auxdata;
        }
    }
    return nullptr;
}

static int of_platform_bus_create(struct device_node *bus, const struct of_device_id *matches,
                                  const struct of_dev_auxdata *lookup, struct device *parent, bool strict)
{
    const struct of_dev_auxdata *auxdata;
    struct device_node *child;
    struct platform_device *dev;
    const char *bus_id = nullptr;
    void *platform_data = nullptr;
    int rc = 0;

    if (strict && (!of_get_property(bus, "compatible", nullptr))) {
        pr_debug("%s() - skipping %pOF, no compatible prop\n", __func__, bus);
        return 0;
    }
    if (unlikely(of_match_node(of_skipped_node_table, bus))) {
        pr_debug("%s() - skipping %pOF node\n", __func__, bus);
        return 0;
    }
    if (of_node_check_flag(bus, OF_POPULATED_BUS)) {
        pr_debug("%s() - skipping %pOF, already populated\n", __func__, bus);
        return 0;
    }

    auxdata = of_dev_lookup(lookup, bus);
    if (auxdata) {
        bus_id = auxdata->name;
        platform_data = auxdata->platform_data;
    }

    if (of_device_is_compatible(bus, "arm,primecell")) {
        of_amba_device_create(bus, bus_id, platform_data, parent);
        return 0;
    }

    dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    if (!dev || !of_match_node(matches, bus))
        return 0;

    for_each_child_of_node(bus, child) {
        pr_debug("   create child: %pOF\n", child);
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc) {
            of_node_put(child);
            break;
        }
    }
    of_node_set_flag(bus, OF_POPULATED_BUS);
    return rc;
}

int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent)
{
    struct device_node *child;
    int rc = 0;

    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    pr_debug("%s()\n", __func__);
    pr_debug(" starting at: %pOF\n", root);

    if (of_match_node(matches, root)) {
        rc = of_platform_bus_create(root, matches, nullptr, parent, false);
    } else {
        for_each_child_of_node(root, child) {
            if (!of_match_node(matches, child))
                continue;
            rc = of_platform_bus_create(child, matches, nullptr, parent, false);
            if (rc) {
                of_node_put(child);
                break;
            }
        }
    }
    of_node_put(root);
    return rc;
}

int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
                         const struct of_dev_auxdata *lookup, struct device *parent)
{
    struct device_node *child;
    int rc = 0;

    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    pr_debug("%s()\n", __func__);
    pr_debug(" starting at: %pOF\n", root);

    for_each_child_of_node(root, child) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        if (rc) {
            of_node_put(child);
            break;
        }
    }
    of_node_set_flag(root, OF_POPULATED_BUS);
    of_node_put(root);
    return rc;
}

int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
                                 struct device *parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

static int of_platform_device_destroy_child(struct device *dev, void *data)
{
    return of_platform_device_destroy(dev, data);
}

int of_platform_device_destroy(struct device *dev, void *data)
{
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
        return 0;
    if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
        device_for_each_child(dev, nullptr, of_platform_device_destroy_child);

    of_node_clear_flag(dev->of_node, OF_POPULATED);
    of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);

    if (dev->bus == &platform_bus_type)
        platform_device_unregister(to_platform_device(dev));
    else if (dev->bus == &amba_bustype)
        amba_device_unregister(to_amba_device(dev));
    return 0;
}

void of_platform_depopulate(struct device *parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
        of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
    }
}

static void devm_of_platform_populate_release(struct device *dev, void *res)
{
    of_platform_depopulate(*static_cast<struct device **>(res));
}

int devm_of_platform_populate(struct device *dev)
{
    if (!dev)
        return -EINVAL;
    auto *ptr = static_cast<struct device **>(devres_alloc(devm_of_platform_populate_release, sizeof(struct device *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret) {
        devres_free(ptr);
    } else {
        *ptr = dev;
        devres_add(dev, ptr);
    }
    return ret;
}

static int devm_of_platform_match(struct device *dev, void *res, void *data)
{
    auto **ptr = static_cast<struct device **>(res);
    if (!ptr) {
        WARN_ON(!ptr);
        return 0;
    }
    return *ptr == data;
}

void devm_of_platform_depopulate(struct device *dev)
{
    int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
    WARN_ON(ret);
}

static int __init of_platform_default_populate_init(void)
{
    struct device_node *node;

    if (!of_root)
        return -ENODEV;

    for_each_matching_node(node, reserved_mem_matches)
        of_platform_device_create(node, nullptr, nullptr);

    node = of_find_node_by_path("/firmware");
    if (node) {
        of_platform_populate(node, nullptr, nullptr, nullptr);
        of_node_put(node);
    }

    node = of_get_compatible_child(of_chosen, "simple-framebuffer");
    if (node) {
        of_platform_device_create(node, nullptr, nullptr);
        of_node_put(node);
    }

    of_platform_default_populate(nullptr, nullptr, nullptr);
    return 0;
}
arch_initcall_sync(of_platform_default_populate_init);
