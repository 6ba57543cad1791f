// Character devices: reserved regions of device numbers (one record per
// region, hashed by major) and the number map that the open of a
// character-device node consults to find its cdev.
#include <norix/cdev.h>
#include <norix/kobj_map.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>
#include <norix/printk.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/kmod.h>
#include <norix/device.h>
#include "internal.h"

#include <norix/seq_file.h>

static struct kobj_map *cdev_map;

static DEFINE_MUTEX(chrdevs_lock);

struct char_device_struct {
    struct char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev;
};

static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void chrdev_show(struct seq_file *f, unsigned int offset)
{
    guard<struct mutex> g(&chrdevs_lock);
    for (struct char_device_struct *cd = chrdevs[major_to_index(offset)]; cd; cd = cd->next) {
        if (cd->major == offset)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
    }
}

// Called with chrdevs_lock held.
static int find_dynamic_major(void)
{
    int i;
    for (i = ARRAY_SIZE(chrdevs) - 1; i >= CHRDEV_MAJOR_DYN_END; i--) {
        if (!chrdevs[i])
            return i;
    }
    for (i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
        struct char_device_struct *cd;
        for (cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
            if (cd->major == (unsigned)i)
                break;
        if (!cd)
            return i;
    }
    return -EBUSY;
}

static struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                           const char *name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return (struct char_device_struct *)ERR_PTR(-EINVAL);
    }
    if (minorct > MINORMASK + 1 - (int)baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single "
               "major\n",
               name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
        return (struct char_device_struct *)ERR_PTR(-EINVAL);
    }

    auto *cd = (struct char_device_struct *)kzalloc(sizeof(struct char_device_struct), GFP_KERNEL);
    if (!cd)
        return (struct char_device_struct *)ERR_PTR(-ENOMEM);

    int ret;
    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        ret = find_dynamic_major();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = ret;
    }

    {
        ret = -EBUSY;
        int i = major_to_index(major);
        struct char_device_struct *curr, *prev = nullptr;
        for (curr = chrdevs[i]; curr; prev = curr, curr = curr->next) {
            if (curr->major < major)
                continue;
            if (curr->major > major)
                break;
            if (curr->baseminor + curr->minorct <= baseminor)
                continue;
            if (curr->baseminor >= baseminor + minorct)
                break;
            goto out;
        }

        cd->major = major;
        cd->baseminor = baseminor;
        cd->minorct = minorct;
        strscpy(cd->name, name, sizeof(cd->name));

        if (!prev) {
            cd->next = curr;
            chrdevs[i] = cd;
        } else {
            cd->next = prev->next;
            prev->next = cd;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return (struct char_device_struct *)ERR_PTR(ret);
}

static struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    struct char_device_struct *cd = nullptr, **cp;
    int i = major_to_index(major);

    guard<struct mutex> g(&chrdevs_lock);
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
            break;
    if (*cp) {
        cd = *cp;
        *cp = cd->next;
    }
    return cd;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    struct char_device_struct *cd;
    dev_t to = from + count;
    dev_t n, next;

    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd))
            goto fail;
    }
    return 0;
fail:
    to = n;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
    return PTR_ERR(cd);
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);

    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    err = kobject_set_name(&cdev->kobj, "%s", name);
    if (err)
        goto out;
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    return major ? 0 : cd->major;
out:
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, count));
    return err;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    dev_t n, next;

    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

static DEFINE_SPINLOCK(cdev_lock);

static struct kobject *cdev_get(struct cdev *p)
{
    return kobject_get_unless_zero(&p->kobj);
}

void cdev_put(struct cdev *p)
{
    if (p)
        kobject_put(&p->kobj);
}

int chrdev_open(struct inode *inode, struct file *filp)
{
    const struct file_operations *fops;
    struct cdev *p;
    struct cdev *new_dev = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        struct kobject *kobj;
        int idx;
        spin_unlock(&cdev_lock);
        kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_dev = container_of(kobj, struct cdev, kobj);
        spin_lock(&cdev_lock);
        // Another open may have cached a device while the lock was dropped.
        p = inode->i_cdev;
        if (!p) {
            inode->i_cdev = p = new_dev;
            list_add(&inode->i_devices, &p->list);
            new_dev = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(new_dev);
    if (ret)
        return ret;

    ret = -ENXIO;
    fops = p->ops;
    if (!fops)
        goto out_cdev_put;

    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    cdev_put(p);
    return ret;
}

void cd_forget(struct inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_lock);
}

static void cdev_purge(struct cdev *cdev)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

// The release of a cdev is also where its parent reference, taken by
// cdev_add, goes.
static void cdev_default_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;

    cdev_purge(p);
    kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;

    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {
    .release = cdev_default_release,
};

static const struct kobj_type ktype_cdev_dynamic = {
    .release = cdev_dynamic_release,
};

struct cdev *cdev_alloc(void)
{
    auto *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof(*cdev));
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

static struct kobject *exact_match(dev_t dev, int *part, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return &p->kobj;
}

static int exact_lock(dev_t dev, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return cdev_get(p) ? 0 : -1;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
    int error;

    p->dev = dev;
    p->count = count;

    if (WARN_ON(dev == 0)) {
        error = -EBUSY;
        goto err;
    }
    error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        goto err;
    kobject_get(p->kobj.parent);
    return 0;
err:
    kfree_const(p->kobj.name);
    p->kobj.name = nullptr;
    return error;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
    WARN_ON(!kobj->state_initialized);
    p->kobj.parent = kobj;
}

// A device and its character device appear together: the device's
// number makes the cdev reachable only once the device model knows it,
// and the cdev keeps the device (its kobject parent) alive while open.
int cdev_device_add(struct cdev *cdev, struct device *dev)
{
    int rc = 0;
    if (dev->devt) {
        cdev_set_parent(cdev, &dev->kobj);
        rc = cdev_add(cdev, dev->devt, 1);
        if (rc)
            return rc;
    }
    rc = device_add(dev);
    if (rc && dev->devt)
        cdev_del(cdev);
    return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev)
{
    device_del(dev);
    if (dev->devt)
        cdev_del(cdev);
}

static void cdev_unmap(dev_t dev, unsigned count)
{
    kobj_unmap(cdev_map, dev, count);
}

void cdev_del(struct cdev *p)
{
    cdev_unmap(p->dev, p->count);
    kobject_put(&p->kobj);
}

// The number map asks the module loader for numbers nobody registered;
// whatever registers meanwhile is found by the map's retry.
static struct kobject *base_probe(dev_t dev, int *part, void *data)
{
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        (void)request_module("char-major-%d", MAJOR(dev));
    return nullptr;
}

void chrdev_init(void)
{
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
}

const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};
