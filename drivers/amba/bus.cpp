// The AMBA bus: PrimeCell and CoreSight peripherals, identified at match
// time by the ID registers at the end of their window (read with
// "apb_pclk" running), probed with that clock held.
#include <norix/amba/bus.h>
#include <norix/clk.h>
#include <norix/of_device.h>
#include <norix/of_irq.h>
#include <norix/clk-provider.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sizes.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <asm/io.h>

static ssize_t driver_override_show(struct device *_dev, struct device_attribute *attr, char *buf)
{
    struct amba_device *dev = to_amba_device(_dev);
    ssize_t len;

    device_lock(_dev);
    len = sysfs_emit(buf, "%s\n", dev->driver_override);
    device_unlock(_dev);
    return len;
}

static ssize_t driver_override_store(struct device *_dev, struct device_attribute *attr, const char *buf,
                                     size_t count)
{
    struct amba_device *dev = to_amba_device(_dev);
    int ret = driver_set_override(_dev, &dev->driver_override, buf, count);
    if (ret)
        return ret;
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(driver_override);

static ssize_t id_show(struct device *_dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%08x\n", to_amba_device(_dev)->periphid);
}
static DEVICE_ATTR_RO(id);

static ssize_t resource_show(struct device *_dev, struct device_attribute *attr, char *buf)
{
    struct amba_device *dev = to_amba_device(_dev);
    return sysfs_emit(buf, "\t%016llx\t%016llx\t%016lx\n", (unsigned long long)dev->res.start,
                      (unsigned long long)dev->res.end, dev->res.flags);
}
static DEVICE_ATTR_RO(resource);

static struct attribute *amba_dev_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_resource.attr,
    &dev_attr_driver_override.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(amba_dev);

static int amba_cs_uci_id_match(const struct amba_id *table, struct amba_device *dev)
{
    auto *uci = static_cast<struct amba_cs_uci_id *>(table->data);

    // An entry without CoreSight data matches on the peripheral ID alone.
    if (!uci || uci->devarch_mask == 0)
        return 1;
    return (dev->uci.devarch & uci->devarch_mask) == uci->devarch && dev->uci.devtype == uci->devtype;
}

static const struct amba_id *amba_lookup(const struct amba_id *table, struct amba_device *dev)
{
    while (table->mask) {
        if (((dev->periphid & table->mask) == table->id) &&
            ((dev->cid != CORESIGHT_CID) || (amba_cs_uci_id_match(table, dev))))
            return table;
        table++;
    }
    return nullptr;
}

static int amba_get_enable_pclk(struct amba_device *pcdev)
{
    int ret;

    pcdev->pclk = clk_get(&pcdev->dev, "apb_pclk");
    if (IS_ERR(pcdev->pclk))
        return (int)PTR_ERR(pcdev->pclk);
    ret = clk_prepare_enable(pcdev->pclk);
    if (ret)
        clk_put(pcdev->pclk);
    return ret;
}

static void amba_put_disable_pclk(struct amba_device *pcdev)
{
    clk_disable_unprepare(pcdev->pclk);
    clk_put(pcdev->pclk);
}

static int amba_read_periphid(struct amba_device *dev)
{
    u32 size;
    void *tmp;
    u32 pid, cid;
    int i, ret;

    // No power domains on this board: there is nothing to attach.
    ret = amba_get_enable_pclk(dev);
    if (ret) {
        dev_dbg(&dev->dev, "can't get pclk: %d\n", ret);
        return ret;
    }

    size = (u32)resource_size(&dev->res);
    tmp = ioremap(dev->res.start, size);
    if (!tmp) {
        ret = -ENOMEM;
        goto err_clk;
    }

    // The IDs are the low bytes of the last eight words of the window.
    for (pid = 0, i = 0; i < 4; i++)
        pid |= (readl(static_cast<char *>(tmp) + size - 0x20 + 4 * i) & 255) << (i * 8);
    for (cid = 0, i = 0; i < 4; i++)
        cid |= (readl(static_cast<char *>(tmp) + size - 0x10 + 4 * i) & 255) << (i * 8);

    if (cid == CORESIGHT_CID) {
        // CoreSight parts name their architecture in their last 4 KiB.
        void *csbase = static_cast<char *>(tmp) + size - 4096;
        dev->uci.devarch = readl(static_cast<char *>(csbase) + UCI_REG_DEVARCH_OFFSET);
        dev->uci.devtype = readl(static_cast<char *>(csbase) + UCI_REG_DEVTYPE_OFFSET) & 0xff;
    }
    if (cid == AMBA_CID || cid == CORESIGHT_CID) {
        dev->periphid = pid;
        dev->cid = cid;
    }
    if (!dev->periphid)
        ret = -ENODEV;
    iounmap(tmp);
err_clk:
    amba_put_disable_pclk(dev);
    return ret;
}

static int amba_match(struct device *dev, const struct device_driver *drv)
{
    struct amba_device *pcdev = to_amba_device(dev);
    const struct amba_driver *pcdrv = to_amba_driver(drv);

    mutex_lock(&pcdev->periphid_lock);
    if (!pcdev->periphid) {
        int ret = amba_read_periphid(pcdev);
        // Unreadable IDs (no clock yet, say) defer; they never fail a
        // driver's registration.
        if (ret) {
            mutex_unlock(&pcdev->periphid_lock);
            return -EPROBE_DEFER;
        }
        dev_set_uevent_suppress(dev, false);
        kobject_uevent(&dev->kobj, KOBJ_ADD);
    }
    mutex_unlock(&pcdev->periphid_lock);

    if (pcdev->driver_override)
        return !strcmp(pcdev->driver_override, drv->name);
    return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

static int amba_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    const struct amba_device *pcdev = container_of(dev, const struct amba_device, dev);

    int retval = add_uevent_var(env, "AMBA_ID=%08x", pcdev->periphid);
    if (retval)
        return retval;
    return add_uevent_var(env, "MODALIAS=amba:d%08X", pcdev->periphid);
}

static int amba_probe(struct device *dev)
{
    struct amba_device *pcdev = to_amba_device(dev);
    struct amba_driver *pcdrv = to_amba_driver(dev->driver);
    const struct amba_id *id = amba_lookup(pcdrv->id_table, pcdev);
    int ret;

    // Interrupts come from the tree, resolved now that their controllers
    // may exist.
    if (dev->of_node) {
        for (int i = 0; i < AMBA_NR_IRQS; i++) {
            int irq = of_irq_get(dev->of_node, i);
            if (irq == -EPROBE_DEFER)
                return irq;
            pcdev->irq[i] = irq > 0 ? (unsigned int)irq : 0;
        }
    }
    ret = of_clk_set_defaults(dev->of_node, false);
    if (ret < 0)
        return ret;
    ret = amba_get_enable_pclk(pcdev);
    if (ret)
        return ret;
    ret = pcdrv->probe(pcdev, id);
    if (ret)
        amba_put_disable_pclk(pcdev);
    return ret;
}

static void amba_remove(struct device *dev)
{
    struct amba_device *pcdev = to_amba_device(dev);
    struct amba_driver *drv = to_amba_driver(dev->driver);

    if (drv->remove)
        drv->remove(pcdev);
    amba_put_disable_pclk(pcdev);
}

static void amba_shutdown(struct device *dev)
{
    struct amba_driver *drv;

    if (!dev->driver)
        return;
    drv = to_amba_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_amba_device(dev));
}

