// The virtio bus: matches devices found by a transport with drivers,
// walks each device through the status sequence, negotiates features and
// relays configuration changes.
#include <norix/virtio_config.h>
#include <norix/idr.h>
#include <norix/of.h>
#include <norix/init.h>
#include <norix/panic.h>
#include <norix/sysfs.h>
#include <norix/slab.h>
#include <norix/sprintf.h>

static DEFINE_IDA(virtio_index_ida);

static ssize_t device_show(struct device *_d, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(_d)->id.device);
}
static DEVICE_ATTR_RO(device);

static ssize_t vendor_show(struct device *_d, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(_d)->id.vendor);
}
static DEVICE_ATTR_RO(vendor);

static ssize_t status_show(struct device *_d, struct device_attribute *attr, char *buf)
{
    struct virtio_device *dev = dev_to_virtio(_d);
    return sysfs_emit(buf, "0x%08x\n", dev->config->get_status(dev));
}
static DEVICE_ATTR_RO(status);

static ssize_t modalias_show(struct device *_d, struct device_attribute *attr, char *buf)
{
    struct virtio_device *dev = dev_to_virtio(_d);
    return sysfs_emit(buf, "virtio:d%08Xv%08X\n", dev->id.device, dev->id.vendor);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t features_show(struct device *_d, struct device_attribute *attr, char *buf)
{
    struct virtio_device *dev = dev_to_virtio(_d);
    ssize_t len = 0;
    for (unsigned i = 0; i < 64; i++)
        len += sysfs_emit_at(buf, len, "%c", __virtio_test_bit(dev, i) ? '1' : '0');
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static DEVICE_ATTR_RO(features);

static struct attribute *virtio_dev_attrs[] = {
    &dev_attr_device.attr, &dev_attr_vendor.attr, &dev_attr_status.attr, &dev_attr_modalias.attr,
    &dev_attr_features.attr, nullptr,
};
ATTRIBUTE_GROUPS(virtio_dev);

static bool virtio_id_match(const struct virtio_device *dev, const struct virtio_device_id *id)
{
    if (id->device != dev->id.device && id->device != VIRTIO_DEV_ANY_ID)
        return false;
    return id->vendor == VIRTIO_DEV_ANY_ID || id->vendor == dev->id.vendor;
}

static int virtio_dev_match(struct device *_dv, const struct device_driver *_dr)
{
    struct virtio_device *dev = dev_to_virtio(_dv);
    const struct virtio_device_id *ids = drv_to_virtio(_dr)->id_table;
    for (unsigned i = 0; ids[i].device; i++)
        if (virtio_id_match(dev, &ids[i]))
            return 1;
    return 0;
}

static int virtio_uevent(const struct device *_dv, struct kobj_uevent_env *env)
{
    const struct virtio_device *dev = container_of(_dv, const struct virtio_device, dev);
    return add_uevent_var(env, "MODALIAS=virtio:d%08Xv%08X", dev->id.device, dev->id.vendor);
}

void virtio_check_driver_offered_feature(const struct virtio_device *vdev, unsigned int fbit)
{
    const struct virtio_driver *drv = drv_to_virtio(vdev->dev.driver);
    for (unsigned i = 0; i < drv->feature_table_size; i++)
        if (drv->feature_table[i] == fbit)
            return;
    if (drv->feature_table_legacy)
        for (unsigned i = 0; i < drv->feature_table_size_legacy; i++)
            if (drv->feature_table_legacy[i] == fbit)
                return;
    BUG();
}

static void __virtio_config_changed(struct virtio_device *dev)
{
    struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
    if (!dev->config_enabled)
        dev->config_change_pending = true;
    else if (drv && drv->config_changed)
        drv->config_changed(dev);
}

void virtio_config_changed(struct virtio_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->config_lock, flags);
    __virtio_config_changed(dev);
    spin_unlock_irqrestore(&dev->config_lock, flags);
}

static void virtio_config_disable(struct virtio_device *dev)
{
    spin_lock_irq(&dev->config_lock);
    dev->config_enabled = false;
    spin_unlock_irq(&dev->config_lock);
}

static void virtio_config_enable(struct virtio_device *dev)
{
    spin_lock_irq(&dev->config_lock);
    dev->config_enabled = true;
    if (dev->config_change_pending)
        __virtio_config_changed(dev);
    dev->config_change_pending = false;
    spin_unlock_irq(&dev->config_lock);
}

void virtio_add_status(struct virtio_device *dev, unsigned int status)
{
    dev->config->set_status(dev, dev->config->get_status(dev) | status);
}

void virtio_reset_device(struct virtio_device *dev) { dev->config->reset(dev); }

bool virtio_require_restricted_mem_acc(struct virtio_device *dev) { return true; }
bool virtio_no_restricted_mem_acc(struct virtio_device *dev) { return false; }
bool (*virtio_check_mem_acc_cb)(struct virtio_device *dev) = virtio_no_restricted_mem_acc;

static int virtio_features_ok(struct virtio_device *dev)
{
    if (virtio_check_mem_acc_cb(dev)) {
        if (!virtio_has_feature(dev, VIRTIO_F_VERSION_1)) {
            dev_warn(&dev->dev, "device must provide VIRTIO_F_VERSION_1\n");
            return -ENODEV;
        }
        if (!virtio_has_feature(dev, VIRTIO_F_ACCESS_PLATFORM)) {
            dev_warn(&dev->dev, "device must provide VIRTIO_F_ACCESS_PLATFORM\n");
            return -ENODEV;
        }
    }
    // Legacy devices have no FEATURES_OK step.
    if (!virtio_has_feature(dev, VIRTIO_F_VERSION_1))
        return 0;
    virtio_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
    unsigned status = dev->config->get_status(dev);
    if (!(status & VIRTIO_CONFIG_S_FEATURES_OK)) {
        dev_err(&dev->dev, "virtio: device refuses features: %x\n", status);
        return -ENODEV;
    }
    return 0;
}

static u64 driver_feature_mask(const unsigned int *table, unsigned int size)
{
    u64 mask = 0;
    for (unsigned i = 0; i < size; i++) {
        BUG_ON(table[i] >= 64);
        mask |= 1ULL << table[i];
    }
    return mask;
}

static int virtio_dev_probe(struct device *_d)
{
    struct virtio_device *dev = dev_to_virtio(_d);
    struct virtio_driver *drv = drv_to_virtio(dev->dev.driver);
    int err;

    virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);

    u64 device_features = dev->config->get_features(dev);
    u64 driver_features = driver_feature_mask(drv->feature_table, drv->feature_table_size);
    u64 driver_features_legacy = drv->feature_table_legacy
                                     ? driver_feature_mask(drv->feature_table_legacy, drv->feature_table_size_legacy)
                                     : driver_features;
    if (device_features & (1ULL << VIRTIO_F_VERSION_1))
        dev->features = driver_features & device_features;
    else
        dev->features = driver_features_legacy & device_features;
    // The transport keeps what it handles of its own range.
    for (unsigned i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++)
        if (device_features & (1ULL << i))
            __virtio_set_bit(dev, i);

    err = dev->config->finalize_features(dev);
    if (err)
        goto err;
    if (drv->validate) {
        u64 features = dev->features;
        err = drv->validate(dev);
        if (err)
            goto err;
        if (features != dev->features) {
            err = dev->config->finalize_features(dev);
            if (err)
                goto err;
        }
    }
    err = virtio_features_ok(dev);
    if (err)
        goto err;
    err = drv->probe(dev);
    if (err)
        goto err;
    if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
        virtio_device_ready(dev);
    if (drv->scan)
        drv->scan(dev);
    virtio_config_enable(dev);
    return 0;
err:
    virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    return err;
}

