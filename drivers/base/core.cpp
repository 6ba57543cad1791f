// Device objects: initialisation, adding to sysfs and the bus, deletion
// and release, the uevent variables every device contributes, the glue
// directories of class devices, and the device's own attribute files.
#include "base.h"
#include <norix/kernfs.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/kstrtox.h>
#include <norix/fwnode.h>
#include <norix/property.h>
#include <norix/of.h>
#include <norix/of_device.h>
#include <norix/delay.h>
#include <norix/timer.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <norix/init.h>

struct kset *devices_kset;
static struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
static DEFINE_MUTEX(gdp_mutex);
static DEFINE_MUTEX(device_hotplug_lock);
void (*platform_notify)(struct device *dev);
void (*platform_notify_remove)(struct device *dev);

void lock_device_hotplug(void) { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug(void) { mutex_unlock(&device_hotplug_lock); }

// A busy lock restarts the system call after a short sleep rather than
// blocking a sysfs writer (removal may be waiting for that writer).
int lock_device_hotplug_sysfs(void)
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    msleep(5);
    // Marking a signal pending makes the return path restart the call.
    set_bit(TIF_SIGPENDING, &current->thread_info.flags);
    return -ERESTARTNOINTR;
}

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    struct device *dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;

    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= (ssize_t)PAGE_SIZE)
        printk("dev_attr_show: %pS returned bad count\n", dev_attr->show);
    return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    struct device *dev = kobj_to_dev(kobj);

    if (dev_attr->store)
        return dev_attr->store(dev, dev_attr, buf, count);
    return -EIO;
}

static const struct sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    unsigned long new_val;
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<unsigned long *>(ea->var) = new_val;
    return (ssize_t)size;
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    int new_val;
    int ret = kstrtoint(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<int *>(ea->var) = new_val;
    return (ssize_t)size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return sysfs_emit(buf, "%d\n", *static_cast<int *>(ea->var));
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    if (kstrtobool(buf, static_cast<bool *>(ea->var)) < 0)
        return -EINVAL;
    return (ssize_t)size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return sysfs_emit(buf, "%d\n", *static_cast<bool *>(ea->var));
}

static void device_release(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    struct device_private *p = dev->p;

    // Resources added after device_del go now.
    devres_release_all(dev);
    kfree(dev->dma_range_map);
    dev->dma_range_map = nullptr;

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1,
             KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See "
                      "Documentation/core-api/kobject.rst.\n",
             dev->init_name ? dev->init_name : kobject_name(&dev->kobj));
    kfree(p);
}

static const void *device_namespace(const struct kobject *kobj)
{
    const struct device *dev = kobj_to_dev(kobj);

    if (dev->class_ && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

static void device_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    const struct device *dev = kobj_to_dev(kobj);

    if (dev->class_ && dev->class_->get_ownership)
        dev->class_->get_ownership(dev, uid, gid);
}

static const struct kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
    .get_ownership = device_get_ownership,
};

static int dev_uevent_filter(const struct kobject *kobj)
{
    if (kobj->ktype == &device_ktype) {
        const struct device *dev = kobj_to_dev(kobj);
        if (dev->bus)
            return 1;
        if (dev->class_)
            return 1;
    }
    return 0;
}

static const char *dev_uevent_name(const struct kobject *kobj)
{
    const struct device *dev = kobj_to_dev(kobj);

    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode) {
        *tmp = dev->class_->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    // A '!' in a device name stands for a directory separator.
    if (strchr(dev_name(dev), '!') == nullptr)
        return dev_name(dev);
    char *s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; (c = strchr(c, '!')) != nullptr; c++)
        *c = '/';
    *tmp = s;
    return s;
}

