// Device links: a consumer's dependency on a supplier, with the states
// that keep probing and unbinding in dependency order, the "devlink" class
// that shows every link in sysfs, and the supplier's sync-state call once
// all its consumers are bound.
#include "base.h"
#include <norix/fwnode.h>
#include <norix/srcu.h>
#include <norix/rculist.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/sysfs.h>
#include <norix/string.h>
#include <norix/workqueue.h>
#include <norix/init.h>
#include <norix/bug.h>

static DEFINE_MUTEX(device_links_lock);
DEFINE_STATIC_SRCU(device_links_srcu);
static int defer_sync_state_count = 1;
static LIST_HEAD(deferred_sync);
static struct workqueue_struct *device_link_wq;

void device_links_write_lock(void) { mutex_lock(&device_links_lock); }
void device_links_write_unlock(void) { mutex_unlock(&device_links_lock); }
int device_links_read_lock(void) { return srcu_read_lock(&device_links_srcu); }
void device_links_read_unlock(int idx) { srcu_read_unlock(&device_links_srcu, idx); }

static inline bool device_link_test(const struct device_link *link, u32 flags) { return link->flags & flags; }

bool device_link_flag_is_sync_state_only(u32 flags)
{
    return (flags & ~(DL_LINK_INFERRED | DL_LINK_CYCLE | DL_LINK_MANAGED)) == DL_LINK_SYNC_STATE_ONLY;
}

static bool device_link_is_sync_state_only(const struct device_link *link)
{
    return device_link_flag_is_sync_state_only(link->flags);
}

static bool dev_has_sync_state(struct device *dev)
{
    return (dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state);
}

// ---- The "devlink" class ----

static struct device_link *to_devlink(struct device *dev) { return container_of(dev, struct device_link, link_dev); }

static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const char *output;
    switch (to_devlink(dev)->status) {
    case DL_STATE_NONE: output = "not tracked"; break;
    case DL_STATE_DORMANT: output = "dormant"; break;
    case DL_STATE_AVAILABLE: output = "available"; break;
    case DL_STATE_CONSUMER_PROBE: output = "consumer probing"; break;
    case DL_STATE_ACTIVE: output = "active"; break;
    case DL_STATE_SUPPLIER_UNBIND: output = "supplier unbinding"; break;
    default: output = "unknown"; break;
    }
    return sysfs_emit(buf, "%s\n", output);
}
static DEVICE_ATTR_RO(status);

static ssize_t auto_remove_on_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct device_link *link = to_devlink(dev);
    const char *output;
    if (device_link_test(link, DL_LINK_AUTOREMOVE_SUPPLIER))
        output = "supplier unbind";
    else if (device_link_test(link, DL_LINK_AUTOREMOVE_CONSUMER))
        output = "consumer unbind";
    else
        output = "never";
    return sysfs_emit(buf, "%s\n", output);
}
static DEVICE_ATTR_RO(auto_remove_on);

static ssize_t runtime_pm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DL_LINK_PM_RUNTIME));
}
static DEVICE_ATTR_RO(runtime_pm);

static ssize_t sync_state_only_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DL_LINK_SYNC_STATE_ONLY));
}
static DEVICE_ATTR_RO(sync_state_only);

