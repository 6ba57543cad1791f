// The debug file system's tree: one shared super block, entries created and
// removed only by kernel code, each live entry pinning the internal mount.
#include "internal.h"
#include <norix/debugfs.h>
#include <norix/dcache.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/init.h>
#include <norix/kobject.h>
#include <norix/libfs.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/printk.h>
#include <norix/seq_file.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sysfs.h>
#include <norix/kstrtox.h>
#include <norix/mnt_idmapping.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/bug.h>
#include <norix/err.h>

#define DEBUGFS_DEFAULT_MODE 0700

static struct vfsmount *debugfs_mount;
static int debugfs_mount_count;
static bool debugfs_registered;
static unsigned int debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;

extern struct kobject *kernel_kobj;

// Only kernel code creates or removes entries; user space may change the
// attributes of what is there.
static int debugfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *ia)
{
    return simple_setattr(idmap, dentry, ia);
}

static struct inode *debugfs_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        simple_inode_init_ts(inode);
    }
    return inode;
}

// ---- mount options ----

enum {
    Opt_uid = 1U << 0,
    Opt_gid = 1U << 1,
    Opt_mode = 1U << 2,
    Opt_err = 1U << 3,
};

struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    unsigned int opts;
};

struct debugfs_fs_info {
    struct debugfs_mount_opts mount_opts;
};

static int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
    opts->opts = 0;
    opts->mode = DEBUGFS_DEFAULT_MODE;

    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        unsigned int option;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtouint(p + 4, 10, &option))
                return -EINVAL;
            kuid_t uid = make_kuid(current_user_ns(), option);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            opts->opts |= Opt_uid;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtouint(p + 4, 10, &option))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), option);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->opts |= Opt_gid;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &option))
                return -EINVAL;
            opts->mode = (umode_t)(option & S_IALLUGO);
            opts->opts |= Opt_mode;
        } else {
            // Unknown options are ignored: mount helpers pass their own.
            opts->opts |= Opt_err;
        }
    }
    return 0;
}

static void _debugfs_apply_options(struct super_block *sb, bool remount)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    struct inode *inode = d_inode(sb->s_root);
    struct debugfs_mount_opts *opts = &fsi->mount_opts;

    // A remount changes only what it names.
    if (!remount || (opts->opts & Opt_mode)) {
        inode->i_mode &= ~S_IALLUGO;
        inode->i_mode |= opts->mode;
    }
    if (!remount || (opts->opts & Opt_uid))
        inode->i_uid = opts->uid;
    if (!remount || (opts->opts & Opt_gid))
        inode->i_gid = opts->gid;
}

static int debugfs_remount(struct super_block *sb, int *flags, char *data)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    // Nothing to write back: the tree lives only in memory.
    int err = debugfs_parse_options(data, &fsi->mount_opts);
    if (err)
        return err;
    _debugfs_apply_options(sb, true);
    return 0;
}

static int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
    struct debugfs_mount_opts *opts = &fsi->mount_opts;

    if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

static void debugfs_free_inode(struct inode *inode)
{
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    free_inode_nonrcu(inode);
}

static const struct super_operations debugfs_super_operations = {
    .free_inode = debugfs_free_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

static void debugfs_release_dentry(struct dentry *dentry)
{
    void *fsd = dentry->d_fsdata;
    if (!((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT))
        kfree(fsd);
}

static struct vfsmount *debugfs_automount(struct path *path)
{
    auto *fsd = static_cast<struct debugfs_fsdata *>(path->dentry->d_fsdata);
    return fsd->automount(path->dentry, d_inode(path->dentry)->i_private);
}

static const struct dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
    .d_release = debugfs_release_dentry,
    .d_automount = debugfs_automount,
};

static int debug_fill_super(struct super_block *sb, void *data, int silent)
{
    static const struct tree_descr debug_files[] = {{""}};

    auto *fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(struct debugfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;

    int err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
    if (err)
        goto fail;
    err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err)
        goto fail;

    sb->s_op = &debugfs_super_operations;
    sb->s_d_op = &debugfs_dops;
    _debugfs_apply_options(sb, false);
    return 0;

fail:
    kfree(fsi);
    sb->s_fs_info = nullptr;
    return err;
}

static struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return static_cast<struct dentry *>(ERR_PTR(-EPERM));
    return mount_single(fs_type, flags, data, debug_fill_super);
}

static void debugfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

static struct file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = debugfs_kill_sb,
    .fs_supers = LIST_HEAD_INIT(debug_fs_type.fs_supers),
};

// ---- creating entries ----

static struct dentry *start_creating(const char *name, struct dentry *parent)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return static_cast<struct dentry *>(ERR_PTR(-EPERM));
    if (!debugfs_initialized())
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));

    pr_debug("debugfs: creating file '%s'\n", name);

    if (IS_ERR(parent))
        return parent;

    int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    if (error) {
        pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
        return static_cast<struct dentry *>(ERR_PTR(error));
    }

    if (!parent)
        parent = debugfs_mount->mnt_root;

    inode_lock(d_inode(parent));
    struct dentry *dentry;
    if (unlikely(IS_DEADDIR(d_inode(parent))))
        dentry = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    else
        dentry = lookup_one_len(name, parent, (int)strlen(name));
    if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
        if (d_is_dir(dentry))
            pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name, parent->d_name.name);
        else
            pr_err("debugfs: File '%s' in directory '%s' already present!\n", name, parent->d_name.name);
        dput(dentry);
        dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    }

    if (IS_ERR(dentry)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }
    return dentry;
}

static struct dentry *failed_creating(struct dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    dput(dentry);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
}

static struct dentry *end_creating(struct dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    return dentry;
}

