// The mount system call and pivot_root: option copying, the translation of
// the call's flags, and the remount, bind, propagation-change, move and
// new-mount requests; the copies of mounts and trees they share with
// namespace copies and propagation.
#include "mount.h"
#include <norix/fs_context.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/printk.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/nsproxy.h>
#include <norix/syscalls.h>
#include <norix/timekeeping.h>
#include <norix/log2.h>
#include <norix/mm.h>
#include <norix/proc_ns.h>

// ---- Copies ----

// A namespace file of a mount namespace: copies leave it out, since a
// namespace must not hold itself.
bool is_mnt_ns_file(struct dentry *dentry)
{
    return dentry->d_op == &ns_dentry_operations && dentry->d_fsdata == &mntns_operations;
}

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
    struct super_block *sb = old->mnt.mnt_sb;
    struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
    int err;

    if (!mnt)
        return (struct mount *)ERR_PTR(-ENOMEM);
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        err = invent_group_ids(mnt, false);
        if (err) {
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return (struct mount *)ERR_PTR(err);
        }
    }

    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL);
    atomic_inc(&sb->s_active);
    mnt_idmap_put(mnt->mnt.mnt_idmap);
    mnt->mnt.mnt_idmap = mnt_idmap_get(old->mnt.mnt_idmap);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    unlock_mount_hash();

    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    } else {
        CLEAR_MNT_SHARED(mnt);
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);

    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

// The last mount of p's tree in tree order.
struct mount *skip_mnt_tree(struct mount *p)
{
    struct list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, struct mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag)
{
    struct mount *res, *src_parent, *src_root_child, *src_mnt, *dst_parent, *dst_mnt;

    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(src_root))
        return (struct mount *)ERR_PTR(-EINVAL);
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return (struct mount *)ERR_PTR(-EINVAL);

    res = dst_mnt = clone_mnt(src_root, dentry, flag);
    if (IS_ERR(dst_mnt))
        return dst_mnt;

    src_parent = src_root;
    dst_mnt->mnt_mountpoint = src_root->mnt_mountpoint;
    list_for_each_entry(src_root_child, &src_root->mnt_mounts, mnt_child) {
        if (!is_subdir(src_root_child->mnt_mountpoint, dentry))
            continue;
        for (src_mnt = src_root_child; src_mnt; src_mnt = next_mnt(src_mnt, src_root_child)) {
            if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(src_mnt)) {
                if (src_mnt->mnt.mnt_flags & MNT_LOCKED) {
                    // Leaving it out would uncover what it hides.
                    dst_mnt = (struct mount *)ERR_PTR(-EPERM);
                    goto out;
                }
                src_mnt = skip_mnt_tree(src_mnt);
                continue;
            }
            if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(src_mnt->mnt.mnt_root)) {
                src_mnt = skip_mnt_tree(src_mnt);
                continue;
            }
            while (src_parent != src_mnt->mnt_parent) {
                src_parent = src_parent->mnt_parent;
                dst_mnt = dst_mnt->mnt_parent;
            }
            src_parent = src_mnt;
            dst_parent = dst_mnt;
            dst_mnt = clone_mnt(src_mnt, src_mnt->mnt.mnt_root, flag);
            if (IS_ERR(dst_mnt))
                goto out;
            lock_mount_hash();
            list_add_tail(&dst_mnt->mnt_list, &res->mnt_list);
            attach_mnt(dst_mnt, dst_parent, src_mnt->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;

out:
    lock_mount_hash();
    umount_tree(res, UMOUNT_SYNC);
    unlock_mount_hash();
    return dst_mnt;
}

static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
    struct mount *child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

// A private copy of the mount at the path's dentry, for kernel users that
// keep it outside every namespace; kern_unmount releases it.
struct vfsmount *clone_private_mount(const struct path *path)
{
    struct mount *old_mnt = real_mount(path->mnt);
    struct mount *new_mnt;

    down_read(&namespace_sem);
    if (IS_MNT_UNBINDABLE(old_mnt) || !check_mnt(old_mnt) || has_locked_children(old_mnt, path->dentry)) {
        up_read(&namespace_sem);
        return (struct vfsmount *)ERR_PTR(-EINVAL);
    }
    new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
    up_read(&namespace_sem);
    if (IS_ERR(new_mnt))
        return (struct vfsmount *)ERR_CAST(new_mnt);
    // Long-term: the last reference goes through kern_unmount.
    new_mnt->mnt_ns = (struct mnt_namespace *)MNT_NS_INTERNAL;
    return &new_mnt->mnt;
}

