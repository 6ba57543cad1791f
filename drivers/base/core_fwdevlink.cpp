// fw_devlink: the firmware-node links of a device's node turned into
// device links as devices are added and bound, dependency cycles found and
// relaxed, and consumers let go of suppliers that will never bind.
#include "base.h"
#include "fwnode_links.h"
#include <norix/property.h>
#include <norix/sysfs.h>
#include <norix/printk.h>

static void __fwnode_link_cycle(struct fwnode_link *link)
{
    pr_debug("%pfwf: Relaxing link with %pfwf\n", link->consumer, link->supplier);
    link->flags |= FWLINK_CYCLE;
}

static void fwnode_links_purge_suppliers(struct fwnode_handle *fwnode)
{
    struct fwnode_link *link, *tmp;
    mutex_lock(&fwnode_link_lock);
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_lock);
}

static void __fwnode_links_move_consumers(struct fwnode_handle *from, struct fwnode_handle *to)
{
    struct fwnode_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &from->consumers, s_hook) {
        __fwnode_link_add(link->consumer, to, link->flags);
        __fwnode_link_del(link);
    }
}

static struct device *get_dev_from_fwnode(struct fwnode_handle *fwnode) { return get_device(fwnode->dev); }

void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode)
{
    struct fwnode_handle *child = nullptr;

    if (fwnode->dev)
        return;
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    mutex_lock(&fwnode_link_lock);
    struct fwnode_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_lock);
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        fw_devlink_purge_absent_suppliers(child);
}

// A node without a device on a bus passes its consumers to new_sup, the
// node of the device that took it over.
static void __fw_devlink_pickup_dangling_consumers(struct fwnode_handle *fwnode, struct fwnode_handle *new_sup)
{
    struct fwnode_handle *child = nullptr;

    if (fwnode->dev && fwnode->dev->bus)
        return;
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    __fwnode_links_move_consumers(fwnode, new_sup);
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        __fw_devlink_pickup_dangling_consumers(child, new_sup);
}

int fw_devlink_check_suppliers(struct device *dev, bool best_effort)
{
    struct fwnode_link *link;
    int ret = 0;

    if (!dev->fwnode || fw_devlink_is_permissive())
        return 0;
    mutex_lock(&fwnode_link_lock);
    list_for_each_entry(link, &dev->fwnode->suppliers, c_hook) {
        if (link->flags & FWLINK_CYCLE)
            continue;
        if (best_effort)
            ret = -EAGAIN;
        else
            ret = dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", link->supplier);
        break;
    }
    mutex_unlock(&fwnode_link_lock);
    return ret;
}

static ssize_t waiting_for_supplier_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    bool val = false;
    struct fwnode_link *link;

    device_lock(dev);
    mutex_lock(&fwnode_link_lock);
    list_for_each_entry(link, &dev->fwnode->suppliers, c_hook) {
        if (!(link->flags & FWLINK_CYCLE)) {
            val = true;
            break;
        }
    }
    mutex_unlock(&fwnode_link_lock);
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}
DEVICE_ATTR_RO(waiting_for_supplier);

static u32 fw_devlink_get_flags(u8 fwlink_flags)
{
    if (fwlink_flags & FWLINK_CYCLE)
        return FW_DEVLINK_FLAGS_PERMISSIVE | DL_LINK_CYCLE;
    return fw_devlink_get_default_flags();
}

// The node is initialised without the driver model and has no bound
// device (so it may never get one).
static bool fwnode_init_without_drv(struct fwnode_handle *fwnode)
{
    if (!(fwnode->flags & FWNODE_FLAG_INITIALIZED))
        return false;
    struct device *dev = get_dev_from_fwnode(fwnode);
    bool ret = !dev || dev->links.status == DL_DEV_NO_DRIVER;
    put_device(dev);
    return ret;
}

static bool fwnode_ancestor_init_without_drv(struct fwnode_handle *fwnode)
{
    struct fwnode_handle *parent = fwnode_get_parent(fwnode);
    while (parent) {
        if (fwnode_init_without_drv(parent)) {
            fwnode_handle_put(parent);
            return true;
        }
        parent = fwnode_get_next_parent(parent);
    }
    return false;
}

// Whether the supplier node, or what it depends on, depends on con: every
// link found on the way is marked as part of a cycle (device links are
// relaxed). Called with the device-links lock held.
static bool __fw_devlink_relax_cycles(struct device *con, struct fwnode_handle *sup_handle)
{
    struct device *sup_dev = nullptr, *par_dev = nullptr;
    struct fwnode_link *link;
    struct device_link *dev_link;
    bool ret = false;

    if (!sup_handle || (sup_handle->flags & FWNODE_FLAG_VISITED))
        return false;
    sup_handle->flags |= FWNODE_FLAG_VISITED;

    sup_dev = get_dev_from_fwnode(sup_handle);
    if (sup_dev == con) {
        ret = true;
        goto out;
    }
    // A bound supplier cannot wait for a consumer that has no driver.
    if (sup_dev && sup_dev->links.status == DL_DEV_DRIVER_BOUND && con->links.status == DL_DEV_NO_DRIVER)
        goto out;

    list_for_each_entry(link, &sup_handle->suppliers, c_hook) {
        if (__fw_devlink_relax_cycles(con, link->supplier)) {
            __fwnode_link_cycle(link);
            ret = true;
        }
    }
    if (sup_dev)
        par_dev = get_device(sup_dev->parent);
    else
        par_dev = fwnode_get_next_parent_dev(sup_handle);
    if (par_dev && __fw_devlink_relax_cycles(con, par_dev->fwnode))
        ret = true;
    if (!sup_dev)
        goto out;
    list_for_each_entry(dev_link, &sup_dev->links.suppliers, c_node) {
        if (device_link_flag_is_sync_state_only(dev_link->flags) && !(dev_link->flags & DL_LINK_CYCLE))
            continue;
        if (__fw_devlink_relax_cycles(con, dev_link->supplier->fwnode)) {
            fw_devlink_relax_link(dev_link);
            dev_link->flags |= DL_LINK_CYCLE;
            ret = true;
        }
    }
out:
    sup_handle->flags &= ~FWNODE_FLAG_VISITED;
    put_device(sup_dev);
    put_device(par_dev);
    return ret;
}

