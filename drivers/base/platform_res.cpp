// Platform resource and interrupt lookup: the register windows and
// interrupts a driver finds at probe time, by index or by name.
#include "base.h"
#include <norix/platform_device.h>
#include <norix/of_irq.h>
#include <norix/irq.h>
#include <norix/irqdesc.h>
#include <norix/property.h>
#include <asm/io.h>
#include <norix/string.h>
#include <norix/bug.h>

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if ((resource_type(r) & (IORES_TYPE_MEM | IORES_TYPE_IO)) && num-- == 0)
            return r;
    }
    return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (unlikely(!r->name))
            continue;
        if (type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
                                             struct resource **res)
{
    struct resource *r = platform_get_resource(pdev, IORES_TYPE_MEM, index);
    if (res)
        *res = r;
    return devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
    return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name)
{
    struct resource *res = platform_get_resource_byname(pdev, IORES_TYPE_MEM, name);
    return devm_ioremap_resource(&pdev->dev, res);
}

int platform_get_irq_optional(struct platform_device *dev, unsigned int num)
{
    int ret;

    if (dev->dev.of_node) {
        ret = of_irq_get(dev->dev.of_node, (int)num);
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    struct resource *r = platform_get_resource(dev, IORES_TYPE_IRQ, num);
    if (!r)
        return -ENXIO;
    // The resource's trigger bits override the interrupt's default.
    if (r->flags & IORES_BITS) {
        struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);
        if (!irqd)
            return -ENXIO;
        irqd_set_trigger_type(irqd, (u32)(r->flags & IORES_BITS & 0xf));
    }
    if (WARN(!r->start, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return (int)r->start;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    int ret = platform_get_irq_optional(dev, num);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(struct platform_device *dev)
{
    int ret, nr = 0;

    while ((ret = platform_get_irq_optional(dev, (unsigned int)nr)) >= 0)
        nr++;
    if (ret == -EPROBE_DEFER)
        return ret;
    return nr;
}

int platform_get_irq_byname_optional(struct platform_device *dev, const char *name)
{
    int ret = fwnode_irq_get_byname(dev_fwnode(&dev->dev), name);
    if (ret > 0 || ret == -EPROBE_DEFER)
        return ret;
    struct resource *r = platform_get_resource_byname(dev, IORES_TYPE_IRQ, name);
    if (r) {
        if (WARN(!r->start, "0 is an invalid IRQ number\n"))
            return -EINVAL;
        return (int)r->start;
    }
    return -ENXIO;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    int ret = platform_get_irq_byname_optional(dev, name);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
    return ret;
}
