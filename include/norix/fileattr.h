#pragma once
// Inode attribute flags in their two user forms (the flags ioctls and
// struct fsxattr) and the kernel record both go through
// (fs/ioctl_attr.cpp).
#include <norix/types.h>

struct dentry;
struct mnt_idmap;

// Flags-command bits shared with the extended form.
#define FS_SYNC_FL 0x00000008
#define FS_IMMUTABLE_FL 0x00000010
#define FS_APPEND_FL 0x00000020
#define FS_NODUMP_FL 0x00000040
#define FS_NOATIME_FL 0x00000080
#define FS_DAX_FL 0x02000000
#define FS_PROJINHERIT_FL 0x20000000
#define FS_COMMON_FL 0x220000F8u

// Extended-form bits.
#define FS_XFLAG_IMMUTABLE 0x00000008
#define FS_XFLAG_APPEND 0x00000010
#define FS_XFLAG_SYNC 0x00000020
#define FS_XFLAG_NOATIME 0x00000040
#define FS_XFLAG_NODUMP 0x00000080
#define FS_XFLAG_PROJINHERIT 0x00000200
#define FS_XFLAG_EXTSIZE 0x00000800
#define FS_XFLAG_EXTSZINHERIT 0x00001000
#define FS_XFLAG_DAX 0x00008000
#define FS_XFLAG_COWEXTSIZE 0x00010000
#define FS_XFLAG_COMMON 0x82F8u

struct fsxattr {
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    unsigned char fsx_pad[8];
};

struct fileattr {
    u32 flags;
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    bool flags_valid : 1;
    bool fsx_valid : 1;
};

void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
void fileattr_fill_flags(struct fileattr *fa, u32 flags);
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr *ufa);