// ---- Options ----

// A user string of at most one path length, NUL included; NULL stays NULL.
static char *copy_mount_string(const char *data)
{
    if (!data)
        return nullptr;
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf)
        return (char *)ERR_PTR(-ENOMEM);
    long len = strncpy_from_user(buf, data, PATH_MAX);
    if (len < 0 || len >= PATH_MAX) {
        kfree(buf);
        return (char *)ERR_PTR(len < 0 ? len : -EINVAL);
    }
    return buf;
}

void *copy_mount_options(const void *data)
{
    if (!data)
        return nullptr;
    char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!copy)
        return ERR_PTR(-ENOMEM);

    // The options need not fill the page nor end in a NUL: take what can
    // be read, byte by byte where the bulk copy stops.
    unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
    unsigned long offset = PAGE_SIZE - left;
    while (left) {
        char c;
        if (get_user(c, (const char *)data + offset))
            break;
        copy[offset++] = c;
        left--;
    }
    if (left == PAGE_SIZE) {
        kfree(copy);
        return ERR_PTR(-EFAULT);
    }
    memset(copy + offset, 0, left);
    return copy;
}

// ---- Flag changes ----

bool can_change_locked_flags(struct mount *mnt, unsigned int mnt_flags)
{
    unsigned int fl = (unsigned int)mnt->mnt.mnt_flags;

    if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
        return false;
    if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
        return false;
    if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
        return false;
    if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
        return false;
    if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
        return false;
    return true;
}

static int mnt_make_readonly(struct mount *mnt)
{
    int ret = 0;

    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    smp_mb(); // the hold is visible before the writers are summed
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    smp_wmb(); // MNT_READONLY is visible before the hold goes
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    return ret;
}

static int change_mount_ro_state(struct mount *mnt, unsigned int mnt_flags)
{
    bool readonly_request = mnt_flags & MNT_READONLY;

    if (readonly_request == __mnt_is_readonly(&mnt->mnt))
        return 0;
    if (readonly_request)
        return mnt_make_readonly(mnt);
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    return 0;
}

static void set_mount_attributes(struct mount *mnt, unsigned int mnt_flags)
{
    mnt_flags |= (unsigned int)mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
    mnt->mnt.mnt_flags = (int)mnt_flags;
    touch_mnt_namespace(mnt->mnt_ns);
}

// 30 years of 365 days.
static constexpr time64_t TIMESTAMP_WARN_AHEAD = 946080000;

void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt)
{
    struct super_block *sb = mnt->mnt_sb;

    if (__mnt_is_readonly(mnt) || (sb->s_iflags & SB_I_TS_EXPIRY_WARNED) ||
        sb->s_time_max >= ktime_get_real_seconds() + TIMESTAMP_WARN_AHEAD)
        return;

    char *buf = (char *)__get_free_page(GFP_KERNEL);
    const char *mntpath = buf ? d_path(mountpoint, buf, PAGE_SIZE) : (const char *)ERR_PTR(-ENOMEM);
    if (IS_ERR(mntpath))
        mntpath = "(unknown)";
    pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n", sb->s_type->name,
            is_mounted(mnt) ? "remounted" : "mounted", mntpath, &sb->s_time_max, (unsigned long long)sb->s_time_max);
    sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
    if (buf)
        free_page((unsigned long)buf);
}

static int do_reconfigure_mnt(struct path *path, unsigned int mnt_flags)
{
    struct super_block *sb = path->mnt->mnt_sb;
    struct mount *mnt = real_mount(path->mnt);
    int ret;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (!path_mounted(path))
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;

    down_read(&sb->s_umount);
    lock_mount_hash();
    ret = change_mount_ro_state(mnt, mnt_flags);
    if (ret == 0)
        set_mount_attributes(mnt, mnt_flags);
    unlock_mount_hash();
    up_read(&sb->s_umount);
    mnt_warn_timestamp_expiry(path, &mnt->mnt);
    return ret;
}

