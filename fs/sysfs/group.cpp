// Sysfs attribute groups: sets of files, optionally in a subdirectory,
// filtered by visibility callbacks, created and removed as one.
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/kobject.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/dcache.h>

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
    if (grp->attrs)
        for (struct attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
    if (grp->bin_attrs)
        for (const struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
            kernfs_remove_by_name_ns(parent, (*bin_attr)->attr.name, nullptr);
}

static umode_t sysfs_checked_mode(const char *name, umode_t mode)
{
    if (mode & ~(0664 | SYSFS_PREALLOC)) {
        pr_warn("Attribute %s: Invalid permissions 0%o\n", name, mode);
        mode &= 0664 | SYSFS_PREALLOC;
    }
    return mode;
}

static int create_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
                        const struct attribute_group *grp, int update)
{
    int error = 0;

    if (grp->attrs) {
        int i = 0;
        for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            // Updating re-evaluates visibility: drop the file first.
            if (update)
                kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, *attr, i);
                if (!mode)
                    continue;
            }
            error = sysfs_add_file_mode_ns(parent, *attr, sysfs_checked_mode((*attr)->name, mode), uid, gid,
                                           nullptr);
        }
        if (error)
            goto exit;
    }
    if (grp->bin_attrs) {
        int i = 0;
        for (const struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
            umode_t mode = (*bin_attr)->attr.mode;
            if (update)
                kernfs_remove_by_name_ns(parent, (*bin_attr)->attr.name, nullptr);
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, *bin_attr, i);
                if (!mode)
                    continue;
            }
            error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, sysfs_checked_mode((*bin_attr)->attr.name, mode),
                                               uid, gid, nullptr);
            if (error)
                break;
        }
    }
exit:
    if (error)
        remove_files(parent, grp);
    return error;
}

static int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp)
{
    struct kernfs_node *kn;

    if (WARN_ON(!kobj || (!update && !kobj->sd)))
        return -EINVAL;
    if (unlikely(update && !kobj->sd))
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        pr_debug("sysfs: (bin_)attrs not set by subsystem for group: %s/%s, skipping\n", kobj->name,
                 grp->name ? grp->name : "");
        return 0;
    }

    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    if (grp->name) {
        if (update) {
            kn = kernfs_find_and_get(kobj->sd, grp->name);
            if (!kn) {
                pr_warn("Can't update unknown attr grp name: %s/%s\n", kobj->name, grp->name);
                return -EINVAL;
            }
        } else {
            kn = kernfs_create_dir_ns(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_warn_dup(kobj->sd, grp->name);
                return (int)PTR_ERR(kn);
            }
        }
    } else {
        kn = kobj->sd;
    }
    kernfs_get(kn);
    int error = create_files(kn, kobj, uid, gid, grp, update);
    if (error && grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
    if (grp->name && update)
        kernfs_put(kn);
    return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, 0, grp);
}

static int internal_create_groups(struct kobject *kobj, int update, const struct attribute_group **groups)
{
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            break;
        }
    }
    return error;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    return internal_create_groups(kobj, 0, groups);
}

int sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    return internal_create_groups(kobj, 1, groups);
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, 1, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kobj->sd;
    struct kernfs_node *kn;

    if (grp->name) {
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn) {
            WARN(!kn, KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }
    remove_files(kn, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = 0;
    struct attribute *const *attr;
    int i;
    for ((i = 0, attr = grp->attrs); *attr && !error; (++i, ++attr))
        error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
    if (error) {
        while (--i >= 0)
            kernfs_remove_by_name_ns(parent, (*--attr)->name, nullptr);
    }
    kernfs_put(parent);
    return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (parent) {
        for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
            kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
        kernfs_put(parent);
    }
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        kernfs_remove_by_name_ns(parent, link_name, nullptr);
        kernfs_put(parent);
    }
}

static int sysfs_group_attrs_change_owner(struct kernfs_node *grp_kn, const struct attribute_group *grp,
                                          struct iattr *newattrs)
{
    if (grp->attrs) {
        for (struct attribute *const *attr = grp->attrs; *attr; attr++) {
            struct kernfs_node *kn = kernfs_find_and_get(grp_kn, (*attr)->name);
            if (!kn)
                return -ENOENT;
            int error = kernfs_setattr(kn, newattrs);
            kernfs_put(kn);
            if (error)
                return error;
        }
    }
    if (grp->bin_attrs) {
        for (const struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++) {
            struct kernfs_node *kn = kernfs_find_and_get(grp_kn, (*bin_attr)->attr.name);
            if (!kn)
                return -ENOENT;
            int error = kernfs_setattr(kn, newattrs);
            kernfs_put(kn);
            if (error)
                return error;
        }
    }
    return 0;
}

int sysfs_group_change_owner(struct kobject *kobj, const struct attribute_group *grp, kuid_t kuid, kgid_t kgid)
{
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_UID | ATTR_GID;
    newattrs.ia_uid = kuid;
    newattrs.ia_gid = kgid;

    if (!kobj->state_in_sysfs)
        return -EINVAL;
    struct kernfs_node *grp_kn;
    if (grp->name) {
        grp_kn = kernfs_find_and_get(kobj->sd, grp->name);
    } else {
        kernfs_get(kobj->sd);
        grp_kn = kobj->sd;
    }
    if (!grp_kn)
        return -ENOENT;
    int error = kernfs_setattr(grp_kn, &newattrs);
    if (!error)
        error = sysfs_group_attrs_change_owner(grp_kn, grp, &newattrs);
    kernfs_put(grp_kn);
    return error;
}

int sysfs_groups_change_owner(struct kobject *kobj, const struct attribute_group **groups, kuid_t kuid,
                              kgid_t kgid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
        if (error)
            break;
    }
    return error;
}
