// Sysfs attribute files: text attributes reached through the object
// type's sysfs_ops on one page, binary attributes, and the operations that
// create, remove, re-mode and re-own them.
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/kobject.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/dcache.h>
#include <norix/gfp.h>

static struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
    return static_cast<struct kobject *>(kn->parent->priv);
}

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
    struct kobject *kobj = sysfs_file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// The show method fills a cleared, page-aligned page; what it claims past
// 4095 bytes is cut.
static ssize_t sysfs_fill_page(struct kernfs_open_file *of, char *page)
{
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

    if (WARN_ONCE(!ops->show, "sysfs: no show method for %s\n", of->kn->name))
        return -EINVAL;
    memset(page, 0, PAGE_SIZE);
    ssize_t count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), page);
    if (count < 0)
        return count;
    if (count >= (ssize_t)PAGE_SIZE) {
        printk("fill_read_buffer: %pS returned bad count\n", ops->show);
        count = PAGE_SIZE - 1;
    }
    return count;
}

// Every read runs show again and serves the part after the offset. Show
// always writes into a page of its own, so sysfs_emit's alignment rule
// holds for the preallocated files too.
static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    if (of->prealloc_buf && WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t len = sysfs_fill_page(of, page);
    if (len >= 0) {
        len = len <= pos ? 0 : len - pos;
        len = min_t(ssize_t, (ssize_t)count, len);
        if (len > 0)
            memcpy(buf, page + pos, (size_t)len);
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    struct kobject *kobj = sysfs_file_kobj(of->kn);

    if (!count)
        return 0;
    return ops->store(kobj, static_cast<struct attribute *>(of->kn->priv), buf, count);
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;

    if (!count)
        return 0;
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + (loff_t)count > size)
            count = (size_t)(size - pos);
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;

    if (size) {
        if (size <= pos)
            return -EFBIG;
        count = min_t(ssize_t, (ssize_t)count, size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
    auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
    return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

static int sysfs_kf_bin_open(struct kernfs_open_file *of)
{
    auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
    if (battr->f_mapping)
        of->file->f_mapping = battr->f_mapping();
    return 0;
}

static const struct kernfs_ops sysfs_file_kfops_empty = {};
static const struct kernfs_ops sysfs_file_kfops_ro = { .read = sysfs_kf_read };
static const struct kernfs_ops sysfs_file_kfops_wo = { .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_file_kfops_rw = { .read = sysfs_kf_read, .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_prealloc_kfops_ro = { .read = sysfs_kf_read, .prealloc = true };
static const struct kernfs_ops sysfs_prealloc_kfops_wo = { .prealloc = true, .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write
};
static const struct kernfs_ops sysfs_bin_kfops_ro = { .read = sysfs_kf_bin_read };
static const struct kernfs_ops sysfs_bin_kfops_wo = { .write = sysfs_kf_bin_write };
static const struct kernfs_ops sysfs_bin_kfops_rw = { .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write };
static const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .open = sysfs_kf_bin_open,
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
};

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
                           kgid_t gid, const void *ns)
{
    auto *kobj = static_cast<struct kobject *>(parent->priv);
    const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    const struct kernfs_ops *ops;

    if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
        return -EINVAL;
    if (mode & SYSFS_PREALLOC) {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_prealloc_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    } else {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    }

    struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, PAGE_SIZE, ops,
                                                  const_cast<struct attribute *>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr, umode_t mode,
                               kuid_t uid, kgid_t gid, const void *ns)
{
    const struct attribute *attr = &battr->attr;
    const struct kernfs_ops *ops;

    if (battr->mmap)
        ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
        ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
        ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
        ops = &sysfs_bin_kfops_wo;
    else
        ops = &sysfs_file_kfops_empty;

    struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, (loff_t)battr->size,
                                                  ops, const_cast<struct bin_attribute *>(battr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
    int err = 0;
    int i;

    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;

    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    struct iattr newattrs = {};
    newattrs.ia_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr)
{
    kobject_get(kobj);
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (kn)
        kernfs_break_active_protection(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
    auto *kobj = static_cast<struct kobject *>(kn->parent->priv);

    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;

    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (parent) {
        kernfs_remove_by_name_ns(parent, attr->name, nullptr);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->attr.name, nullptr);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
    struct kernfs_node *kn = kobj->sd;

    if (!kn)
        return;
    if (dir)
        kn = kernfs_find_and_get(kn, dir);
    else
        kernfs_get(kn);
    if (kn && attr) {
        struct kernfs_node *tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

static int internal_change_owner(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_UID | ATTR_GID;
    newattrs.ia_uid = kuid;
    newattrs.ia_gid = kgid;
    return kernfs_setattr(kn, &newattrs);
}

int sysfs_link_change_owner(struct kobject *kobj, struct kobject *targ, const char *name, kuid_t kuid, kgid_t kgid)
{
    if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
        return -EINVAL;
    struct kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, targ->sd->ns);
    if (!kn)
        return -ENOENT;
    int error = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        error = internal_change_owner(kn, kuid, kgid);
    kernfs_put(kn);
    return error;
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
    if (!name || !kobj->state_in_sysfs)
        return -EINVAL;
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
    if (!kn)
        return -ENOENT;
    int error = internal_change_owner(kn, kuid, kgid);
    kernfs_put(kn);
    return error;
}

int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    int error = internal_change_owner(kobj->sd, kuid, kgid);
    if (error)
        return error;
    const struct kobj_type *ktype = kobj->ktype;
    if (ktype)
        error = sysfs_groups_change_owner(kobj, ktype->default_groups, kuid, kgid);
    return error;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
    if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)PAGE_SIZE,
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
    va_end(args);
    return len;
}
