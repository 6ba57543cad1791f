// Attribute changes: one request record (struct iattr) and one entry
// point (notify_change); the checks file systems make on a request
// (setattr_prepare), the size check and the copy of accepted fields.
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/bug.h>

#ifndef RLIMIT_FSIZE
#define RLIMIT_FSIZE 1
#endif

int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
    umode_t mode = inode->i_mode;

    if (!(mode & S_ISGID))
        return 0;
    if (mode & S_IXGRP)
        return ATTR_KILL_SGID;
    if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
        return ATTR_KILL_SGID;
    return 0;
}

int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
    umode_t mode = inode->i_mode;
    int kill = 0;

    if (unlikely(mode & S_ISUID))
        kill = ATTR_KILL_SUID;
    kill |= setattr_should_drop_sgid(idmap, inode);
    if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}

static bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

    if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid_eq(ia_vfsuid, vfsuid))
        return true;
    if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
        return true;
    if (!vfsuid_valid(vfsuid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

static bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

    if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
        if (vfsgid_eq(ia_vfsgid, vfsgid))
            return true;
        if (vfsgid_in_group_p(ia_vfsgid))
            return true;
    }
    if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
        return true;
    if (!vfsgid_valid(vfsgid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    unsigned int ia_valid = attr->ia_valid;

    // First check size constraints; these cannot be overridden.
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }

    // If force is set do it anyway.
    if (ia_valid & ATTR_FORCE)
        goto kill_priv;

    if ((ia_valid & ATTR_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
        return -EPERM;
    if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
        return -EPERM;

    if (ia_valid & ATTR_MODE) {
        vfsgid_t vfsgid;

        if (!inode_owner_or_capable(idmap, inode))
            return -EPERM;
        if (ia_valid & ATTR_GID)
            vfsgid = attr->ia_vfsgid;
        else
            vfsgid = i_gid_into_vfsgid(idmap, inode);
        // Also check the setgid bit!
        if (!in_group_or_capable(idmap, inode, vfsgid))
            attr->ia_mode &= ~S_ISGID;
    }

    if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
        if (!inode_owner_or_capable(idmap, inode))
            return -EPERM;
    }

kill_priv:
    if (ia_valid & ATTR_KILL_PRIV) {
        int error = security_inode_killpriv(idmap, dentry);
        if (error)
            return error;
    }
    return 0;
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
    if (offset < 0)
        return -EINVAL;
    if (inode->i_size < offset) {
        unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_FSIZE].rlim_cur);
        if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
            send_sig_info(SIGXFSZ, SEND_SIG_NOINFO, current);
            return -EFBIG;
        }
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else {
        // Truncation of in-use swapfiles is disallowed.
        if (IS_SWAPFILE(inode))
            return -ETXTBSY;
    }
    return 0;
}

void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;

    if (ia_valid & ATTR_UID)
        inode->i_uid = from_vfsuid(idmap, i_user_ns(inode), attr->ia_vfsuid);
    if (ia_valid & ATTR_GID)
        inode->i_gid = from_vfsgid(idmap, i_user_ns(inode), attr->ia_vfsgid);
    if (ia_valid & ATTR_ATIME)
        inode->i_atime = attr->ia_atime;
    if (ia_valid & ATTR_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (ia_valid & ATTR_CTIME)
        inode_set_ctime_to_ts(inode, attr->ia_ctime);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }

    // If utimes(2) and friends are called with times == NULL (or both
    // times are UTIME_NOW), then we need to check for write permission.
    if (ia_valid & ATTR_TOUCH) {
        if (IS_IMMUTABLE(inode))
            return -EPERM;
        if (!inode_owner_or_capable(idmap, inode)) {
            int error = inode_permission(idmap, inode, MAY_WRITE);
            if (error)
                return error;
        }
    }
    return 0;
}

