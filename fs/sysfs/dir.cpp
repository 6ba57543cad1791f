// Sysfs directories of kernel objects, the links between them, mount
// points for other file systems, and the "sysfs" file system itself.
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/kobject.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/dcache.h>
#include <norix/fs_context.h>
#include <norix/init.h>
#include "../kernfs/kernfs-internal.h"

// Held while a kobject's `sd` is cleared, or read by code linking to an
// object it does not own.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

static struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
    char *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
    if (buf)
        kernfs_path(parent, buf, PATH_MAX);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;

    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    struct kernfs_node *kn =
        kernfs_create_dir_ns(parent, kobject_name(kobj), S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return (int)PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *kn = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);

    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
    struct kernfs_node *kn = kobj->sd;
    struct kernfs_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
    struct kernfs_node *parent = parent_kobj->sd;
    struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
    kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
                                   int warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;

    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *target = target_kobj->sd;
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;

    struct kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return (int)PTR_ERR(kn);
}

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, 1);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, int warn)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, 1);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, 0);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
    const void *ns = nullptr;

    spin_lock(&sysfs_symlink_target_lock);
    if (targ->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    kernfs_remove_by_name_ns(parent, name, nullptr);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
                         const void *new_ns)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    const void *old_ns = nullptr;

    if (targ->sd)
        old_ns = targ->sd->ns;
    struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        return -ENOENT;
    int result = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}

static int sysfs_get_tree(struct fs_context *fc)
{
    auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
    int ret = kernfs_get_tree(fc);
    if (ret)
        return ret;
    if (kfc->new_sb_created) {
        fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
        // The new super block keeps the namespace reference.
        kfc->ns_tag = nullptr;
    }
    return 0;
}

static void sysfs_fs_context_free(struct fs_context *fc)
{
    auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
    if (kfc && kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_fs_context(fc);
    kfree(fc->fs_private);
}

static const struct fs_context_operations sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

// A mount shows the network devices of the mounting task's namespace:
// the tag is taken at mount time and kept by the super block.
static int sysfs_init_fs_context(struct fs_context *fc)
{
    if (!(fc->sb_flags & SB_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    fc->global = true;
    return 0;
}

static void sysfs_kill_sb(struct super_block *sb)
{
    void *ns = (void *)kernfs_info(sb)->ns;
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = sysfs_kill_sb,
    .fs_supers = LIST_HEAD_INIT(sysfs_fs_type.fs_supers),
};

int __init sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return (int)PTR_ERR(sysfs_root);
    sysfs_root_kn = kernfs_root_to_node(sysfs_root);

    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        return err;
    }
    return 0;
}
