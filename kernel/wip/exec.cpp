// Placeholders for what program loading and the initial RAM file system
// call in areas still being built. Each is weak: the real definition
// replaces it when it lands.
#include <norix/errno.h>
#include <norix/mount.h>

// kmod (module requests): no module can be loaded, so a request fails at once.
__attribute__((weak)) int request_module(const char *fmt, ...) { return -ENOENT; }

// mount: set-user-ID bits count unless the mount says nosuid.
__attribute__((weak)) bool mnt_may_suid(struct vfsmount *mnt) { return !(mnt->mnt_flags & MNT_NOSUID); }

#include <norix/fs.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/err.h>
#include <norix/cred.h>
#include <norix/fs_struct.h>
#include <norix/time64.h>
#include <norix/mnt_idmapping.h>
#include <norix/uidgid.h>
#include <norix/kdev_t.h>
#include <norix/user_namespace.h>

// user-mode helpers: none run yet, so there is nothing to enable.
__attribute__((weak)) int __usermodehelper_set_disable_depth(int depth) { return 0; }
// mm: the memory report of a failed start-up allocation.
__attribute__((weak)) void show_mem(void) {}

// names (start-up file operations and attribute changes): the parent's own
// inode operations, no permission checks, as start-up code runs as root.
static int wip_create(const char *name, int (*make)(struct inode *dir, struct dentry *dentry, void *arg), void *arg)
{
    struct path parent;
    struct dentry *dentry = kern_path_locked(name, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = d_really_is_positive(dentry) ? -EEXIST : make(d_inode(parent.dentry), dentry, arg);
    dput(dentry);
    inode_unlock(d_inode(parent.dentry));
    path_put(&parent);
    return err;
}

static int wip_mkdir(struct inode *dir, struct dentry *dentry, void *arg)
{
    umode_t mode = (umode_t)(unsigned long)arg & ~current_umask();
    return dir->i_op->mkdir ? dir->i_op->mkdir(&nop_mnt_idmap, dir, dentry, mode) : -EPERM;
}
__attribute__((weak)) int init_mkdir(const char *pathname, umode_t mode)
{
    return wip_create(pathname, wip_mkdir, (void *)(unsigned long)mode);
}

struct wip_mknod_args {
    umode_t mode;
    dev_t dev;
};
static int wip_mknod(struct inode *dir, struct dentry *dentry, void *arg)
{
    auto *a = static_cast<struct wip_mknod_args *>(arg);
    return dir->i_op->mknod ? dir->i_op->mknod(&nop_mnt_idmap, dir, dentry, a->mode & ~current_umask(), a->dev) : -EPERM;
}
__attribute__((weak)) int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
        return -EINVAL;
    unsigned int major = (dev & 0xfff00) >> 8, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    struct wip_mknod_args a = { mode, (dev_t)MKDEV(major, minor) };
    return wip_create(filename, wip_mknod, &a);
}

static int wip_symlink(struct inode *dir, struct dentry *dentry, void *arg)
{
    return dir->i_op->symlink ? dir->i_op->symlink(&nop_mnt_idmap, dir, dentry, (const char *)arg) : -EPERM;
}
__attribute__((weak)) int init_symlink(const char *oldname, const char *newname)
{
    return wip_create(newname, wip_symlink, (void *)oldname);
}

static int wip_link(struct inode *dir, struct dentry *dentry, void *arg)
{
    auto *old = static_cast<struct path *>(arg);
    return dir->i_op->link ? dir->i_op->link(old->dentry, dir, dentry) : -EPERM;
}
__attribute__((weak)) int init_link(const char *oldname, const char *newname)
{
    struct path old;
    int err = kern_path(oldname, 0, &old);
    if (err)
        return err;
    err = wip_create(newname, wip_link, &old);
    path_put(&old);
    return err;
}

static int wip_remove(const char *name, bool dir)
{
    struct path parent;
    struct dentry *dentry = kern_path_locked(name, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    struct inode *pdir = d_inode(parent.dentry);
    int err = -ENOENT;
    if (d_really_is_positive(dentry)) {
        if (dir)
            err = pdir->i_op->rmdir ? pdir->i_op->rmdir(pdir, dentry) : -EPERM;
        else
            err = pdir->i_op->unlink ? pdir->i_op->unlink(pdir, dentry) : -EPERM;
        if (!err)
            d_delete(dentry);
    }
    dput(dentry);
    inode_unlock(pdir);
    path_put(&parent);
    return err;
}
__attribute__((weak)) int init_unlink(const char *pathname) { return wip_remove(pathname, false); }
__attribute__((weak)) int init_rmdir(const char *pathname) { return wip_remove(pathname, true); }

static int wip_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    inode_lock(inode);
    int err = notify_change(&nop_mnt_idmap, dentry, attr, nullptr);
    inode_unlock(inode);
    return err;
}
static int wip_path_setattr(const char *name, unsigned int flags, struct iattr *attr)
{
    struct path path;
    int err = kern_path(name, flags, &path);
    if (err)
        return err;
    err = wip_setattr(path.dentry, attr);
    path_put(&path);
    return err;
}
__attribute__((weak)) int init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
    struct iattr attr = {};
    attr.ia_valid = ATTR_UID | ATTR_GID | ATTR_CTIME;
    attr.ia_uid = make_kuid(current_user_ns(), user);
    attr.ia_gid = make_kgid(current_user_ns(), group);
    return wip_path_setattr(filename, (flags & 0x100) ? 0 : LOOKUP_FOLLOW, &attr);
}
__attribute__((weak)) int init_chmod(const char *filename, umode_t mode)
{
    struct iattr attr = {};
    attr.ia_valid = ATTR_MODE | ATTR_CTIME;
    attr.ia_mode = mode;
    return wip_path_setattr(filename, LOOKUP_FOLLOW, &attr);
}
static void wip_times(struct iattr *attr, struct timespec64 *ts)
{
    attr->ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
    attr->ia_atime = ts[0];
    attr->ia_mtime = ts[1];
}
__attribute__((weak)) int init_utimes(char *filename, struct timespec64 *ts)
{
    struct iattr attr = {};
    wip_times(&attr, ts);
    return wip_path_setattr(filename, 0, &attr);
}
__attribute__((weak)) int vfs_utimes(const struct path *path, struct timespec64 *times)
{
    struct iattr attr = {};
    wip_times(&attr, times);
    return wip_setattr(path->dentry, &attr);
}
__attribute__((weak)) int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
    struct iattr attr = {};
    attr.ia_valid = ATTR_UID | ATTR_GID | ATTR_CTIME;
    attr.ia_uid = make_kuid(current_user_ns(), user);
    attr.ia_gid = make_kgid(current_user_ns(), group);
    return wip_setattr(file->f_path.dentry, &attr);
}
__attribute__((weak)) int vfs_fchmod(struct file *file, umode_t mode)
{
    struct iattr attr = {};
    attr.ia_valid = ATTR_MODE | ATTR_CTIME;
    attr.ia_mode = mode;
    return wip_setattr(file->f_path.dentry, &attr);
}
__attribute__((weak)) long vfs_truncate(const struct path *path, loff_t length)
{
    struct iattr attr = {};
    attr.ia_valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME;
    attr.ia_size = length;
    return wip_setattr(path->dentry, &attr);
}