static void virtio_dev_remove(struct device *_d)
{
    struct virtio_device *dev = dev_to_virtio(_d);
    struct virtio_driver *drv = drv_to_virtio(dev->dev.driver);

    virtio_config_disable(dev);
    drv->remove(dev);
    // The driver must have reset the device.
    WARN_ON_ONCE(dev->config->get_status(dev));
    virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    of_node_put(dev->dev.of_node);
}

static const struct bus_type virtio_bus = {
    .name = "virtio",
    .dev_groups = virtio_dev_groups,
    .match = virtio_dev_match,
    .uevent = virtio_uevent,
    .probe = virtio_dev_probe,
    .remove = virtio_dev_remove,
};

bool is_virtio_device(struct device *dev) { return dev->bus == &virtio_bus; }

int __register_virtio_driver(struct virtio_driver *driver, struct module *owner)
{
    // A feature count needs its table.
    BUG_ON(driver->feature_table_size && !driver->feature_table);
    driver->driver.bus = &virtio_bus;
    driver->driver.owner = owner;
    return driver_register(&driver->driver);
}

void unregister_virtio_driver(struct virtio_driver *driver) { driver_unregister(&driver->driver); }

// A transport node may carry one child describing the device itself.
static int virtio_device_of_init(struct virtio_device *dev)
{
    struct device_node *np, *pnode = dev->dev.parent ? dev_of_node(dev->dev.parent) : nullptr;
    char compat[] = "virtio,deviceXXXXXXXX";
    if (!pnode)
        return 0;
    int count = 0;
    for_each_available_child_of_node(pnode, np)
        count++;
    if (!count)
        return 0;
    if (WARN_ON(count > 1))
        return -EINVAL;
    np = of_get_next_available_child(pnode, nullptr);
    snprintf(compat, sizeof(compat), "virtio,device%x", dev->id.device);
    BUG_ON(strlen(compat) >= sizeof(compat));
    if (!of_device_is_compatible(np, compat)) {
        of_node_put(np);
        return 0;
    }
    dev->dev.of_node = np;
    return 0;
}