// The notification mask of a change: attribute change for owner, group,
// mode or both times; modify for size or mtime alone; access for atime
// alone.
unsigned int attr_change_mask(unsigned int ia_valid)
{
    enum : unsigned { FS_ACCESS = 0x1, FS_MODIFY = 0x2, FS_ATTRIB = 0x4 };
    unsigned int mask = 0;

    if (ia_valid & (ATTR_UID | ATTR_GID))
        mask |= FS_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= FS_MODIFY;
    // Both times: one attribute-change event.
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FS_MODIFY;
    if (ia_valid & ATTR_MODE)
        mask |= FS_ATTRIB;
    return mask;
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    int error;
    struct timespec64 now;
    unsigned int ia_valid = attr->ia_valid;

    WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

    error = may_setattr(idmap, inode, ia_valid);
    if (error)
        return error;

    if ((ia_valid & ATTR_MODE)) {
        // Don't allow changing the mode of symlinks.
        if (S_ISLNK(inode->i_mode))
            return -EOPNOTSUPP;
        // Flag setting protected by i_rwsem.
        if (attr->ia_mode & (S_ISUID | S_ISGID))
            inode->i_flags &= ~S_NOSEC;
    }

    now = current_time(inode);

    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    else
        attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    else
        attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

    if (ia_valid & ATTR_KILL_PRIV) {
        error = security_inode_need_killpriv(dentry);
        if (error < 0)
            return error;
        if (error == 0)
            ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
    }

    // Callers never combine a mode change with a kill request.
    if ((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE))
        BUG();

    if (ia_valid & ATTR_KILL_SUID) {
        if (mode & S_ISUID) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = (inode->i_mode & ~S_ISUID);
        }
    }
    if (ia_valid & ATTR_KILL_SGID) {
        if (mode & S_ISGID) {
            if (!(ia_valid & ATTR_MODE)) {
                ia_valid = attr->ia_valid |= ATTR_MODE;
                attr->ia_mode = inode->i_mode;
            }
            attr->ia_mode &= ~S_ISGID;
        }
    }
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;

    // Verify that uid/gid changes are valid in the target namespace of
    // the superblock.
    if (ia_valid & ATTR_UID && !vfsuid_has_fsmapping(idmap, inode->i_sb->s_user_ns, attr->ia_vfsuid))
        return -EOVERFLOW;
    if (ia_valid & ATTR_GID && !vfsgid_has_fsmapping(idmap, inode->i_sb->s_user_ns, attr->ia_vfsgid))
        return -EOVERFLOW;

    // Don't allow modifications of files with invalid uids or gids unless
    // those uids or gids are being made valid.
    if (!(ia_valid & ATTR_UID) && !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)))
        return -EOVERFLOW;
    if (!(ia_valid & ATTR_GID) && !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
        return -EOVERFLOW;

    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;

    if (inode->i_op->setattr)
        error = inode->i_op->setattr(idmap, dentry, attr);
    else
        error = simple_setattr(idmap, dentry, attr);

    if (!error)
        fsnotify_change(dentry, attr_change_mask(ia_valid));
    return error;
}

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
    loff_t i_size;
    u64 i_blocks;
    unsigned seq;

    do {
        seq = read_seqcount_begin(&src->i_size_seqcount);
        i_size = i_size_read(src);
    } while (read_seqcount_retry(&src->i_size_seqcount, seq));

    spin_lock(&src->i_lock);
    i_blocks = src->i_blocks;
    spin_unlock(&src->i_lock);

    spin_lock(&dst->i_lock);
    preempt_disable();
    write_seqcount_begin(&dst->i_size_seqcount);
    i_size_write(dst, i_size);
    write_seqcount_end(&dst->i_size_seqcount);
    preempt_enable();
    dst->i_blocks = i_blocks;
    spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
    dest->i_mode = src->i_mode;
    dest->i_uid = src->i_uid;
    dest->i_gid = src->i_gid;
    dest->i_rdev = src->i_rdev;
    dest->i_atime = src->i_atime;
    dest->i_mtime = src->i_mtime;
    inode_set_ctime_to_ts(dest, inode_get_ctime(src));
    dest->i_blkbits = src->i_blkbits;
    dest->i_flags = src->i_flags;
    set_nlink(dest, src->i_nlink);
}
