// Placeholders for calls the open-file code makes into work that has not
// landed yet.
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/task_work.h>

// proc: task work runs on the way back to user mode; until it exists the
// caller falls back on the delayed list.
__attribute__((weak)) int task_work_add(struct task_struct *task, struct callback_head *work,
                                        enum task_work_notify_mode notify)
{
    return -ESRCH;
}

// walk: a path holds a reference on its mount and its dentry.
__attribute__((weak)) void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}
// walk.
__attribute__((weak)) void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}
// walk: no name can be walked yet.
__attribute__((weak)) struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
// walk.
__attribute__((weak)) struct file *do_file_open_root(const struct path *root, const char *name,
                                                     const struct open_flags *op)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
// walk: names are copied in by getname; none is needed before it exists.
__attribute__((weak)) struct filename *getname(const char *filename) { return (struct filename *)ERR_PTR(-ENOENT); }
// walk.
__attribute__((weak)) struct filename *getname_kernel(const char *filename)
{
    return (struct filename *)ERR_PTR(-ENOENT);
}
// walk.
__attribute__((weak)) void putname(struct filename *name) {}
// walk: access times are not kept yet.
__attribute__((weak)) void touch_atime(const struct path *path) {}

// mount: mounts are not counted until the mount tree exists.
__attribute__((weak)) struct vfsmount *mntget(struct vfsmount *mnt) { return mnt; }
// mount.
__attribute__((weak)) void mntput(struct vfsmount *mnt) {}
// mount: every mount is writable.
__attribute__((weak)) int __mnt_want_write(struct vfsmount *mnt) { return 0; }
// mount.
__attribute__((weak)) void __mnt_drop_write(struct vfsmount *mnt) {}
// mount: no detached trees exist.
__attribute__((weak)) void dissolve_on_fput(struct vfsmount *mnt) {}
