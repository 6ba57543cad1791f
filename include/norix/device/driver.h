#pragma once
// Device drivers: what a driver offers a bus, and the binding interfaces.
#include <norix/types.h>
#include <norix/kobject.h>

struct device;
struct module;
struct of_device_id;
struct dev_pm_ops;
struct driver_private;
struct bus_type;

enum probe_type {
    PROBE_DEFAULT_STRATEGY,
    PROBE_PREFER_ASYNCHRONOUS,
    PROBE_FORCE_SYNCHRONOUS,
};

struct device_driver {
    const char *name;
    const struct bus_type *bus;
    struct module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    enum probe_type probe_type;
    const struct of_device_id *of_match_table;
    const void *acpi_match_table;
    int (*probe)(struct device *dev);
    void (*sync_state)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*suspend)(struct device *dev, int state);
    int (*resume)(struct device *dev);
    const struct attribute_group **groups;
    const struct attribute_group **dev_groups;
    const struct dev_pm_ops *pm;
    void (*coredump)(struct device *dev);
    struct driver_private *p;
};

struct driver_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device_driver *driver, char *buf);
    ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};
#define DRIVER_ATTR_RW(_name) struct driver_attribute driver_attr_##_name = __ATTR_RW(_name)
#define DRIVER_ATTR_RO(_name) struct driver_attribute driver_attr_##_name = __ATTR_RO(_name)
#define DRIVER_ATTR_WO(_name) struct driver_attribute driver_attr_##_name = __ATTR_WO(_name)

[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, const struct bus_type *bus);
int driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *));
struct device *driver_find_device(const struct device_driver *drv, struct device *start, const void *data,
                                  int (*match)(struct device *dev, const void *data));
int driver_set_override(struct device *dev, const char **override, const char *s, size_t len);

// Binding (drivers/base/dd.cpp).
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
int driver_attach(const struct device_driver *drv);
int device_driver_attach(const struct device_driver *drv, struct device *dev);
int device_bind_driver(struct device *dev);
bool device_is_bound(struct device *dev);
void device_release_driver(struct device *dev);
void device_driver_detach(struct device *dev);
void driver_detach(const struct device_driver *drv);
void wait_for_device_probe(void);
void device_block_probing(void);
void device_unblock_probing(void);
void driver_deferred_probe_add(struct device *dev);
void driver_deferred_probe_del(struct device *dev);
void driver_deferred_probe_trigger(void);
int driver_deferred_probe_check_state(struct device *dev);
void deferred_probe_extend_timeout(void);
void device_set_deferred_probe_reason(const struct device *dev, struct va_format *vaf);
bool driver_probe_done(void);
extern int driver_deferred_probe_timeout;

#define module_driver(__driver, __register, __unregister, ...) \
    static int __init __driver##_init(void) { return __register(&(__driver), ##__VA_ARGS__); } \
    device_initcall(__driver##_init)
#define builtin_driver(__driver, __register, ...) \
    static int __init __driver##_init(void) { return __register(&(__driver), ##__VA_ARGS__); } \
    device_initcall(__driver##_init)