static int do_remount(struct path *path, unsigned int sb_flags, unsigned int mnt_flags, void *data)
{
    struct super_block *sb = path->mnt->mnt_sb;
    struct mount *mnt = real_mount(path->mnt);
    struct fs_context *fc;
    int err;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (!path_mounted(path))
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;

    fc = fs_context_for_reconfigure(path->dentry, sb_flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    fc->oldapi = true;
    err = parse_monolithic_mount_data(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        err = -EPERM;
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = reconfigure_super(fc);
            if (!err) {
                lock_mount_hash();
                set_mount_attributes(mnt, mnt_flags);
                unlock_mount_hash();
            }
        }
        up_write(&sb->s_umount);
    }
    mnt_warn_timestamp_expiry(path, &mnt->mnt);
    put_fs_context(fc);
    return err;
}

// ---- Bind mounts ----

// A namespace file whose namespace is not newer than the caller's: binding
// it could make a namespace hold itself.
static bool mnt_ns_loop(struct dentry *dentry)
{
    if (!is_mnt_ns_file(dentry))
        return false;
    struct mnt_namespace *mnt_ns = container_of(get_proc_ns(dentry->d_inode), struct mnt_namespace, ns);
    return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

static struct mount *__do_loopback(struct path *old_path, bool recurse)
{
    struct mount *old = real_mount(old_path->mnt);
    struct mount *mnt;

    if (IS_MNT_UNBINDABLE(old))
        return (struct mount *)ERR_PTR(-EINVAL);
    if (!check_mnt(old) && !is_mnt_ns_file(old_path->dentry))
        return (struct mount *)ERR_PTR(-EINVAL);
    if (!recurse && has_locked_children(old, old_path->dentry))
        return (struct mount *)ERR_PTR(-EINVAL);

    if (recurse)
        mnt = copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE);
    else
        mnt = clone_mnt(old, old_path->dentry, 0);
    if (!IS_ERR(mnt))
        mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    return mnt;
}

static int do_loopback(struct path *path, const char *old_name, bool recurse)
{
    struct path old_path;
    struct mountpoint *mp;
    struct mount *mnt, *parent;
    int err;

    if (!old_name || !*old_name)
        return -EINVAL;
    err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;

    err = -EINVAL;
    if (mnt_ns_loop(old_path.dentry))
        goto out;

    mp = lock_mount(path);
    if (IS_ERR(mp)) {
        err = (int)PTR_ERR(mp);
        goto out;
    }
    parent = real_mount(path->mnt);
    err = -EINVAL;
    if (!check_mnt(parent))
        goto out2;

    mnt = __do_loopback(&old_path, recurse);
    if (IS_ERR(mnt)) {
        err = (int)PTR_ERR(mnt);
        goto out2;
    }
    err = graft_tree(mnt, parent, mp);
    if (err) {
        lock_mount_hash();
        umount_tree(mnt, UMOUNT_SYNC);
        unlock_mount_hash();
    }
out2:
    unlock_mount(mp);
out:
    path_put(&old_path);
    return err;
}

// ---- Propagation type ----

