// Permission checks: the mode bits, the access ACL and the capability
// overrides; the extra rules for opening, creating and removing; and the
// four switches that close races in shared writable directories. Owners
// are compared as seen through the mount's ID mapping.
#include <norix/init.h>
#include <norix/sysctl.h>
#include "namei_internal.h"
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/err.h>

bool path_noexec(const struct path *path)
{
    return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

// The writer of the four switches: a value outside 0..max is refused and
// the switch keeps its value.
int sysctl_protected_write(int *var, int value, int max)
{
    if (value < 0 || value > max)
        return -EINVAL;
    WRITE_ONCE(*var, value);
    return 0;
}

static int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    struct posix_acl *acl;

    if (mask & MAY_NOT_BLOCK) {
        acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        // No ->get_inode_acl() calls in RCU mode.
        if (is_uncached_acl(acl))
            return -ECHILD;
        return posix_acl_permission(idmap, inode, acl, mask);
    }

    acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    if (acl) {
        int error = posix_acl_permission(idmap, inode, acl, mask);
        posix_acl_release(acl);
        return error;
    }
    return -EAGAIN;
}

// The mode bits (and the ACL): 0 or -EACCES, or an ACL lookup error.
static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    unsigned int mode = inode->i_mode;

    // The owner triplet alone decides for the owner.
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid())) {
        mask &= 7;
        mode >>= 6;
        return (mask & ~mode) ? -EACCES : 0;
    }

    if (IS_POSIXACL(inode) && (mode & 0070)) {
        int error = check_acl(idmap, inode, mask);
        if (error != -EAGAIN)
            return error;
    }

    mask &= 7;
    // Only if group and other differ on a requested bit does membership
    // of the group matter.
    if (mask & (mode ^ (mode >> 3))) {
        vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
        if (vfsgid_in_group_p(vfsgid))
            mode >>= 3;
    }
    return (mask & ~mode) ? -EACCES : 0;
}

int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    int ret = acl_permission_check(idmap, inode, mask);
    if (ret != -EACCES)
        return ret;

    if (S_ISDIR(inode->i_mode)) {
        if (!(mask & MAY_WRITE))
            if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
                return 0;
        if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }

    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (mask == MAY_READ)
        if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
            return 0;
    // No capability grants execute on a file with no execute bit.
    if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
        if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
            return 0;
    return -EACCES;
}

// The device controller decides on block and character devices.
static int devcgroup_inode_permission(struct inode *inode, int mask)
{
    enum { DEVCG_DEV_BLOCK = 1, DEVCG_DEV_CHAR = 2, DEVCG_ACC_READ = 2, DEVCG_ACC_WRITE = 4 };
    short type, access = 0;

    if (likely(!inode->i_rdev))
        return 0;
    if (S_ISBLK(inode->i_mode))
        type = DEVCG_DEV_BLOCK;
    else if (S_ISCHR(inode->i_mode))
        type = DEVCG_DEV_CHAR;
    else
        return 0;
    if (mask & MAY_WRITE)
        access |= DEVCG_ACC_WRITE;
    if (mask & MAY_READ)
        access |= DEVCG_ACC_READ;
    return devcgroup_check_permission(type, inode->i_rdev >> 20, inode->i_rdev & 0xfffff, access);
}

static inline int do_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    if (unlikely(!(inode->i_opflags & IOP_FASTPERM))) {
        if (likely(inode->i_op->permission))
            return inode->i_op->permission(idmap, inode, mask);

        // This gets set once for the inode lifetime.
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOP_FASTPERM;
        spin_unlock(&inode->i_lock);
    }
    return generic_permission(idmap, inode, mask);
}

int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    int retval;

    if (unlikely(mask & MAY_WRITE)) {
        umode_t mode = inode->i_mode;

        // Device files, FIFOs and sockets stay writable on a read-only
        // file system.
        if (sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (unlikely(IS_IMMUTABLE(inode)))
            return -EPERM;
        // Writing back unmappable ids would corrupt them.
        if (inode_has_unmapped_id(idmap, inode))
            return -EACCES;
    }

    retval = do_inode_permission(idmap, inode, mask);
    if (retval)
        return retval;

    return devcgroup_inode_permission(inode, mask);
}

int path_permission(const struct path *path, int mask)
{
    return inode_permission(mnt_idmap(path->mnt), d_inode(path->dentry), mask);
}

bool may_open_dev(const struct path *path)
{
    return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    int error;

    if (!inode)
        return -ENOENT;

    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!may_open_dev(path))
            return -EACCES;
        fallthrough;
    case S_IFIFO:
    case S_IFSOCK:
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        flag &= ~O_TRUNC;
        break;
    case S_IFREG:
        if ((acc_mode & MAY_EXEC) && path_noexec(path))
            return -EACCES;
        break;
    }

    error = inode_permission(idmap, inode, MAY_OPEN | acc_mode);
    if (error)
        return error;

    // An append-only file must not be opened for writing elsewhere.
    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }

    // O_NOATIME can only be set by the owner or superuser.
    if ((flag & O_NOATIME) && !inode_owner_or_capable(idmap, inode))
        return -EPERM;
    return 0;
}