int register_virtio_device(struct virtio_device *dev)
{
    int err;
    dev->dev.bus = &virtio_bus;
    device_initialize(&dev->dev);

    err = ida_alloc(&virtio_index_ida, GFP_KERNEL);
    if (err < 0)
        goto out;
    dev->index = err;
    err = dev_set_name(&dev->dev, "virtio%u", dev->index);
    if (err)
        goto out_ida_remove;
    err = virtio_device_of_init(dev);
    if (err)
        goto out_ida_remove;

    spin_lock_init(&dev->config_lock);
    dev->config_enabled = false;
    dev->config_change_pending = false;
    INIT_LIST_HEAD(&dev->vqs);
    spin_lock_init(&dev->vqs_list_lock);

    // Whatever state the device was left in, start afresh.
    virtio_reset_device(dev);
    virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);

    err = device_add(&dev->dev);
    if (err)
        goto out_of_node_put;
    return 0;

out_of_node_put:
    of_node_put(dev->dev.of_node);
    dev->dev.of_node = nullptr;
out_ida_remove:
    ida_free(&virtio_index_ida, dev->index);
out:
    virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    return err;
}

void unregister_virtio_device(struct virtio_device *dev)
{
    int index = dev->index;  // the release may free dev
    device_unregister(&dev->dev);
    ida_free(&virtio_index_ida, index);
}

int virtio_device_freeze(struct virtio_device *dev)
{
    struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
    virtio_config_disable(dev);
    dev->failed = dev->config->get_status(dev) & VIRTIO_CONFIG_S_FAILED;
    if (drv && drv->freeze) {
        int ret = drv->freeze(dev);
        if (ret) {
            virtio_config_enable(dev);
            return ret;
        }
    }
    return 0;
}

int virtio_device_restore(struct virtio_device *dev)
{
    struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
    int ret;

    virtio_reset_device(dev);
    virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    if (dev->failed)
        virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    if (!drv)
        return 0;
    virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
    ret = dev->config->finalize_features(dev);
    if (ret)
        goto err;
    ret = virtio_features_ok(dev);
    if (ret)
        goto err;
    if (drv->restore) {
        ret = drv->restore(dev);
        if (ret)
            goto err;
    }
    if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
        virtio_device_ready(dev);
    virtio_config_enable(dev);
    return 0;
err:
    virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    return ret;
}

int __init virtio_init(void)
{
    if (bus_register(&virtio_bus) != 0)
        panic("virtio bus registration failed");
    return 0;
}
core_initcall(virtio_init);

[[maybe_unused]] static void virtio_exit(void)
{
    bus_unregister(&virtio_bus);
    ida_destroy(&virtio_index_ida);
}
