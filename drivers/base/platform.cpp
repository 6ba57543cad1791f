// The platform bus: devices at fixed places of the SoC, their naming and
// automatic numbering, the windows they claim, and the platform drivers.
#include "base.h"
#include <norix/platform_device.h>
#include <norix/of_device.h>
#include <norix/property.h>
#include <norix/clk-provider.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/init.h>

struct device platform_bus = {
    .init_name = "platform",
};

static DEFINE_IDA(platform_devid_ida);

struct platform_object {
    struct platform_device pdev;
    char name[];
};

static void setup_pdev_dma_masks(struct platform_device *pdev)
{
    pdev->dev.dma_parms = &pdev->dma_parms;
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffULL;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
}

static void platform_device_release(struct device *dev)
{
    struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);

    of_node_put(pa->pdev.dev.of_node);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

struct platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name);
    auto *pa = static_cast<struct platform_object *>(kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL));
    if (pa) {
        memcpy(pa->name, name, len + 1);
        pa->pdev.name = pa->name;
        pa->pdev.id = id;
        device_initialize(&pa->pdev.dev);
        pa->pdev.dev.release = platform_device_release;
        setup_pdev_dma_masks(&pa->pdev);
    }
    return pa ? &pa->pdev : nullptr;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
    struct resource *r = nullptr;

    if (res) {
        r = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;

    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(struct platform_device *pdev)
{
    struct device *dev;
    u32 i = 0;
    int ret;

    if (!pdev)
        return -EINVAL;
    dev = &pdev->dev;
    if (!dev->parent)
        dev->parent = &platform_bus;
    dev->bus = &platform_bus_type;

    switch (pdev->id) {
    default:
        ret = dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        ret = dev_set_name(dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        ret = dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    if (ret)
        goto failed;

    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *p, *r = &pdev->resource[i];

        if (r->name == nullptr)
            r->name = dev_name(dev);
        p = r->parent;
        if (!p) {
            if (resource_type(r) == IORES_TYPE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == IORES_TYPE_IO)
                p = &ioport_resource;
        }
        if (p) {
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(dev, "failed to claim resource %d: %pR\n", i, r);
                goto failed;
            }
        }
    }

    pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(dev), dev_name(dev->parent));
    ret = device_add(dev);
    if (ret)
        goto failed;
    return 0;

failed:
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    // Nothing of a partly claimed set stays in the tree.
    while (i--) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
    return ret;
}

int platform_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    setup_pdev_dma_masks(pdev);
    return platform_device_add(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
    int ret = 0;

    for (int i = 0; i < num; i++) {
        ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            break;
        }
    }
    return ret;
}

void platform_device_del(struct platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    for (u32 i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

void platform_device_put(struct platform_device *pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    platform_device_del(pdev);
    platform_device_put(pdev);
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    int ret;
    struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));

    pdev->dev.parent = pdevinfo->parent;
    pdev->dev.fwnode = pdevinfo->fwnode;
    pdev->dev.of_node = of_node_get(to_of_node(pdev->dev.fwnode));
    pdev->dev.of_node_reused = pdevinfo->of_node_reused;
    if (pdevinfo->dma_mask) {
        pdev->platform_dma_mask = pdevinfo->dma_mask;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }
    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    if (pdevinfo->properties) {
        ret = device_create_managed_software_node(&pdev->dev, pdevinfo->properties, nullptr);
        if (ret)
            goto err;
    }
    ret = platform_device_add(pdev);
    if (ret) {
err:
        platform_device_put(pdev);
        return static_cast<struct platform_device *>(ERR_PTR(ret));
    }
    return pdev;
}

static int platform_probe_fail(struct platform_device *pdev) { return -ENXIO; }

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

static int is_bound_to_driver(struct device *dev, void *driver)
{
    if (dev->driver == driver)
        return 1;
    return 0;
}

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
                            struct module *module)
{
    int retval;