static int flags_to_propagation_type(unsigned long ms_flags)
{
    unsigned long type = ms_flags & ~(unsigned long)(MS_REC | MS_SILENT);

    // Exactly one of the four.
    if (!is_power_of_2(type))
        return 0;
    if (type & ~(unsigned long)(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return 0;
    return (int)type;
}

static int do_change_type(struct path *path, unsigned long ms_flags)
{
    struct mount *mnt = real_mount(path->mnt);
    bool recurse = ms_flags & MS_REC;
    int type, err = 0;

    if (!path_mounted(path))
        return -EINVAL;
    type = flags_to_propagation_type(ms_flags);
    if (!type)
        return -EINVAL;

    namespace_lock();
    if (type == MS_SHARED) {
        err = invent_group_ids(mnt, recurse);
        if (err)
            goto out_unlock;
    }
    lock_mount_hash();
    for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
        change_mnt_propagation(m, type);
    unlock_mount_hash();
out_unlock:
    namespace_unlock();
    return err;
}

// ---- Moving ----

static bool tree_contains_unbindable(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// Whether old's tree holds no namespace file that could make a loop.
static bool check_for_nsfs_mounts(struct mount *subtree)
{
    bool ret = true;
    lock_mount_hash();
    for (struct mount *p = subtree; p; p = next_mnt(p, subtree))
        if (mnt_ns_loop(p->mnt.mnt_root))
            ret = false;
    unlock_mount_hash();
    return ret;
}

// Moving beneath the top of a stack is the newer call's: the old interface
// always moves on top.
int do_move_mount(struct path *old_path, struct path *new_path)
{
    struct mnt_namespace *ns;
    struct mount *p, *old, *parent;
    struct mountpoint *mp, *old_mp;
    bool attached;
    int err;

    mp = lock_mount(new_path);
    if (IS_ERR(mp))
        return (int)PTR_ERR(mp);

    old = real_mount(old_path->mnt);
    p = real_mount(new_path->mnt);
    parent = old->mnt_parent;
    attached = mnt_has_parent(old);
    old_mp = old->mnt_mp;
    ns = old->mnt_ns;

    err = -EINVAL;
    if (!check_mnt(p))
        goto out;
    if (!is_mounted(&old->mnt))
        goto out;
    if (attached ? !check_mnt(old) : !is_anon_ns(ns))
        goto out;
    if (old->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    if (!path_mounted(old_path))
        goto out;
    if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
        goto out;
    // Moving out of a shared mount would leave its peers' copies behind.
    if (attached && IS_MNT_SHARED(parent))
        goto out;
    if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
        goto out;

    err = -ELOOP;
    if (!check_for_nsfs_mounts(old))
        goto out;
    for (struct mount *q = p;; q = q->mnt_parent) {
        if (q == old)
            goto out;
        if (!mnt_has_parent(q))
            break;
    }

    err = attach_recursive_mnt(old, p, mp, attached ? MNT_TREE_MOVE : (enum mnt_tree_flags_t)0);
    if (err)
        goto out;

    list_del_init(&old->mnt_expire);
    if (attached) {
        read_seqlock_excl(&mount_lock);
        put_mountpoint(old_mp);
        read_sequnlock_excl(&mount_lock);
    }
out:
    unlock_mount(mp);
    if (!err) {
        if (attached)
            mntput_no_expire(parent);
        else
            free_mnt_ns(ns);
    }
    return err;
}

static int do_move_mount_old(struct path *path, const char *old_name)
{
    struct path old_path;
    int err;

    if (!old_name || !*old_name)
        return -EINVAL;
    err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
    if (err)
        return err;
    err = do_move_mount(&old_path, path);
    path_put(&old_path);
    return err;
}

// ---- New mounts ----

static int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, unsigned int mnt_flags)
{
    struct super_block *sb = fc->root->d_sb;
    struct vfsmount *mnt;
    struct mountpoint *mp;
    int error;

    if (mount_too_revealing(sb, &mnt_flags)) {
        fc_drop_locked(fc);
        return -EPERM;
    }
    up_write(&sb->s_umount);

    mnt = vfs_create_mount(fc);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    mnt_warn_timestamp_expiry(mountpoint, mnt);

    mp = lock_mount(mountpoint);
    if (IS_ERR(mp)) {
        mntput(mnt);
        return (int)PTR_ERR(mp);
    }
    error = do_add_mount(real_mount(mnt), mp, mountpoint, (int)mnt_flags);
    unlock_mount(mp);
    if (error < 0)
        mntput(mnt);
    return error;
}

static int do_new_mount(struct path *path, const char *fstype, unsigned int sb_flags, unsigned int mnt_flags,
                        const char *name, void *data)
{
    struct file_system_type *type;
    struct fs_context *fc;
    const char *subtype = nullptr;
    int err = 0;

    if (!fstype)
        return -EINVAL;
    // Module loading does not exist: an unregistered type fails at once.
    type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;

    if (type->fs_flags & FS_HAS_SUBTYPE) {
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                put_filesystem(type);
                return -EINVAL;
            }
        }
    }

    fc = fs_context_for_mount(type, sb_flags);
    put_filesystem(type);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    fc->oldapi = true;

    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err && !mount_capable(fc))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    if (!err)
        err = do_new_mount_fc(fc, path, mnt_flags);
    put_fs_context(fc);
    return err;
}

// ---- The call ----

