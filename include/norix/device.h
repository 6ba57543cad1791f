#pragma once
// The device model: devices, the buses that match them with drivers, and
// the classes that group them by function. Every one is a kernel object
// with a sysfs directory.
#include <norix/types.h>
#include <norix/kobject.h>
#include <norix/klist.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>
#include <norix/notifier.h>
#include <norix/ioport.h>
#include <norix/gfp.h>
#include <norix/err.h>
#include <norix/printk.h>
#include <norix/kdev_t.h>
#include <norix/devres.h>
#include <norix/device/bus.h>
#include <norix/device/driver.h>
#include <norix/device/class.h>
#include <norix/kref.h>
#include <norix/refcount.h>
#include <norix/workqueue.h>

struct device_node;
struct fwnode_handle;
struct device_private;
struct dev_pm_domain;
struct dev_pm_ops;
struct iommu_group;
struct bus_dma_region;
struct device_dma_parameters;
struct dma_map_ops;
struct dev_pin_info;

enum dl_dev_state {
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};

struct dev_links_info {
    struct list_head suppliers;
    struct list_head consumers;
    struct list_head defer_sync;
    enum dl_dev_state status;
};

// The power-management state this build keeps for every device.
struct dev_pm_info {
    bool in_dpm_list : 1;
    bool no_pm : 1;
    bool early_init : 1;
    bool is_prepared : 1;
    spinlock_t lock;
    void *qos;
};

struct dev_msi_info {
    void *domain;
};

enum device_removable {
    DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
    DEVICE_REMOVABLE_UNKNOWN,
    DEVICE_FIXED,
    DEVICE_REMOVABLE,
};

struct device_type {
    const char *name;
    const struct attribute_group **groups;
    int (*uevent)(const struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(struct device *dev);
    const struct dev_pm_ops *pm;
};

struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned int min_align_mask;
    unsigned long segment_boundary_mask;
};

struct device {
    struct kobject kobj;
    struct device *parent;
    struct device_private *p;
    const char *init_name;
    const struct device_type *type;
    const struct bus_type *bus;
    struct device_driver *driver;
    void *platform_data;
    void *driver_data;
    struct mutex mutex;
    struct dev_links_info links;
    struct dev_pm_info power;
    struct dev_pm_domain *pm_domain;
    struct dev_pin_info *pins;
    struct dev_msi_info msi;
    const struct dma_map_ops *dma_ops;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    u64 bus_dma_limit;
    const struct bus_dma_region *dma_range_map;
    struct device_dma_parameters *dma_parms;
    struct list_head dma_pools;
    void *dma_mem;
    void *cma_area;
    struct {
        void *unused;
    } archdata;
    struct device_node *of_node;
    struct fwnode_handle *fwnode;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;
    struct list_head devres_head;
    const struct class_ *class_;
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    struct iommu_group *iommu_group;
    void *iommu;
    void *physical_location;
    enum device_removable removable;
    bool offline_disabled : 1;
    bool offline : 1;
    bool of_node_reused : 1;
    bool state_synced : 1;
    bool can_match : 1;
    bool dma_coherent : 1;
};

