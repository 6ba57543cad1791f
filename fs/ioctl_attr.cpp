// What the generic ioctls share with file systems: extent maps and the
// inode attribute flags in their two user forms.
#include <norix/fiemap.h>
#include <norix/fileattr.h>
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/writeback.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/sched.h>

// ---- Extent maps ----

int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags)
{
    u64 maxbytes = inode->i_sb->s_maxbytes;
    u32 incompat_flags;
    int ret = 0;

    if (*len == 0)
        return -EINVAL;
    if (start >= maxbytes)
        return -EFBIG;

    // A range beyond the largest file is cut to end there.
    if (*len > maxbytes || (maxbytes - *len) < start)
        *len = maxbytes - start;

    supported_flags |= FIEMAP_FLAG_SYNC;
    supported_flags &= FIEMAP_FLAGS_COMPAT;
    incompat_flags = fieinfo->fi_flags & ~supported_flags;
    if (incompat_flags) {
        fieinfo->fi_flags = incompat_flags;
        return -EBADR;
    }

    if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC)
        ret = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
    return ret;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    struct fiemap_extent extent;
    struct fiemap_extent *dest = fieinfo->fi_extents_start;

    // Only counting.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;

    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    memset(&extent, 0, sizeof(extent));
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;

    dest += fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;

    fieinfo->fi_extents_mapped++;
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// ---- Attribute flags ----

// Flags-command bit and extended-form bit of each common flag.
static const struct {
    u32 flag, xflag;
} common_flags[] = {
    { FS_SYNC_FL, FS_XFLAG_SYNC },         { FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE },
    { FS_APPEND_FL, FS_XFLAG_APPEND },     { FS_NODUMP_FL, FS_XFLAG_NODUMP },
    { FS_NOATIME_FL, FS_XFLAG_NOATIME },   { FS_DAX_FL, FS_XFLAG_DAX },
    { FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT },
};

void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
    memset(fa, 0, sizeof(*fa));
    fa->fsx_valid = true;
    fa->fsx_xflags = xflags;
    for (auto &c : common_flags)
        if (xflags & c.xflag)
            fa->flags |= c.flag;
}

void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
    memset(fa, 0, sizeof(*fa));
    fa->flags_valid = true;
    fa->flags = flags;
    for (auto &c : common_flags)
        if (flags & c.flag)
            fa->fsx_xflags |= c.xflag;
}

int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
    struct inode *inode = d_inode(dentry);
    if (!inode->i_op->fileattr_get)
        return -ENOIOCTLCMD;
    return inode->i_op->fileattr_get(dentry, fa);
}

int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr *ufa)
{
    struct fsxattr xfa;
    memset(&xfa, 0, sizeof(xfa));
    xfa.fsx_xflags = fa->fsx_xflags;
    xfa.fsx_extsize = fa->fsx_extsize;
    xfa.fsx_nextents = fa->fsx_nextents;
    xfa.fsx_projid = fa->fsx_projid;
    xfa.fsx_cowextsize = fa->fsx_cowextsize;
    if (copy_to_user(ufa, &xfa, sizeof(xfa)))
        return -EFAULT;
    return 0;
}

// Whether the change is allowed, and the fields it implies.
static int fileattr_set_prepare(struct inode *inode, const struct fileattr *old_ma, struct fileattr *fa)
{
    // Immutable and append-only need their own capability.
    if ((fa->flags ^ old_ma->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL) && !capable(CAP_IMMUTABLE))
        return -EPERM;

    // Project IDs belong to the initial namespace.
    if (current_user_ns() != &init_user_ns) {
        if (old_ma->fsx_projid != fa->fsx_projid)
            return -EINVAL;
        if ((old_ma->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
            return -EINVAL;
    } else if (fa->fsx_projid != old_ma->fsx_projid && fa->fsx_projid == (u32)-1) {
        // No project maps to the invalid id.
        return -EINVAL;
    }

    if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(inode->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(inode->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_COWEXTSIZE) && !S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_DAX) && !(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)))
        return -EINVAL;

    // A zero size clears its hint bits.
    if (fa->fsx_extsize == 0)
        fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
    if (fa->fsx_cowextsize == 0)
        fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
    return 0;
}

int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
    struct inode *inode = d_inode(dentry);
    struct fileattr old_ma = {};
    int err;

    if (!inode->i_op->fileattr_set)
        return -ENOIOCTLCMD;
    if (!inode_owner_or_capable(idmap, inode))
        return -EPERM;

    inode_lock(inode);
    err = vfs_fileattr_get(dentry, &old_ma);
    if (!err) {
        // What the caller did not give is kept.
        if (fa->flags_valid) {
            fa->fsx_xflags |= old_ma.fsx_xflags & ~FS_XFLAG_COMMON;
            fa->fsx_extsize = old_ma.fsx_extsize;
            fa->fsx_nextents = old_ma.fsx_nextents;
            fa->fsx_projid = old_ma.fsx_projid;
            fa->fsx_cowextsize = old_ma.fsx_cowextsize;
        } else {
            fa->flags |= old_ma.flags & ~FS_COMMON_FL;
        }
        err = fileattr_set_prepare(inode, &old_ma, fa);
        if (!err)
            err = inode->i_op->fileattr_set(idmap, dentry, fa);
    }
    inode_unlock(inode);
    return err;
}