static int dev_uevent(const struct kobject *kobj, struct kobj_uevent_env *env)
{
    const struct device *dev = kobj_to_dev(kobj);
    int retval = 0;

    if (MAJOR(dev->devt)) {
        const char *tmp;
        umode_t mode = 0;
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;

        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (!uid_eq(uid, GLOBAL_ROOT_UID))
                add_uevent_var(env, "DEVUID=%u", __kuid_val(uid));
            if (!gid_eq(gid, GLOBAL_ROOT_GID))
                add_uevent_var(env, "DEVGID=%u", __kgid_val(gid));
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    {
        const struct device_driver *driver = READ_ONCE(dev->driver);
        if (driver)
            add_uevent_var(env, "DRIVER=%s", driver->name);
    }
    of_device_uevent(dev, env);

    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->class_ && dev->class_->dev_uevent) {
        retval = dev->class_->dev_uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->type && dev->type->uevent) {
        retval = dev->type->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

static ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct kobject *top_kobj = &dev->kobj;
    ssize_t len = 0;

    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    struct kset *kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        return 0;
    if (kset->uevent_ops->filter && !kset->uevent_ops->filter(&dev->kobj))
        return 0;

    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    // The device lock keeps the driver from changing while DRIVER= is read.
    device_lock(dev);
    int retval = kset->uevent_ops->uevent(&dev->kobj, env);
    device_unlock(dev);
    if (!retval)
        for (int i = 0; i < env->envp_idx; i++)
            len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    int rc = kobject_synth_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
        return rc;
    }
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(uevent);

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RW(online);

static ssize_t removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const char *loc;

    switch (dev->removable) {
    case DEVICE_REMOVABLE:
        loc = "removable";
        break;
    case DEVICE_FIXED:
        loc = "fixed";
        break;
    default:
        loc = "unknown";
    }
    return sysfs_emit(buf, "%s\n", loc);
}
static DEVICE_ATTR_RO(removable);

static ssize_t dev_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
static DEVICE_ATTR_RO(dev);

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

int device_add_group(struct device *dev, const struct attribute_group *grp)
{
    return sysfs_create_group(&dev->kobj, grp);
}

void device_remove_group(struct device *dev, const struct attribute_group *grp)
{
    sysfs_remove_group(&dev->kobj, grp);
}

static bool device_supports_offline(struct device *dev)
{
    return dev->bus && dev->bus->offline && dev->bus->online;
}

static int device_add_attrs(struct device *dev)
{
    const struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;
    int error;

    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    if (fw_devlink_tracking() && dev->fwnode) {
        error = device_create_file(dev, &dev_attr_waiting_for_supplier);
        if (error)
            goto err_remove_dev_online;
    }
    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
        error = device_create_file(dev, &dev_attr_removable);
        if (error)
            goto err_remove_dev_waiting_for_supplier;
    }
    return 0;

err_remove_dev_waiting_for_supplier:
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
err_remove_dev_online:
    device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

static void device_remove_attrs(struct device *dev)
{
    const struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;

    device_remove_file(dev, &dev_attr_removable);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (type)
        device_remove_groups(dev, type->groups);
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    int error = 0;

    if (dev) {
        WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
             attr->attr.name);
        WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
             attr->attr.name);
        error = sysfs_create_file(&dev->kobj, &attr->attr);
    }
    return error;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        return sysfs_remove_file_self(&dev->kobj, &attr->attr);
    return false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    int error = -EINVAL;
    if (dev)
        error = sysfs_create_bin_file(&dev->kobj, attr);
    return error;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

static void klist_children_get(struct klist_node *n)
{
    struct device_private *p = container_of(n, struct device_private, knode_parent);
    get_device(p->device);
}

static void klist_children_put(struct klist_node *n)
{
    struct device_private *p = container_of(n, struct device_private, knode_parent);
    put_device(p->device);
}

void device_initialize(struct device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        dev->power.qos = nullptr;
        dev->power.early_init = true;
    }
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.defer_sync);
    dev->links.status = DL_DEV_NO_DRIVER;
    // This architecture's DMA is not cache coherent by default.
    dev->dma_coherent = false;
}