static struct attribute *devlink_attrs[] = {
    &dev_attr_status.attr,
    &dev_attr_auto_remove_on.attr,
    &dev_attr_runtime_pm.attr,
    &dev_attr_sync_state_only.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(devlink);

static void device_link_release_fn(struct work_struct *work)
{
    struct device_link *link = container_of(work, struct device_link, rm_work);

    // No reader may still be walking the lists through this link.
    synchronize_srcu(&device_links_srcu);
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

static void devlink_dev_release(struct device *dev)
{
    struct device_link *link = to_devlink(dev);
    INIT_WORK(&link->rm_work, device_link_release_fn);
    queue_work(device_link_wq, &link->rm_work);
}

const struct class_ devlink_class = {
    .name = "devlink",
    .dev_groups = devlink_groups,
    .dev_release = devlink_dev_release,
};

// "consumer:BUS:NAME" and "supplier:BUS:NAME" fit in this.
static size_t devlink_name_len(struct device *sup, struct device *con)
{
    size_t a = strlen(dev_bus_name(sup)) + strlen(dev_name(sup));
    size_t b = strlen(dev_bus_name(con)) + strlen(dev_name(con));
    return (a > b ? a : b) + 11;
}

static int devlink_add_symlinks(struct device *dev)
{
    struct device_link *link = to_devlink(dev);
    struct device *sup = link->supplier, *con = link->consumer;
    size_t len = devlink_name_len(sup, con);
    int ret;

    char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
    if (ret)
        goto out;
    ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
    if (ret)
        goto err_con;
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf);
    if (ret)
        goto err_con_dev;
    snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
    ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf);
    if (ret)
        goto err_sup_dev;
    goto out;

err_sup_dev:
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
    kfree(buf);
    return ret;
}

static void devlink_remove_symlinks(struct device *dev)
{
    struct device_link *link = to_devlink(dev);
    struct device *sup = link->supplier, *con = link->consumer;
    size_t len = devlink_name_len(sup, con);

    sysfs_remove_link(&link->link_dev.kobj, "consumer");
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
    char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!buf) {
        WARN(1, "Unable to properly free device link symlinks!\n");
        return;
    }
    if (device_is_registered(con)) {
        snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
        sysfs_remove_link(&con->kobj, buf);
    }
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
    kfree(buf);
}

static struct class_interface devlink_class_intf = {
    .node = LIST_HEAD_INIT(devlink_class_intf.node),
    .class_ = &devlink_class,
    .add_dev = devlink_add_symlinks,
    .remove_dev = devlink_remove_symlinks,
};

int __init devlink_class_init(void)
{
    device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
    if (!device_link_wq)
        return -ENOMEM;
    int ret = class_register(&devlink_class);
    if (ret)
        return ret;
    ret = class_interface_register(&devlink_class_intf);
    if (ret)
        class_unregister(&devlink_class);
    return ret;
}
postcore_initcall(devlink_class_init);

void device_link_wait_removal(void) { flush_workqueue(device_link_wq); }

// ---- Creating and dropping links ----

static int device_is_dependent_child(struct device *dev, void *target)
{
    return device_is_dependent(dev, target);
}

// Whether target depends on dev: dev itself, an ancestor of it, or (through
// children and consumer links) something target is.
bool device_is_dependent(struct device *dev, void *target)
{
    struct device_link *link;

    if (dev == target)
        return true;
    // Also covers a target not yet on its parent's child list.
    for (struct device *p = static_cast<struct device *>(target)->parent; p; p = p->parent)
        if (p == dev)
            return true;
    if (device_for_each_child(dev, target, device_is_dependent_child))
        return true;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (device_link_is_sync_state_only(link))
            continue;
        if (link->consumer == target || device_is_dependent(link->consumer, target))
            return true;
    }
    return false;
}

static void device_link_init_status(struct device_link *link, struct device *consumer, struct device *supplier)
{
    switch (supplier->links.status) {
    case DL_DEV_PROBING:
        link->status = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
        break;
    case DL_DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
        case DL_DEV_PROBING: link->status = DL_STATE_CONSUMER_PROBE; break;
        case DL_DEV_DRIVER_BOUND: link->status = DL_STATE_ACTIVE; break;
        default: link->status = DL_STATE_AVAILABLE; break;
        }
        break;
    case DL_DEV_UNBINDING:
        link->status = DL_STATE_SUPPLIER_UNBIND;
        break;
    default:
        link->status = DL_STATE_DORMANT;
        break;
    }
}

#define DL_ADD_VALID_FLAGS 0x3bfu

struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
    struct device_link *link;

    if (!consumer || !supplier || consumer == supplier || flags & ~DL_ADD_VALID_FLAGS ||
        ((flags & DL_LINK_STATELESS) &&
         (flags & (DL_LINK_AUTOREMOVE_CONSUMER | DL_LINK_AUTOREMOVE_SUPPLIER | DL_LINK_AUTOPROBE_CONSUMER |
                   DL_LINK_SYNC_STATE_ONLY | DL_LINK_INFERRED | DL_LINK_CYCLE))) ||
        ((flags & DL_LINK_AUTOPROBE_CONSUMER) &&
         (flags & (DL_LINK_AUTOREMOVE_CONSUMER | DL_LINK_AUTOREMOVE_SUPPLIER))))
        return nullptr;
    if ((flags & DL_LINK_SYNC_STATE_ONLY) &&
        !device_link_flag_is_sync_state_only(flags | ((flags & DL_LINK_STATELESS) ? 0 : DL_LINK_MANAGED)))
        return nullptr;

    if (!(flags & DL_LINK_STATELESS))
        flags |= DL_LINK_MANAGED;

    device_links_write_lock();

    // A supplier that is not registered yet, or a link that would close a
    // loop (sync-state-only links never block, so they may).
    if (!device_is_registered(supplier) ||
        (!(flags & DL_LINK_SYNC_STATE_ONLY) && device_is_dependent(consumer, supplier))) {
        link = nullptr;
        goto out;
    }
    if ((flags & DL_LINK_SYNC_STATE_ONLY) && consumer->links.status != DL_DEV_NO_DRIVER &&
        consumer->links.status != DL_DEV_PROBING) {
        link = nullptr;
        goto out;
    }
    if (flags & DL_LINK_AUTOREMOVE_SUPPLIER)
        flags &= ~DL_LINK_AUTOREMOVE_CONSUMER;

    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer != consumer)
            continue;
        if ((link->flags & DL_LINK_INFERRED) && !(flags & DL_LINK_INFERRED))
            link->flags &= ~DL_LINK_INFERRED;
        if (flags & DL_LINK_PM_RUNTIME) {
            if (!(link->flags & DL_LINK_PM_RUNTIME))
                link->flags |= DL_LINK_PM_RUNTIME;
            if (flags & DL_LINK_RPM_ACTIVE)
                refcount_inc(&link->rpm_active);
        }
        if (flags & DL_LINK_STATELESS) {
            kref_get(&link->kref);
            if ((link->flags & DL_LINK_SYNC_STATE_ONLY) && !(link->flags & DL_LINK_STATELESS)) {
                link->flags |= DL_LINK_STATELESS;
                goto reorder;
            }
            link->flags |= DL_LINK_STATELESS;
            goto out;
        }
        // Widen the lifetime only: supplier unbind outlasts consumer unbind.
        if (flags & DL_LINK_AUTOREMOVE_SUPPLIER) {
            if (link->flags & DL_LINK_AUTOREMOVE_CONSUMER) {
                link->flags &= ~DL_LINK_AUTOREMOVE_CONSUMER;
                link->flags |= DL_LINK_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & DL_LINK_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(DL_LINK_AUTOREMOVE_CONSUMER | DL_LINK_AUTOREMOVE_SUPPLIER);
        }
        if (!(link->flags & DL_LINK_MANAGED)) {
            kref_get(&link->kref);
            link->flags |= DL_LINK_MANAGED;
            device_link_init_status(link, consumer, supplier);
        }
        if ((link->flags & DL_LINK_SYNC_STATE_ONLY) && !(flags & DL_LINK_SYNC_STATE_ONLY)) {
            link->flags &= ~DL_LINK_SYNC_STATE_ONLY;
            goto reorder;
        }
        goto out;
    }

    link = static_cast<struct device_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
    if (!link)
        goto out;
    refcount_set(&link->rpm_active, 1);
    get_device(supplier);
    link->supplier = supplier;
    INIT_LIST_HEAD(&link->s_node);
    get_device(consumer);
    link->consumer = consumer;
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    kref_init(&link->kref);

    link->link_dev.class_ = &devlink_class;
    link->link_dev.power.no_pm = true;
    device_initialize(&link->link_dev);
    if (dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
                     dev_bus_name(consumer), dev_name(consumer)) ||
        device_add(&link->link_dev)) {
        // The release frees the link and drops both device references.
        put_device(&link->link_dev);
        link = nullptr;
        goto out;
    }

    if ((flags & DL_LINK_PM_RUNTIME) && (flags & DL_LINK_RPM_ACTIVE))
        refcount_inc(&link->rpm_active);
    if (flags & DL_LINK_STATELESS)
        link->status = DL_STATE_NONE;
    else
        device_link_init_status(link, consumer, supplier);

    list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
    list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);

    if (flags & DL_LINK_SYNC_STATE_ONLY) {
        dev_dbg(consumer, "Linked as a sync state only consumer to %s\n", dev_name(supplier));
        goto out;
    }