// The device core's private part of a device.
struct device_private {
    struct klist klist_children;
    struct klist_node knode_parent;
    struct klist_node knode_driver;
    struct klist_node knode_bus;
    struct klist_node knode_class;
    struct list_head deferred_probe;
    const struct device_driver *async_driver;
    char *deferred_probe_reason;
    struct device *device;
    bool dead : 1;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

struct dev_ext_attribute {
    struct device_attribute attr;
    void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)
#define DEVICE_ATTR_ADMIN_RO(_name) struct device_attribute dev_attr_##_name = __ATTR(_name, 0400, _name##_show, nullptr)

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline const struct device *kobj_to_dev(const struct kobject *kobj)
{
    return container_of(kobj, const struct device, kobj);
}

static inline const char *dev_name(const struct device *dev)
{
    // A statically defined device keeps its initial name until added.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}
static inline const char *dev_bus_name(const struct device *dev)
{
    return dev->bus ? dev->bus->name : (dev->class_ ? dev->class_->name : "");
}
[[nodiscard]] int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline struct device_node *dev_of_node(struct device *dev) { return dev->of_node; }
static inline struct fwnode_handle *dev_fwnode(const struct device *dev) { return dev->fwnode; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline void device_lock_assert(struct device *dev) { lockdep_assert_held(&dev->mutex); }
static inline bool device_is_registered(const struct device *dev) { return dev->kobj.state_in_sysfs; }
static inline void dev_set_uevent_suppress(struct device *dev, int val) { dev->kobj.uevent_suppress = val; }
static inline int dev_get_uevent_suppress(const struct device *dev) { return dev->kobj.uevent_suppress; }

// Device objects (drivers/base/core.cpp).
void device_initialize(struct device *dev);
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
bool kill_device(struct device *dev);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, int dpm_order);
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
void device_set_of_node_from_dev(struct device *dev, const struct device *dev2);
void device_set_node(struct device *dev, struct fwnode_handle *fwnode);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
struct device *device_find_child_by_name(struct device *parent, const char *name);

int device_create_file(struct device *device, const struct device_attribute *entry);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int device_add_group(struct device *dev, const struct attribute_group *grp);
void device_remove_group(struct device *dev, const struct attribute_group *grp);

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

struct device *__root_device_register(const char *name, struct module *owner);
#define root_device_register(name) __root_device_register(name, nullptr)
void root_device_unregister(struct device *root);

struct device *device_create(const struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(const struct class_ *cls, struct device *parent, dev_t devt,
                                         void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
    __printf(6, 7);
void device_destroy(const struct class_ *cls, dev_t devt);

extern struct kset *devices_kset;
extern void (*platform_notify)(struct device *dev);
extern void (*platform_notify_remove)(struct device *dev);

// Device messages (drivers/base/core_print.cpp).
const char *dev_driver_string(const struct device *dev);
__printf(3, 4) void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_err_probe(const struct device *dev, int err, const char *fmt, ...);
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_printk(level, dev, fmt, ...) _dev_printk(level, dev, fmt, ##__VA_ARGS__)
// Debug messages are compiled in only where the file asks for them.
#ifdef DEBUG
#define dev_dbg(dev, fmt, ...) _dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
#else
#define dev_dbg(dev, fmt, ...)                                  \
    do {                                                        \
        if (0)                                                  \
            _dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__);   \
    } while (0)
#endif
#define dev_WARN(dev, format, ...) WARN(1, "%s %s: " format, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)

// The device model's start-up, before the initcall levels.
void driver_init(void);
// Mounts devtmpfs on "dev" of the current directory once the root file
// system is there (unless "devtmpfs.mount=0").
int devtmpfs_mount(void);

// ---- Device links (drivers/base/core_devlink.cpp) ----
// A consumer's dependency on a supplier: managed links order probing and
// unbinding; stateless ones are the caller's to keep and drop.
#define DL_LINK_STATELESS 0x1u
#define DL_LINK_AUTOREMOVE_CONSUMER 0x2u
#define DL_LINK_PM_RUNTIME 0x4u
#define DL_LINK_RPM_ACTIVE 0x8u
#define DL_LINK_AUTOREMOVE_SUPPLIER 0x10u
#define DL_LINK_AUTOPROBE_CONSUMER 0x20u
#define DL_LINK_MANAGED 0x40u
#define DL_LINK_SYNC_STATE_ONLY 0x80u
#define DL_LINK_INFERRED 0x100u
#define DL_LINK_CYCLE 0x200u

enum device_link_state {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
    struct device *supplier;
    struct list_head s_node; // in the supplier's links.consumers
    struct device *consumer;
    struct list_head c_node; // in the consumer's links.suppliers
    struct device link_dev;  // class "devlink"
    enum device_link_state status;
    u32 flags;
    refcount_t rpm_active;
    struct kref kref;
    struct work_struct rm_work;
    bool supplier_preactivated;
};

struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
void device_link_del(struct device_link *link);
void device_link_remove(void *consumer, struct device *supplier);
void device_link_wait_removal(void);
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
// Start-up without the network the root needs: probe devices with the
// suppliers they can get.
void wait_for_init_devices_probe(void);