static int amba_dma_configure(struct device *dev)
{
    if (dev->of_node)
        return of_dma_configure(dev, dev->of_node, true);
    return 0;
}

static void amba_dma_cleanup(struct device *dev) {}

const struct bus_type amba_bustype = {
    .name = "amba",
    .dev_groups = amba_dev_groups,
    .match = amba_match,
    .uevent = amba_uevent,
    .probe = amba_probe,
    .remove = amba_remove,
    .shutdown = amba_shutdown,
    .dma_configure = amba_dma_configure,
    .dma_cleanup = amba_dma_cleanup,
};

static int __init amba_init(void) { return bus_register(&amba_bustype); }
postcore_initcall(amba_init);

static int amba_proxy_probe(struct amba_device *adev, const struct amba_id *id)
{
    WARN(1, "Stub driver should never match any device.\n");
    return -ENODEV;
}

static const struct amba_id amba_stub_drv_ids[] = {
    { 0, 0, nullptr },
};

static struct amba_driver amba_proxy_drv = {
    .drv = {
        .name = "amba-proxy",
    },
    .probe = amba_proxy_probe,
    .id_table = amba_stub_drv_ids,
};

// Registering a driver retries the match, and so the ID read, of every
// device whose IDs are still unknown.
static int __init amba_stub_drv_init(void) { return amba_driver_register(&amba_proxy_drv); }
late_initcall_sync(amba_stub_drv_init);

