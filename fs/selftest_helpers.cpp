#include <norix/task_work.h>
#include "selftest_helpers.h"
#include "mount.h"
#include <norix/ramfs.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/delay.h>
#include <norix/err.h>
#include <norix/string.h>

struct dentry *selftest_make_dir(struct dentry *parent, const char *name)
{
    struct inode *dir = d_inode(parent);
    inode_lock(dir);
    struct dentry *dentry = lookup_one_len(name, parent, strlen(name));
    int err = PTR_ERR_OR_ZERO(dentry);
    if (!err) {
        err = dir->i_op->mkdir(&nop_mnt_idmap, dir, dentry, 0755);
        if (err)
            dput(dentry);
    }
    inode_unlock(dir);
    return err ? nullptr : dentry;
}

void selftest_remove_dir(struct dentry *parent, struct dentry *dentry)
{
    struct inode *dir = d_inode(parent);
    inode_lock(dir);
    dir->i_op->rmdir(dir, dentry);
    d_delete(dentry);
    inode_unlock(dir);
    dput(dentry);
}

struct vfsmount *selftest_mount(struct file_system_type *type, const struct path *where, const char *name,
                                const char *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, 0, name, (void *)data);
    if (IS_ERR(mnt))
        return mnt;
    struct path path = *where;
    path_get(&path);
    struct mountpoint *mp = lock_mount(&path);
    int err = IS_ERR(mp) ? PTR_ERR(mp) : do_add_mount(real_mount(mnt), mp, &path, 0);
    if (!IS_ERR(mp))
        unlock_mount(mp);
    path_put(&path);
    if (err) {
        mntput(mnt);
        return (struct vfsmount *)ERR_PTR(err);
    }
    return mnt;
}

struct vfsmount *selftest_mount_ramfs(const struct path *where, const char *name)
{
    return selftest_mount(&ramfs_fs_type, where, name, nullptr);
}

bool selftest_ramfs_instances_gone(void)
{
    // The last put of a mount by a task that returns to user mode one day
    // left the teardown to it: run it here.
    task_work_run();
    for (int i = 0; i < 100; i++) {
        spin_lock(&sb_lock);
        bool empty = list_empty(&ramfs_fs_type.fs_supers);
        spin_unlock(&sb_lock);
        if (empty)
            return true;
        msleep(10);
    }
    return false;
}