bool __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
    kuid_t fsuid = current_fsuid();

    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), fsuid))
        return false;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
        return false;
    return !capable_wrt_inode_uidgid(idmap, inode, CAP_FOWNER);
}

int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir)
{
    struct inode *inode = d_backing_inode(victim);
    int error;

    if (d_is_negative(victim))
        return -ENOENT;
    BUG_ON(!inode);
    BUG_ON(victim->d_parent->d_inode != dir);

    // Inode writeback is not safe when the uid or gid are invalid.
    if (inode_has_unmapped_id(idmap, inode))
        return -EOVERFLOW;

    error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;

    if (check_sticky(idmap, dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || IS_SWAPFILE(inode) ||
        inode_has_unmapped_id(idmap, inode))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    // An open file a network file system renamed away when it was unlinked.
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

int may_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child)
{
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (!fsuidgid_has_mapping(dir->i_sb, idmap))
        return -EOVERFLOW;
    return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

int may_o_create(struct mnt_idmap *idmap, const struct path *dir, struct dentry *dentry, umode_t mode)
{
    if (!fsuidgid_has_mapping(dir->dentry->d_sb, idmap))
        return -EOVERFLOW;
    return inode_permission(idmap, dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
}

// A safe hard-link source: a regular file that is neither set-user-ID nor
// executable set-group-ID, which the caller may read and write.
static bool safe_hardlink_source(struct mnt_idmap *idmap, struct inode *inode)
{
    umode_t mode = inode->i_mode;

    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    if (inode_permission(idmap, inode, MAY_READ | MAY_WRITE))
        return false;
    return true;
}

int may_linkat(struct mnt_idmap *idmap, const struct path *link)
{
    struct inode *inode = link->dentry->d_inode;

    // Inode writeback is not safe when the uid or gid are invalid.
    if (inode_has_unmapped_id(idmap, inode))
        return -EOVERFLOW;
    if (!READ_ONCE(sysctl_protected_hardlinks))
        return 0;
    if (safe_hardlink_source(idmap, inode) || inode_owner_or_capable(idmap, inode))
        return 0;
    return -EPERM;
}

int may_follow_link(struct nameidata *nd, const struct inode *inode)
{
    struct mnt_idmap *idmap;
    vfsuid_t vfsuid;

    if (!READ_ONCE(sysctl_protected_symlinks))
        return 0;

    idmap = mnt_idmap(nd->path.mnt);
    vfsuid = i_uid_into_vfsuid(idmap, inode);
    // Allowed if owner and follower match.
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
        return 0;
    // Allowed if the parent directory is not sticky and world-writable.
    if ((nd->dir_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    // Allowed if the parent directory and the link owner match.
    if (vfsuid_valid(nd->dir_vfsuid) && vfsuid_eq(nd->dir_vfsuid, vfsuid))
        return 0;

    if (nd->flags & LOOKUP_RCU)
        return -ECHILD;
    return -EACCES;
}

int may_create_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *const inode)
{
    umode_t dir_mode = nd->dir_mode;
    vfsuid_t dir_vfsuid = nd->dir_vfsuid;
    vfsuid_t i_vfsuid = i_uid_into_vfsuid(idmap, inode);

    if ((!READ_ONCE(sysctl_protected_fifos) && S_ISFIFO(inode->i_mode)) ||
        (!READ_ONCE(sysctl_protected_regular) && S_ISREG(inode->i_mode)) || likely(!(dir_mode & S_ISVTX)) ||
        (vfsuid_valid(i_vfsuid) && vfsuid_eq(i_vfsuid, dir_vfsuid)) || vfsuid_eq_kuid(i_vfsuid, current_fsuid()))
        return 0;

    if (likely(dir_mode & 0002))
        return -EACCES;
    if (dir_mode & 0020) {
        if (READ_ONCE(sysctl_protected_fifos) >= 2 && S_ISFIFO(inode->i_mode))
            return -EACCES;
        if (READ_ONCE(sysctl_protected_regular) >= 2 && S_ISREG(inode->i_mode))
            return -EACCES;
    }
    return 0;
}

// ---- Sysctls ----

static const struct ctl_table namei_sysctls[] = {
    {
        .procname = "protected_symlinks",
        .data = &sysctl_protected_symlinks,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_ONE,
    },
    {
        .procname = "protected_hardlinks",
        .data = &sysctl_protected_hardlinks,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_ONE,
    },
    {
        .procname = "protected_fifos",
        .data = &sysctl_protected_fifos,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_TWO,
    },
    {
        .procname = "protected_regular",
        .data = &sysctl_protected_regular,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_TWO,
    },
};

static int __init init_fs_namei_sysctls(void)
{
    register_sysctl_init("fs", namei_sysctls);
    return 0;
}
fs_initcall(init_fs_namei_sysctls);