static struct kobject *virtual_device_parent(struct device *dev)
{
    static struct kobject *virtual_dir = nullptr;

    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

struct class_dir {
    struct kobject kobj;
    const struct class_ *class_;
};
#define to_class_dir(obj) container_of(obj, struct class_dir, kobj)

static void class_dir_release(struct kobject *kobj)
{
    struct class_dir *dir = to_class_dir(kobj);
    kfree(dir);
}

static const struct kobj_ns_type_operations *class_dir_child_ns_type(const struct kobject *kobj)
{
    const struct class_dir *dir = container_of(kobj, const struct class_dir, kobj);
    return dir->class_->ns_type;
}

static const struct kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

static struct kobject *class_dir_create_and_add(struct subsys_private *sp, struct kobject *parent_kobj)
{
    auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
    if (!dir)
        return static_cast<struct kobject *>(ERR_PTR(-ENOMEM));
    dir->class_ = sp->class_;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = &sp->glue_dirs;
    int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
    if (retval < 0) {
        kobject_put(&dir->kobj);
        return static_cast<struct kobject *>(ERR_PTR(retval));
    }
    return &dir->kobj;
}

static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
    struct subsys_private *sp = class_to_subsys(dev->class_);

    if (sp) {
        struct kobject *kobj = nullptr;
        struct kobject *parent_kobj;
        struct kobject *k;

        if (parent == nullptr)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type) {
            subsys_put(sp);
            return &parent->kobj;
        } else
            parent_kobj = &parent->kobj;

        mutex_lock(&gdp_mutex);
        spin_lock(&sp->glue_dirs.list_lock);
        list_for_each_entry(k, &sp->glue_dirs.list, entry) {
            if (k->parent == parent_kobj) {
                kobj = kobject_get_unless_zero(k);
                break;
            }
        }
        spin_unlock(&sp->glue_dirs.list_lock);
        if (kobj) {
            mutex_unlock(&gdp_mutex);
            subsys_put(sp);
            return kobj;
        }
        k = class_dir_create_and_add(sp, parent_kobj);
        mutex_unlock(&gdp_mutex);
        subsys_put(sp);
        return k;
    }

    if (parent)
        return &parent->kobj;
    // A device on a subsystem without parent sits under the root device.
    if (dev->bus) {
        struct device *dev_root = bus_get_dev_root(dev->bus);
        if (dev_root) {
            struct kobject *kobj = &dev_root->kobj;
            put_device(dev_root);
            return kobj;
        }
    }
    return nullptr;
}

static bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
    struct subsys_private *sp;
    bool retval;

    if (!kobj || !dev->class_)
        return false;
    sp = class_to_subsys(dev->class_);
    if (!sp)
        return false;
    retval = kobj->kset == &sp->glue_dirs;
    subsys_put(sp);
    return retval;
}

static struct kobject *get_glue_dir(struct device *dev) { return dev->kobj.parent; }

static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
    if (!live_in_glue_dir(glue_dir, dev))
        return;
    mutex_lock(&gdp_mutex);
    unsigned int ref = kref_read(&glue_dir->kref);
    WARN_ON_ONCE(!ref);
    // The last member takes the directory with it.
    if (glue_dir->sd && glue_dir->sd->dir.subdirs == 0 && ref == 1)
        kobject_del(glue_dir);
    kobject_put(glue_dir);
    mutex_unlock(&gdp_mutex);
}

int device_add_class_symlinks(struct device *dev)
{
    struct device_node *of_node = dev_of_node(dev);
    int error;

    // Tree nodes have directories only once the tree is shown in sysfs.
    if (of_node && of_node->kobj.state_in_sysfs) {
        error = sysfs_create_link(&dev->kobj, &of_node->kobj, "of_node");
        if (error)
            dev_warn(dev, "Error %d creating of_node link\n", error);
    }
    struct subsys_private *sp = class_to_subsys(dev->class_);
    if (!sp)
        return 0;

    error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_devnode;
    if (dev->parent) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    goto exit;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    sysfs_remove_link(&dev->kobj, "of_node");
exit:
    subsys_put(sp);
    return error;
}

