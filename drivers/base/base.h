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

// Device links (core_devlink.cpp) and the links fw_devlink infers from the
// firmware description (core_links.cpp).
void device_links_write_lock(void);
void device_links_write_unlock(void);
int device_links_read_lock(void);
void device_links_read_unlock(int idx);
bool device_link_flag_is_sync_state_only(u32 flags);
void fw_devlink_relax_link(struct device_link *link);
void fw_devlink_relax_unmatched(void);
void fw_devlink_relax_consumers(struct device *dev);
void device_links_purge(struct device *dev);
int device_links_check_suppliers(struct device *dev);
void device_links_force_bind(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_no_driver(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
void fw_devlink_probing_done(void);
void fw_devlink_drivers_done(void);
bool fw_devlink_sync_state_timeout(void);
bool fw_devlink_in_best_effort(void);
bool fw_devlink_tracking(void);
bool fw_devlink_registration_done(void);
int fw_devlink_check_suppliers(struct device *dev, bool best_effort);
void fw_devlink_link_device(struct device *dev);
void fw_devlink_driver_bound(struct device *dev);
void driver_deferred_probe_add(struct device *dev);
void wait_for_device_probe(void);
extern struct device_attribute dev_attr_waiting_for_supplier;
extern const struct class_ devlink_class;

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