// 0, -EAGAIN (the supplier's device does not exist yet) or -EINVAL (no
// link is made, now or later).
static int fw_devlink_create_devlink(struct device *con, struct fwnode_handle *sup_handle, struct fwnode_link *link)
{
    struct device *sup_dev;
    int ret = 0;
    u32 flags;

    if (con->fwnode == link->consumer)
        flags = fw_devlink_get_flags(link->flags);
    else
        flags = FW_DEVLINK_FLAGS_PERMISSIVE;

    if ((sup_handle->flags & FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD) && fwnode_is_ancestor_of(sup_handle, con->fwnode))
        return -EINVAL;

    if (!device_link_flag_is_sync_state_only(flags) || (flags & DL_LINK_CYCLE)) {
        device_links_write_lock();
        if (__fw_devlink_relax_cycles(con, sup_handle)) {
            __fwnode_link_cycle(link);
            flags = fw_devlink_get_flags(link->flags);
            dev_info(con, "Fixed dependency cycle(s) with %pfwf\n", sup_handle);
        }
        device_links_write_unlock();
    }

    if (sup_handle->flags & FWNODE_FLAG_NOT_DEVICE)
        sup_dev = fwnode_get_next_parent_dev(sup_handle);
    else
        sup_dev = get_dev_from_fwnode(sup_handle);

    if (sup_dev) {
        if (sup_dev->links.status == DL_DEV_NO_DRIVER && (sup_handle->flags & FWNODE_FLAG_INITIALIZED)) {
            dev_dbg(con, "Not linking %pfwf - dev might never probe\n", sup_handle);
            ret = -EINVAL;
        } else if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
            dev_err(con, "Failed to create device link (0x%x) with %s\n", flags, dev_name(sup_dev));
            ret = -EINVAL;
        }
        put_device(sup_dev);
        return ret;
    }
    if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle)) {
        dev_dbg(con, "Not linking %pfwf - might never become dev\n", sup_handle);
        return -EINVAL;
    }
    return -EAGAIN;
}

// Links from the devices (or their nearest ancestors with a device) of the
// nodes that wait for dev's node. Under fwnode_link_lock.
static void __fw_devlink_link_to_consumers(struct device *dev)
{
    struct fwnode_handle *fwnode = dev->fwnode;
    struct fwnode_link *link, *tmp;

    list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook) {
        struct device *con_dev = get_dev_from_fwnode(link->consumer);
        bool own_link = true;
        if (!con_dev) {
            // A proxy link from the ancestor that will create the device,
            // unless it is one of ours.
            con_dev = fwnode_get_next_parent_dev(link->consumer);
            if (con_dev && fwnode_is_ancestor_of(con_dev->fwnode, fwnode)) {
                put_device(con_dev);
                con_dev = nullptr;
            } else {
                own_link = false;
            }
        }
        if (!con_dev)
            continue;
        int ret = fw_devlink_create_devlink(con_dev, fwnode, link);
        put_device(con_dev);
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
}

// Links from dev to the suppliers of fwnode and of its descendants; only
// the links of dev's own node are used up.
static void __fw_devlink_link_to_suppliers(struct device *dev, struct fwnode_handle *fwnode)
{
    bool own_link = (dev->fwnode == fwnode);
    struct fwnode_link *link, *tmp;
    struct fwnode_handle *child = nullptr;

    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook) {
        int ret = fw_devlink_create_devlink(dev, link->supplier, link);
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        __fw_devlink_link_to_suppliers(dev, child);
}

void fw_devlink_link_device(struct device *dev)
{
    struct fwnode_handle *fwnode = dev->fwnode;

    if (!fw_devlink_get_default_flags())
        return;
    fw_devlink_parse_fwtree(fwnode);
    mutex_lock(&fwnode_link_lock);
    __fw_devlink_link_to_consumers(dev);
    __fw_devlink_link_to_suppliers(dev, fwnode);
    mutex_unlock(&fwnode_link_lock);
}

void fw_devlink_driver_bound(struct device *dev)
{
    struct fwnode_handle *child = nullptr;

    if (!dev->fwnode)
        return;
    if (dev->fwnode->dev == dev)
        fwnode_links_purge_suppliers(dev->fwnode);
    mutex_lock(&fwnode_link_lock);
    while ((child = fwnode_get_next_available_child_node(dev->fwnode, child)))
        __fw_devlink_pickup_dangling_consumers(child, dev->fwnode);
    __fw_devlink_link_to_consumers(dev);
    mutex_unlock(&fwnode_link_lock);
}

void fw_devlink_drivers_done(void)
{
    fw_devlink_set_drivers_done();
    fw_devlink_relax_unmatched();
}

// Start-up without the network device the root needs: let devices probe
// with whatever suppliers they can get.
void wait_for_init_devices_probe(void)
{
    if (!fw_devlink_tracking())
        return;
    wait_for_device_probe();
    pr_info("Trying to probe devices needed for running init ...\n");
    fw_devlink_set_best_effort(true);
    driver_deferred_probe_trigger();
    wait_for_device_probe();
    fw_devlink_set_best_effort(false);
}