int __amba_driver_register(struct amba_driver *drv, struct module *owner)
{
    if (!drv->probe)
        return -EINVAL;
    drv->drv.owner = owner;
    drv->drv.bus = &amba_bustype;
    return driver_register(&drv->drv);
}

void amba_driver_unregister(struct amba_driver *drv) { driver_unregister(&drv->drv); }

static void amba_device_release(struct device *dev)
{
    struct amba_device *d = to_amba_device(dev);

    of_node_put(d->dev.of_node);
    if (d->res.parent)
        release_resource(&d->res);
    kfree(d);
}

int amba_device_add(struct amba_device *dev, struct resource *parent)
{
    int ret = request_resource(parent, &dev->res);
    if (ret)
        return ret;

    // IDs that cannot be read yet are read at match time; the add
    // uevent waits for them.
    if (!dev->periphid) {
        ret = amba_read_periphid(dev);
        if (ret)
            dev_set_uevent_suppress(&dev->dev, true);
    }
    ret = device_add(&dev->dev);
    if (ret)
        release_resource(&dev->res);
    return ret;
}

static void amba_device_initialize(struct amba_device *dev, const char *name)
{
    device_initialize(&dev->dev);
    if (name)
        (void)dev_set_name(&dev->dev, "%s", name);
    dev->dev.release = amba_device_release;
    dev->dev.bus = &amba_bustype;
    dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.dma_parms = &dev->dma_parms;
    dev->res.name = dev_name(&dev->dev);
    mutex_init(&dev->periphid_lock);
}

struct amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size)
{
    auto *dev = static_cast<struct amba_device *>(kzalloc(sizeof(struct amba_device), GFP_KERNEL));
    if (dev) {
        amba_device_initialize(dev, name);
        dev->res.start = base;
        dev->res.end = base + size - 1;
        dev->res.flags = IORES_TYPE_MEM;
    }
    return dev;
}

int amba_device_register(struct amba_device *dev, struct resource *parent)
{
    amba_device_initialize(dev, dev->dev.init_name);
    dev->dev.init_name = nullptr;
    return amba_device_add(dev, parent);
}

void amba_device_put(struct amba_device *dev) { put_device(&dev->dev); }

void amba_device_unregister(struct amba_device *dev) { device_unregister(&dev->dev); }

int amba_request_regions(struct amba_device *dev, const char *name)
{
    int ret = 0;
    u32 size;

    if (!name)
        name = dev->dev.driver->name;
    size = (u32)resource_size(&dev->res);
    if (!request_mem_region(dev->res.start, size, name))
        ret = -EBUSY;
    return ret;
}

void amba_release_regions(struct amba_device *dev)
{
    u32 size = (u32)resource_size(&dev->res);
    release_mem_region(dev->res.start, size);
}