reorder:
    // The device and PM lists keep no dependency order here: shutdown
    // walks devices without one.
    dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));
out:
    device_links_write_unlock();
    return link;
}

static void __device_link_del(struct kref *kref)
{
    struct device_link *link = container_of(kref, struct device_link, kref);

    dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
    list_del_rcu(&link->s_node);
    list_del_rcu(&link->c_node);
    device_unregister(&link->link_dev);
}

static void device_link_put_kref(struct device_link *link)
{
    if (link->flags & DL_LINK_STATELESS)
        kref_put(&link->kref, __device_link_del);
    else if (!device_is_registered(link->consumer))
        __device_link_del(&link->kref);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_del(struct device_link *link)
{
    device_links_write_lock();
    device_link_put_kref(link);
    device_links_write_unlock();
}

void device_link_remove(void *consumer, struct device *supplier)
{
    struct device_link *link;

    if (WARN_ON(consumer == supplier))
        return;
    device_links_write_lock();
    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer == consumer) {
            device_link_put_kref(link);
            break;
        }
    }
    device_links_write_unlock();
}

static void device_link_drop_managed(struct device_link *link)
{
    link->status = DL_STATE_NONE;
    link->flags &= ~DL_LINK_MANAGED;
    kref_put(&link->kref, __device_link_del);
}

// An inferred link becomes sync-state only: it no longer blocks probing.
void fw_devlink_relax_link(struct device_link *link)
{
    if (!(link->flags & DL_LINK_INFERRED))
        return;
    if (device_link_flag_is_sync_state_only(link->flags))
        return;
    link->flags = DL_LINK_MANAGED | DL_LINK_SYNC_STATE_ONLY | DL_LINK_INFERRED;
    dev_dbg(link->consumer, "Relaxing link with %s\n", dev_name(link->supplier));
}

// Every link of a device that is going away (the device is deleted).
void device_links_purge(struct device *dev)
{
    struct device_link *link, *ln;

    if (dev->class_ == &devlink_class)
        return;
    device_links_write_lock();
    list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
        WARN_ON(link->status == DL_STATE_ACTIVE);
        __device_link_del(&link->kref);
    }
    list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, s_node) {
        WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
        __device_link_del(&link->kref);
    }
    device_links_write_unlock();
}

// ---- Sync state ----

static void __device_links_queue_sync_state(struct device *dev, struct list_head *list)
{
    struct device_link *link;

    if (!dev_has_sync_state(dev) || dev->state_synced)
        return;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (link->status != DL_STATE_ACTIVE)
            return;
    }
    // Queued once only.
    dev->state_synced = true;
    if (WARN_ON(!list_empty(&dev->links.defer_sync)))
        return;
    get_device(dev);
    list_add_tail(&dev->links.defer_sync, list);
}

static void device_links_flush_sync_list(struct list_head *list, struct device *dont_lock_dev)
{
    struct device *dev, *tmp;

    list_for_each_entry_safe(dev, tmp, list, links.defer_sync) {
        list_del_init(&dev->links.defer_sync);
        if (dev != dont_lock_dev)
            device_lock(dev);
        dev_sync_state(dev);
        if (dev != dont_lock_dev)
            device_unlock(dev);
        put_device(dev);
    }
}

void device_links_supplier_sync_state_pause(void)
{
    device_links_write_lock();
    defer_sync_state_count++;
    device_links_write_unlock();
}

