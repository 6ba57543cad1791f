// Access times, removing set-ID bits before a write, and the ownership
// questions several permission paths share.
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/timekeeping.h>

#ifndef FMODE_NOCMTIME
#define FMODE_NOCMTIME ((fmode_t)0x800)
#endif

bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid)
{
    if (vfsgid_in_group_p(vfsgid))
        return true;
    return capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID);
}

bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
        return true;
    struct user_namespace *ns = current_user_ns();
    if (vfsuid_valid(vfsuid) && kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) && ns_capable(ns, CAP_FOWNER))
        return true;
    return false;
}

umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
    if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
        return mode;
    if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
        return mode;
    if (in_group_or_capable(idmap, dir, i_gid_into_vfsgid(idmap, dir)))
        return mode;
    return mode & ~S_ISGID;
}

// The relative rule: update when the access time is older than the
// modification or change time, or a day old.
static bool relatime_need_update(struct vfsmount *mnt, struct inode *inode, struct timespec64 now)
{
    struct timespec64 ctime;

    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (timespec64_compare(&inode->i_mtime, &inode->i_atime) >= 0)
        return true;
    ctime = inode_get_ctime(inode);
    if (timespec64_compare(&ctime, &inode->i_atime) >= 0)
        return true;
    if ((s32)(now.tv_sec - inode->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

bool atime_needs_update(const struct path *path, struct inode *inode)
{
    struct vfsmount *mnt = path->mnt;
    struct timespec64 now;

    if (inode->i_flags & S_NOATIME)
        return false;
    // An access time that already reads now needs nothing, whatever the
    // checks below would say: tested first, as it is the common answer
    // for a file read many times within one tick.
    now = current_time(inode);
    if (timespec64_equal(&inode->i_atime, &now))
        return false;
    // An update could write back ids the file system cannot represent.
    if (!vfsuid_has_fsmapping(mnt_idmap(mnt), i_user_ns(inode), i_uid_into_vfsuid(mnt_idmap(mnt), inode)) ||
        !vfsgid_has_fsmapping(mnt_idmap(mnt), i_user_ns(inode), i_gid_into_vfsgid(mnt_idmap(mnt), inode)))
        return false;
    if (IS_NOATIME(inode))
        return false;
    if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    if (mnt->mnt_flags & MNT_NOATIME)
        return false;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;

    return relatime_need_update(mnt, inode, now);
}

void touch_atime(const struct path *path)
{
    struct vfsmount *mnt = path->mnt;
    struct inode *inode = d_inode(path->dentry);

    if (!atime_needs_update(path, inode))
        return;
    // Reading never waits for a frozen file system.
    if (!sb_start_write_trylock(inode->i_sb))
        return;
    if (__mnt_want_write(mnt) == 0) {
        // The update is idempotent: racing updaters need no lock.
        (void)inode_update_time(inode, S_ATIME);
        __mnt_drop_write(mnt);
    }
    sb_end_write(inode->i_sb);
}

int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    int mask = 0;
    int ret;

    if (IS_NOSEC(inode))
        return 0;
    mask = setattr_should_drop_suidgid(idmap, inode);
    ret = security_inode_need_killpriv(dentry);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= ATTR_KILL_PRIV;
    return mask;
}

static int __remove_privs(struct mnt_idmap *idmap, struct dentry *dentry, int kill)
{
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_FORCE | kill;
    // Called with i_rwsem held; no delegation can be waited for here.
    return notify_change(idmap, dentry, &newattrs, nullptr);
}

// Later writes skip the check once there is nothing to strip.
static void inode_has_no_xattr(struct inode *inode)
{
    if (!(inode->i_mode & (S_ISUID | S_ISGID)) && (inode->i_sb->s_flags & SB_NOSEC))
        inode->i_flags |= S_NOSEC;
}

static struct dentry *file_real_dentry(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    if (unlikely(dentry->d_flags & DCACHE_OP_REAL))
        return dentry->d_op->d_real(dentry, file_inode(file));
    return dentry;
}

int __file_remove_privs(struct file *file, unsigned int flags)
{
    struct inode *inode = file_inode(file);
    int error = 0;
    int kill;

    if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
        return 0;
    struct dentry *dentry = file_real_dentry(file);

    kill = dentry_needs_remove_privs(mnt_idmap(file->f_path.mnt), dentry);
    if (kill < 0)
        return kill;

    if (kill) {
        if (flags & IOCB_NOWAIT)
            return -EAGAIN;
        error = __remove_privs(mnt_idmap(file->f_path.mnt), dentry, kill);
    }
    if (!error)
        inode_has_no_xattr(inode);
    return error;
}

int file_remove_privs(struct file *file) { return __file_remove_privs(file, 0); }

static int __file_update_time(struct file *file, int sync_mode)
{
    int ret = 0;
    struct inode *inode = file_inode(file);

    // Without write access to the mount the times stay as they are.
    if (__mnt_want_write_file(file) == 0) {
        ret = inode_update_time(inode, sync_mode);
        __mnt_drop_write_file(file);
    }
    return ret;
}

int file_update_time(struct file *file)
{
    int ret = inode_needs_update_time(file_inode(file));
    if (ret <= 0)
        return ret;
    return __file_update_time(file, ret);
}

int file_modified_flags(struct file *file, int flags)
{
    int ret;
    struct inode *inode = file_inode(file);

    ret = __file_remove_privs(file, flags);
    if (ret)
        return ret;
    if (unlikely(file->f_mode & FMODE_NOCMTIME))
        return 0;
    ret = inode_needs_update_time(inode);
    if (ret <= 0)
        return ret;
    if (flags & IOCB_NOWAIT)
        return -EAGAIN;
    return __file_update_time(file, ret);
}

int file_modified(struct file *file) { return file_modified_flags(file, 0); }

int kiocb_modified(struct kiocb *iocb) { return file_modified_flags(iocb->ki_filp, iocb->ki_flags); }