    if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name, __func__);
        return -EINVAL;
    }
    drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    retval = __platform_driver_register(drv, module);
    if (retval)
        return retval;

    // No device that comes later can bind.
    drv->probe = platform_probe_fail;
    if (!driver_for_each_device(&drv->driver, nullptr, &drv->driver, is_bound_to_driver)) {
        retval = -ENODEV;
        platform_driver_unregister(drv);
    }
    return retval;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
                                                int (*probe)(struct platform_device *), struct resource *res,
                                                unsigned int n_res, const void *data, size_t size,
                                                struct module *module)
{
    int error;
    struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
    if (!pdev) {
        error = -ENOMEM;
        goto err_out;
    }
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = __platform_driver_probe(driver, probe, module);
    if (error)
        goto err_pdev_del;
    return pdev;

err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<struct platform_device *>(ERR_PTR(error));
}

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner)
{
    unsigned int i;
    int err;

    for (i = 0; i < count; i++) {
        pr_debug("registering platform driver %ps\n", drivers[i]);
        err = __platform_driver_register(drivers[i], owner);
        if (err < 0) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            goto error;
        }
    }
    return 0;

error:
    while (i--) {
        pr_debug("unregistering platform driver %ps\n", drivers[i]);
        platform_driver_unregister(drivers[i]);
    }
    return err;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
    while (count--) {
        pr_debug("unregistering platform driver %ps\n", drivers[count]);
        platform_driver_unregister(drivers[count]);
    }
}

static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                          struct platform_device *pdev)
{
    while (id->name[0]) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
        id++;
    }
    return nullptr;
}

static int platform_match(struct device *dev, const struct device_driver *drv)
{
    struct platform_device *pdev = to_platform_device(dev);
    const struct platform_driver *pdrv = to_platform_driver(drv);

    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (of_driver_match_device(dev, drv))
        return 1;
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return (strcmp(pdev->name, drv->name) == 0);
}

static int platform_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    const struct platform_device *pdev = container_of(dev, const struct platform_device, dev);

    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

static int platform_probe(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);
    int ret;

    if (unlikely(drv->probe == platform_probe_fail))
        return -ENXIO;
    ret = of_clk_set_defaults(_dev->of_node, false);
    if (ret < 0)
        return ret;
    if (drv->probe)
        ret = drv->probe(dev);
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

static void platform_remove(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);

    if (drv->remove_new) {
        drv->remove_new(dev);
    } else if (drv->remove) {
        int ret = drv->remove(dev);
        if (ret)
            dev_warn(_dev, "remove callback returned a non-zero value. This will be ignored.\n");
    }
}

static void platform_shutdown(struct device *_dev)
{
    struct platform_device *dev = to_platform_device(_dev);
    struct platform_driver *drv;

    if (!_dev->driver)
        return;
    drv = to_platform_driver(_dev->driver);
    if (drv->shutdown)
        drv->shutdown(dev);
}

static int platform_dma_configure(struct device *dev)
{
    if (dev->of_node)
        return of_dma_configure_id(dev, dev->of_node, true, nullptr);
    return 0;
}

static void platform_dma_cleanup(struct device *dev) {}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);

    ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);
    if (len != -ENODEV)
        return len;
    return sysfs_emit(buf, "platform:%s\n", pdev->name);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t numa_node_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", -1);
}
static DEVICE_ATTR_RO(numa_node);

static ssize_t driver_override_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    ssize_t len;

    device_lock(dev);
    len = sysfs_emit(buf, "%s\n", pdev->driver_override);
    device_unlock(dev);
    return len;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                     size_t count)
{
    struct platform_device *pdev = to_platform_device(dev);
    int ret = driver_set_override(dev, &pdev->driver_override, buf, count);
    if (ret)
        return ret;
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(driver_override);

static struct attribute *platform_dev_attrs[] = {
    &dev_attr_modalias.attr,
    &dev_attr_numa_node.attr,
    &dev_attr_driver_override.attr,
    nullptr,
};

// There is no NUMA: the node file never shows.
static umode_t platform_dev_attrs_visible(struct kobject *kobj, struct attribute *a, int n)
{
    if (a == &dev_attr_numa_node.attr)
        return 0;
    return a->mode;
}

static const struct attribute_group platform_dev_group = {
    .is_visible = platform_dev_attrs_visible,
    .attrs = platform_dev_attrs,
};
static const struct attribute_group *platform_dev_groups[] = { &platform_dev_group, nullptr };

const struct bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
    .dma_configure = platform_dma_configure,
    .dma_cleanup = platform_dma_cleanup,
};

static int __platform_match(struct device *dev, const void *drv)
{
    return platform_match(dev, static_cast<const struct device_driver *>(drv));
}

struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv)
{
    return bus_find_device(&platform_bus_type, start, drv, __platform_match);
}

int __init platform_bus_init(void)
{
    int error = device_register(&platform_bus);
    if (error) {
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}