void device_remove_class_symlinks(struct device *dev)
{
    if (dev_of_node(dev) && dev_of_node(dev)->kobj.state_in_sysfs)
        sysfs_remove_link(&dev->kobj, "of_node");
    struct subsys_private *sp = class_to_subsys(dev->class_);
    if (!sp)
        return;
    if (dev->parent)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    subsys_put(sp);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list vargs;

    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

// Weak: builds without the block layer have no block class.
extern const struct class_ block_class __attribute__((weak));

static struct kobject *device_to_dev_kobj(struct device *dev)
{
    // Disks and partitions share numbers with character devices (ram1 is
    // 1:1 like /dev/mem), so they are listed apart.
    if (&block_class && dev->class_ == &block_class)
        return sysfs_dev_block_kobj;
    return sysfs_dev_char_kobj;
}

static void format_dev_t(char *buffer, dev_t dev)
{
    sprintf(buffer, "%u:%u", MAJOR(dev), MINOR(dev));
}

static int device_create_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];

    if (!kobj)
        return 0;
    format_dev_t(devt_str, dev->devt);
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];

    if (kobj) {
        format_dev_t(devt_str, dev->devt);
        sysfs_remove_link(kobj, devt_str);
    }
}

static int device_private_init(struct device *dev)
{
    dev->p = static_cast<struct device_private *>(kzalloc(sizeof(*dev->p), GFP_KERNEL));
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

int device_add(struct device *dev)
{
    struct subsys_private *sp;
    struct device *parent;
    struct kobject *kobj;
    struct kobject *glue_dir = nullptr;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        goto done;

    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }

    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    if (dev_name(dev)) {
        error = 0;
    } else if (dev->bus && dev->bus->dev_name) {
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    } else {
        error = -EINVAL;
    }
    if (error)
        goto name_error;

    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = (int)PTR_ERR(kobj);
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        glue_dir = kobj;
        goto Error;
    }

    if (platform_notify)
        platform_notify(dev);
    software_node_notify(dev);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;
    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto DevAttrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;
        devtmpfs_create_node(dev);
    }

    bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_ADD);

    if (dev->fwnode && !dev->fwnode->dev) {
        // The node's dependencies become device links before probing.
        dev->fwnode->dev = dev;
        fw_devlink_link_device(dev);
    }

    bus_probe_device(dev);

    // Registration is over and no driver matched: nothing will bind this
    // device, so its consumers must not wait for it.
    if (dev->fwnode && fw_devlink_registration_done() && !dev->can_match && fw_devlink_tracking())
        fw_devlink_relax_consumers(dev);

    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

    sp = class_to_subsys(dev->class_);
    if (sp) {
        mutex_lock(&sp->mutex);
        klist_add_tail(&dev->p->knode_class, &sp->klist_devices);
        struct class_interface *class_intf;
        list_for_each_entry(class_intf, &sp->interfaces, node)
            if (class_intf->add_dev)
                class_intf->add_dev(dev);
        mutex_unlock(&sp->mutex);
        subsys_put(sp);
    }
done:
    put_device(dev);
    return error;