void device_links_supplier_sync_state_resume(void)
{
    struct device *dev, *tmp;
    LIST_HEAD(sync_list);

    device_links_write_lock();
    if (!defer_sync_state_count) {
        WARN(true, "Unmatched sync_state pause/resume!");
        goto out;
    }
    defer_sync_state_count--;
    if (defer_sync_state_count)
        goto out;
    list_for_each_entry_safe(dev, tmp, &deferred_sync, links.defer_sync) {
        list_del_init(&dev->links.defer_sync);
        __device_links_queue_sync_state(dev, &sync_list);
    }
out:
    device_links_write_unlock();
    device_links_flush_sync_list(&sync_list, nullptr);
}

// No sync-state call before late start-up.
static int __init sync_state_resume_initcall(void)
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(sync_state_resume_initcall);

static void __device_links_supplier_defer_sync(struct device *sup)
{
    if (list_empty(&sup->links.defer_sync) && dev_has_sync_state(sup))
        list_add_tail(&sup->links.defer_sync, &deferred_sync);
}

static void device_links_queue_or_defer(struct device *dev, struct list_head *sync_list)
{
    if (defer_sync_state_count)
        __device_links_supplier_defer_sync(dev);
    else
        __device_links_queue_sync_state(dev, sync_list);
}

static int fw_devlink_dev_sync_state(struct device *dev, void *data)
{
    struct device_link *link = to_devlink(dev);
    struct device *sup = link->supplier;

    if (!device_link_test(link, DL_LINK_MANAGED) || link->status == DL_STATE_ACTIVE || sup->state_synced ||
        !dev_has_sync_state(sup))
        return 0;
    if (fw_devlink_sync_state_timeout()) {
        if (list_empty(&sup->links.defer_sync)) {
            dev_warn(sup, "Timed out. Forcing sync_state()\n");
            sup->state_synced = true;
            get_device(sup);
            list_add_tail(&sup->links.defer_sync, static_cast<struct list_head *>(data));
        }
    } else {
        dev_warn(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
    }
    return 0;
}

void fw_devlink_probing_done(void)
{
    LIST_HEAD(sync_list);
    device_links_write_lock();
    class_for_each_device(&devlink_class, nullptr, &sync_list, fw_devlink_dev_sync_state);
    device_links_write_unlock();
    device_links_flush_sync_list(&sync_list, nullptr);
}

static int fw_devlink_no_driver(struct device *dev, void *data)
{
    struct device_link *link = to_devlink(dev);
    if (!link->supplier->can_match)
        fw_devlink_relax_link(link);
    return 0;
}

void fw_devlink_relax_unmatched(void)
{
    device_links_write_lock();
    class_for_each_device(&devlink_class, nullptr, nullptr, fw_devlink_no_driver);
    device_links_write_unlock();
}

// All consumer links of a device that no driver matched, relaxed.
void fw_devlink_relax_consumers(struct device *dev)
{
    struct device_link *link;
    device_links_write_lock();
    list_for_each_entry(link, &dev->links.consumers, s_node)
        fw_devlink_relax_link(link);
    device_links_write_unlock();
}

// ---- Probe-time transitions ----

// A best-effort device probes past inferred links to suppliers no driver
// matched.
static bool dev_is_best_effort(struct device *dev)
{
    return (fw_devlink_in_best_effort() && dev->can_match) ||
           (dev->fwnode && (dev->fwnode->flags & FWNODE_FLAG_BEST_EFFORT));
}

// The supplier links this probe already claimed go back.
static void device_links_missing_supplier(struct device *dev)
{
    struct device_link *link;

    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (link->status != DL_STATE_CONSUMER_PROBE)
            continue;
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            WARN_ON(!device_link_test(link, DL_LINK_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
}

int device_links_check_suppliers(struct device *dev)
{
    struct device_link *link;
    int ret = 0, fwnode_ret;

    fwnode_ret = fw_devlink_check_suppliers(dev, dev_is_best_effort(dev));
    if (fwnode_ret == -EPROBE_DEFER)
        return fwnode_ret;

    device_links_write_lock();
    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (link->status != DL_STATE_AVAILABLE && !device_link_test(link, DL_LINK_SYNC_STATE_ONLY)) {
            if (dev_is_best_effort(dev) && device_link_test(link, DL_LINK_INFERRED) &&
                !link->supplier->can_match) {
                ret = -EAGAIN;
                continue;
            }
            device_links_missing_supplier(dev);
            ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
            break;
        }
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
    return ret ? ret : fwnode_ret;
}

void device_links_force_bind(struct device *dev)
{
    struct device_link *link, *ln;

    device_links_write_lock();
    list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (link->status != DL_STATE_AVAILABLE) {
            device_link_drop_managed(link);
            continue;
        }
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
}

void device_links_driver_bound(struct device *dev)
{
    struct device_link *link, *ln;
    LIST_HEAD(sync_list);

    fw_devlink_driver_bound(dev);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);

    device_links_write_lock();
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            continue;
        WARN_ON(link->status != DL_STATE_DORMANT);
        WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        // The consumer's retry comes with the trigger of this bind.
        if (device_link_test(link, DL_LINK_AUTOPROBE_CONSUMER))
            driver_deferred_probe_add(link->consumer);
    }

    device_links_queue_or_defer(dev, &sync_list);

    list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        struct device *supplier = link->supplier;
        if (device_link_test(link, DL_LINK_SYNC_STATE_ONLY)) {
            device_link_drop_managed(link);
        } else if (dev_is_best_effort(dev) && device_link_test(link, DL_LINK_INFERRED) &&
                   link->status != DL_STATE_CONSUMER_PROBE && !link->supplier->can_match) {
            device_link_drop_managed(link);
        } else {
            WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
            WRITE_ONCE(link->status, DL_STATE_ACTIVE);
        }
        // A dropped link may have been the last one holding the supplier.
        device_links_queue_or_defer(supplier, &sync_list);
    }
    dev->links.status = DL_DEV_DRIVER_BOUND;
    device_links_write_unlock();
    device_links_flush_sync_list(&sync_list, dev);
}