static void warn_mandlock(void)
{
    pr_warn_once("=======================================================\n"
                 "WARNING: The mand mount option has been deprecated and\n"
                 "         and is ignored by this kernel. Remove the mand\n"
                 "         option from the mount to silence this warning.\n"
                 "=======================================================\n");
}

int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
               void *data_page)
{
    unsigned int mnt_flags = 0, sb_flags;

    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    if (data_page)
        ((char *)data_page)[PAGE_SIZE - 1] = 0;

    if (flags & MS_NOUSER)
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (flags & SB_MANDLOCK)
        warn_mandlock();

    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;

    // A remount keeps the access-time mode unless it names one.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNT_ATIME_MASK;
        mnt_flags |= (unsigned int)path->mnt->mnt_flags & MNT_ATIME_MASK;
    }

    sb_flags = (unsigned int)(flags & MS_SB_FLAGS_MASK);

    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return do_reconfigure_mnt(path, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(path, sb_flags, mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(path, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(path, flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(path, dev_name);
    return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    struct path path;
    int ret = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &path, type_page, flags, data_page);
    path_put(&path);
    return ret;
}

long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data)
{
    char *kernel_type, *kernel_dev;
    void *options;
    long ret;

    kernel_type = copy_mount_string(type);
    ret = PTR_ERR_OR_ZERO(kernel_type);
    if (ret < 0)
        return ret;
    kernel_dev = copy_mount_string(dev_name);
    ret = PTR_ERR_OR_ZERO(kernel_dev);
    if (ret < 0)
        goto out_dev;
    options = copy_mount_options(data);
    ret = PTR_ERR_OR_ZERO(options);
    if (ret < 0)
        goto out_data;

    ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);

    kfree(options);
out_data:
    kfree(kernel_dev);
out_dev:
    kfree(kernel_type);
    return ret;
}

// ---- pivot_root ----

long sys_pivot_root(const char *new_root, const char *put_old)
{
    struct path new_path, old_path, root;
    struct mount *new_mnt, *root_mnt, *old_mnt, *root_parent, *ex_parent;
    struct mountpoint *old_mp, *root_mp;
    int error;

    if (!may_mount())
        return -EPERM;

    error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
    if (error)
        goto out0;
    error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path);
    if (error)
        goto out1;

    get_fs_root(current->fs, &root);
    old_mp = lock_mount(&old_path);
    error = (int)PTR_ERR_OR_ZERO(old_mp);
    if (error)
        goto out2;

    error = -EINVAL;
    new_mnt = real_mount(new_path.mnt);
    root_mnt = real_mount(root.mnt);
    old_mnt = real_mount(old_path.mnt);
    ex_parent = new_mnt->mnt_parent;
    root_parent = root_mnt->mnt_parent;
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
        goto out4;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
        goto out4;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out4;
    error = -ENOENT;
    if (d_unlinked(new_path.dentry))
        goto out4;
    error = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out4;
    error = -EINVAL;
    if (!path_mounted(&root))
        goto out4;
    if (!mnt_has_parent(root_mnt))
        goto out4;
    if (!path_mounted(&new_path))
        goto out4;
    if (!mnt_has_parent(new_mnt))
        goto out4;
    if (!is_path_reachable(old_mnt, old_path.dentry, &new_path))
        goto out4;
    if (!is_path_reachable(new_mnt, new_path.dentry, &root))
        goto out4;

    lock_mount_hash();
    umount_mnt(new_mnt);
    root_mp = unhash_mnt(root_mnt);
    if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
        new_mnt->mnt.mnt_flags |= MNT_LOCKED;
        root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    }
    attach_mnt(root_mnt, old_mnt, old_mp);
    attach_mnt(new_mnt, root_parent, root_mp);
    mnt_add_count(root_parent, -1);
    touch_mnt_namespace(current->nsproxy->mnt_ns);
    list_del_init(&new_mnt->mnt_expire);
    put_mountpoint(root_mp);
    unlock_mount_hash();
    chroot_fs_refs(&root, &new_path);
    error = 0;
out4:
    unlock_mount(old_mp);
    if (!error)
        mntput_no_expire(ex_parent);
out2:
    path_put(&root);
    path_put(&old_path);
out1:
    path_put(&new_path);
out0:
    return error;
}