// The API may have been switched off while the parent was locked.
static struct dentry *refuse_late(struct dentry *dentry)
{
    failed_creating(dentry);
    return static_cast<struct dentry *>(ERR_PTR(-EPERM));
}

static struct dentry *__debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                            const struct file_operations *proxy_fops,
                                            const struct file_operations *real_fops)
{
    // Only regular files are published.
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));

    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return refuse_late(dentry);

    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
        return failed_creating(dentry);
    }

    inode->i_mode = mode;
    inode->i_private = data;
    inode->i_op = &debugfs_file_inode_operations;
    inode->i_fop = proxy_fops;
    dentry->d_fsdata = (void *)((unsigned long)real_fops | DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);

    d_instantiate(dentry, inode);
    return end_creating(dentry);
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops)
{
    return __debugfs_create_file(name, mode, parent, data,
                                 fops ? &debugfs_full_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
                                          const struct file_operations *fops)
{
    return __debugfs_create_file(name, mode, parent, data,
                                 fops ? &debugfs_open_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

void debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
                              const struct file_operations *fops, loff_t file_size)
{
    struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);
    if (!IS_ERR(de))
        d_inode(de)->i_size = file_size;
}

static const struct inode_operations debugfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .setattr = debugfs_setattr,
};

const struct inode_operations debugfs_file_inode_operations = {
    .setattr = debugfs_setattr,
};

static const struct inode_operations debugfs_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = debugfs_setattr,
};

static void debugfs_link_dir(struct dentry *dentry, struct inode *inode)
{
    // A directory counts "." and its parent's entry; the parent gains "..".
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(d_inode(dentry->d_parent));
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return refuse_late(dentry);

    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
        return failed_creating(dentry);
    }

    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &debugfs_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    debugfs_link_dir(dentry, inode);
    return end_creating(dentry);
}

struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f, void *data)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;

    auto *fsd = static_cast<struct debugfs_fsdata *>(kzalloc(sizeof(struct debugfs_fsdata), GFP_KERNEL));
    if (!fsd) {
        failed_creating(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }
    fsd->automount = f;

    if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
        kfree(fsd);
        return refuse_late(dentry);
    }

    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
        kfree(fsd);
        return failed_creating(dentry);
    }

    make_empty_dir_inode(inode);
    inode->i_flags |= S_AUTOMOUNT;
    inode->i_private = data;
    dentry->d_fsdata = fsd;
    debugfs_link_dir(dentry, inode);
    return end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));

    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return dentry;
    }

    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
        kfree(link);
        return failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &debugfs_symlink_inode_operations;
    inode->i_link = link;
    d_instantiate(dentry, inode);
    return end_creating(dentry);
}

struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
    if (IS_ERR(parent))
        return nullptr;
    if (!name || !debugfs_initialized() || !debugfs_mount)
        return nullptr;
    if (!parent)
        parent = debugfs_mount->mnt_root;

    struct dentry *dentry = lookup_one_len_unlocked(name, parent, (int)strlen(name));
    if (IS_ERR(dentry))
        return nullptr;
    if (!d_really_is_positive(dentry)) {
        dput(dentry);
        return nullptr;
    }
    return dentry;
}

// ---- removing entries ----

static void remove_one(struct dentry *victim)
{
    if (d_is_reg(victim))
        __debugfs_file_removed(victim);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    // The walk below must not see the tree's super block go away.
    if (simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count))
        return;
    simple_recursive_removal(dentry, remove_one);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
    struct dentry *dentry = debugfs_lookup(name, parent);
    if (!dentry)
        return;
    debugfs_remove(dentry);
    dput(dentry);
}

struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name)
{
    if (IS_ERR(old_dir))
        return old_dir;
    if (IS_ERR(new_dir))
        return new_dir;
    if (IS_ERR_OR_NULL(old_dentry))
        return old_dentry;

    struct dentry *trap = lock_rename(new_dir, old_dir);
    struct dentry *dentry = nullptr;
    int error = -EINVAL;
    if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir))
        goto exit;
    if (d_really_is_negative(old_dentry) || old_dentry == trap || d_mountpoint(old_dentry))
        goto exit;
    dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
    if (IS_ERR(dentry)) {
        error = (int)PTR_ERR(dentry);
        dentry = nullptr;
        goto exit;
    }
    if (dentry == trap || d_really_is_positive(dentry))
        goto exit;

    error = simple_rename(&nop_mnt_idmap, d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
    if (error)
        goto exit;
    d_move(old_dentry, dentry);
    unlock_rename(new_dir, old_dir);
    dput(dentry);
    return old_dentry;

exit:
    if (dentry)
        dput(dentry);
    unlock_rename(new_dir, old_dir);
    return static_cast<struct dentry *>(ERR_PTR(error ? error : -EINVAL));
}

bool debugfs_initialized(void) { return debugfs_registered; }

static int __init debugfs_kernel(char *str)
{
    if (str) {
        if (!strcmp(str, "on"))
            debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
        else if (!strcmp(str, "no-mount"))
            debugfs_allow = DEBUGFS_ALLOW_API;
        else if (!strcmp(str, "off"))
            debugfs_allow = 0;
    }
    return 0;
}
early_param("debugfs", debugfs_kernel);

static int __init debugfs_init(void)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_MOUNT))
        return -EPERM;

    int retval = sysfs_create_mount_point(kernel_kobj, "debug");
    if (retval)
        return retval;

    retval = register_filesystem(&debug_fs_type);
    if (retval)
        sysfs_remove_mount_point(kernel_kobj, "debug");
    else
        debugfs_registered = true;
    return retval;
}
core_initcall(debugfs_init);
