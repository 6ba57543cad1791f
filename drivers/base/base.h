#pragma once
// Shared between the device-core sources: the private parts of buses,
// classes and drivers, and the core's internal entry points.
#include <norix/device.h>
#include <norix/notifier.h>

struct subsys_private {
    struct kset subsys;
    struct kset *devices_kset;
    struct list_head interfaces;
    struct mutex mutex;
    struct kset *drivers_kset;
    struct klist klist_devices;
    struct klist klist_drivers;
    struct blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    const struct bus_type *bus;
    struct device *dev_root;
    struct kset glue_dirs;
    const struct class_ *class_;
};

static inline struct subsys_private *to_subsys_private(struct kobject *obj)
{
    return container_of(obj, struct subsys_private, subsys.kobj);
}

static inline struct subsys_private *subsys_get(struct subsys_private *sp)
{
    if (sp)
        kset_get(&sp->subsys);
    return sp;
}

static inline void subsys_put(struct subsys_private *sp)
{
    if (sp)
        kset_put(&sp->subsys);
}

struct driver_private {
    struct kobject kobj;
    struct klist klist_devices;
    struct klist_node knode_bus;
    struct module_kobject *mkobj;
    struct device_driver *driver;
};
#define to_driver(obj) container_of(obj, struct driver_private, kobj)

struct subsys_private *bus_to_subsys(const struct bus_type *bus);
struct subsys_private *class_to_subsys(const struct class_ *cls);

int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
int platform_bus_init(void);
void cpu_dev_init(void);
void container_dev_init(void);
int devtmpfs_init(void);

int bus_add_device(struct device *dev);
int bus_rescan_devices_helper_one(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void device_release_driver_internal(struct device *dev, const struct device_driver *drv, struct device *parent);
int driver_probe_device(const struct device_driver *drv, struct device *dev);
void driver_deferred_probe_del(struct device *dev);
int device_add_class_symlinks(struct device *dev);
void device_remove_class_symlinks(struct device *dev);
bool device_is_dependent(struct device *dev, void *target);

static inline int driver_match_device(const struct device_driver *drv, struct device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static inline void dev_sync_state(struct device *dev)
{
    if (dev->bus->sync_state)
        dev->bus->sync_state(dev);
    else if (dev->driver && dev->driver->sync_state)
        dev->driver->sync_state(dev);
}

int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);

extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kset *system_kset;
extern struct device platform_bus;