SysEntryError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    dev->driver = nullptr;
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    software_node_notify_remove(dev);
    if (platform_notify_remove)
        platform_notify_remove(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
Error:
    cleanup_glue_dir(dev, glue_dir);
parent_error:
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

struct device *get_device(struct device *dev)
{
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

bool kill_device(struct device *dev)
{
    device_lock_assert(dev);
    if (dev->p->dead)
        return false;
    dev->p->dead = true;
    return true;
}

void device_del(struct device *dev)
{
    struct subsys_private *sp;
    struct device *parent = dev->parent;
    struct kobject *glue_dir = nullptr;

    device_lock(dev);
    kill_device(dev);
    device_unlock(dev);

    if (dev->fwnode && dev->fwnode->dev == dev)
        dev->fwnode->dev = nullptr;

    bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }

    sp = class_to_subsys(dev->class_);
    if (sp) {
        device_remove_class_symlinks(dev);
        mutex_lock(&sp->mutex);
        struct class_interface *class_intf;
        list_for_each_entry(class_intf, &sp->interfaces, node)
            if (class_intf->remove_dev)
                class_intf->remove_dev(dev);
        klist_del(&dev->p->knode_class);
        mutex_unlock(&sp->mutex);
        subsys_put(sp);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);
    device_links_purge(dev);

    software_node_notify_remove(dev);
    if (platform_notify_remove)
        platform_notify_remove(dev);

    devres_release_all(dev);

    bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    put_device(parent);
}

void device_unregister(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    device_del(dev);
    put_device(dev);
}

static struct device *prev_device(struct klist_iter *i)
{
    struct klist_node *n = klist_prev(i);
    return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

static struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *child;
    int error = 0;

    if (!parent || !parent->p)
        return 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while (!error && (child = next_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *child;
    int error = 0;

    if (!parent || !parent->p)
        return 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = prev_device(&i)) && !error)
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *child;

    if (!parent || !parent->p)
        return nullptr;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

static int match_name(struct device *dev, void *data)
{
    return sysfs_streq(dev_name(dev), static_cast<const char *>(data));
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
    return device_find_child(parent, const_cast<char *>(name), match_name);
}

int device_offline(struct device *dev);

static int device_check_offline(struct device *dev, void *not_used)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

int device_offline(struct device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(struct device *dev)
{
    int ret = 0;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

int device_rename(struct device *dev, const char *new_name)
{
    struct kobject *kobj = &dev->kobj;
    int error;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    dev_dbg(dev, "renaming to %s\n", new_name);

    char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        struct subsys_private *sp = class_to_subsys(dev->class_);
        if (!sp) {
            error = -EINVAL;
            goto out;
        }
        error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name,
                                     kobject_namespace(kobj));
        subsys_put(sp);
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

int device_move(struct device *dev, struct device *new_parent, int dpm_order)
{
    int error;
    struct device *old_parent;
    struct kobject *new_parent_kobj;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    new_parent = get_device(new_parent);
    new_parent_kobj = get_device_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        error = (int)PTR_ERR(new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
             new_parent ? dev_name(new_parent) : "<NULL>");
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
    if (dev->class_) {
        if (old_parent)
            sysfs_remove_link(&dev->kobj, "device");
        if (new_parent)
            error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
        if (error) {
            // Put everything back where it was.
            if (old_parent)
                (void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
            if (!kobject_move(&dev->kobj, &old_parent->kobj)) {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    put_device(old_parent);
out:
    put_device(dev);
    return error;
}

void device_set_of_node_from_dev(struct device *dev, const struct device *dev2)
{
    of_node_put(dev->of_node);
    dev->of_node = of_node_get(dev2->of_node);
    dev->of_node_reused = true;
}

void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
    dev->fwnode = fwnode;
    dev->of_node = to_of_node(fwnode);
}

static bool fwnode_is_primary(struct fwnode_handle *fwnode)
{
    return fwnode && !IS_ERR(fwnode->secondary);
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    struct device *parent = dev->parent;
    struct fwnode_handle *fn = dev->fwnode;

    if (fwnode) {
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;
            // A node shared with the parent keeps its chain.
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    if (fwnode)
        fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

static void root_device_release(struct device *dev) { kfree(dev); }

struct device *__root_device_register(const char *name, struct module *owner)
{
    auto *root = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!root)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    int err = dev_set_name(root, "%s", name);
    if (err) {
        kfree(root);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    root->release = root_device_release;
    err = device_register(root);
    if (err) {
        put_device(root);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    return root;
}

void root_device_unregister(struct device *dev) { device_unregister(dev); }

static void device_create_release(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    kfree(dev);
}

static __printf(6, 0) struct device *device_create_groups_vargs(const struct class_ *cls, struct device *parent,
                                                                 dev_t devt, void *drvdata,
                                                                 const struct attribute_group **groups,
                                                                 const char *fmt, va_list args)
{
    int retval = -ENODEV;

    if (IS_ERR_OR_NULL(cls))
        return static_cast<struct device *>(ERR_PTR(retval));
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));

    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);

    retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        return static_cast<struct device *>(ERR_PTR(retval));
    }
    return dev;
}

struct device *device_create(const struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
    va_end(vargs);
    return dev;
}

struct device *device_create_with_groups(const struct class_ *cls, struct device *parent, dev_t devt,
                                         void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(const struct class_ *cls, dev_t devt)
{
    struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

int __init devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}