static void __device_links_no_driver(struct device *dev)
{
    struct device_link *link, *ln;

    list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (device_link_test(link, DL_LINK_AUTOREMOVE_CONSUMER)) {
            device_link_drop_managed(link);
            continue;
        }
        if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
            continue;
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            WARN_ON(!device_link_test(link, DL_LINK_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
    dev->links.status = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(struct device *dev)
{
    struct device_link *link;

    device_links_write_lock();
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        // The consumer may not have probed yet: it waits again.
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

void device_links_driver_cleanup(struct device *dev)
{
    struct device_link *link, *ln;

    device_links_write_lock();
    list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        WARN_ON(device_link_test(link, DL_LINK_AUTOREMOVE_CONSUMER));
        WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
        if (link->status == DL_STATE_SUPPLIER_UNBIND && device_link_test(link, DL_LINK_AUTOREMOVE_SUPPLIER))
            device_link_drop_managed(link);
        else
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    list_del_init(&dev->links.defer_sync);
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

bool device_links_busy(struct device *dev)
{
    struct device_link *link;
    bool ret = false;

    device_links_write_lock();
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            ret = true;
            break;
        }
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
    }
    dev->links.status = DL_DEV_UNBINDING;
    device_links_write_unlock();
    return ret;
}

void device_links_unbind_consumers(struct device *dev)
{
    struct device_link *link;

start:
    device_links_write_lock();
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!device_link_test(link, DL_LINK_MANAGED) || device_link_test(link, DL_LINK_SYNC_STATE_ONLY))
            continue;
        enum device_link_state status = link->status;
        if (status == DL_STATE_CONSUMER_PROBE) {
            device_links_write_unlock();
            wait_for_device_probe();
            goto start;
        }
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
        if (status == DL_STATE_ACTIVE) {
            struct device *consumer = link->consumer;
            get_device(consumer);
            device_links_write_unlock();
            device_release_driver_internal(consumer, nullptr, consumer->parent);
            put_device(consumer);
            goto start;
        }
    }
    device_links_write_unlock();
}
