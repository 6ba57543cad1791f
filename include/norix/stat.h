#pragma once
// File status: the kernel's attribute record, the statx request bits and
// the three user-visible records of this 32-bit system.
#include <norix/types.h>
#include <norix/time64.h>
#include <norix/uidgid.h>

#ifdef __NORIX_HOST__
// Host tests also see the C library's records of these names, and its
// macros for the time fields.
#undef st_atime
#undef st_mtime
#undef st_ctime
#define stat norix_stat
#define stat64 norix_stat64
#define statx norix_statx
#define statx_timestamp norix_statx_timestamp
#endif

struct path;
struct inode;
struct mnt_idmap;
struct filename;

#define STATX_TYPE 0x00000001U
#define STATX_MODE 0x00000002U
#define STATX_NLINK 0x00000004U
#define STATX_UID 0x00000008U
#define STATX_GID 0x00000010U
#define STATX_ATIME 0x00000020U
#define STATX_MTIME 0x00000040U
#define STATX_CTIME 0x00000080U
#define STATX_INO 0x00000100U
#define STATX_SIZE 0x00000200U
#define STATX_BLOCKS 0x00000400U
#define STATX_BASIC_STATS 0x000007ffU
#define STATX_BTIME 0x00000800U
#define STATX_MNT_ID 0x00001000U
#define STATX_DIOALIGN 0x00002000U
// Kernel only: never reported to user space nor accepted from it.
#define STATX_CHANGE_COOKIE 0x40000000U
#define STATX__RESERVED 0x80000000U

#define STATX_ATTR_COMPRESSED 0x00000004ULL
#define STATX_ATTR_IMMUTABLE 0x00000010ULL
#define STATX_ATTR_APPEND 0x00000020ULL
#define STATX_ATTR_NODUMP 0x00000040ULL
#define STATX_ATTR_ENCRYPTED 0x00000800ULL
#define STATX_ATTR_AUTOMOUNT 0x00001000ULL
#define STATX_ATTR_MOUNT_ROOT 0x00002000ULL
#define STATX_ATTR_VERITY 0x00100000ULL
#define STATX_ATTR_DAX 0x00200000ULL
// Kernel only: cleared before the record is copied out.
#define STATX_ATTR_CHANGE_MONOTONIC 0x8000000000000000ULL

#define AT_STATX_SYNC_TYPE 0x6000
#define AT_STATX_SYNC_AS_STAT 0x0000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000
// Passed to getattr when the security check was skipped; never by callers
// of vfs_getattr.
#define AT_GETATTR_NOSEC 0x80000000

struct kstat {
    u32 result_mask;
    umode_t mode;
    unsigned int nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    dev_t dev;
    dev_t rdev;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    struct timespec64 atime;
    struct timespec64 mtime;
    struct timespec64 ctime;
    struct timespec64 btime;
    u64 blocks;
    u64 mnt_id;
    u32 dio_mem_align;
    u32 dio_offset_align;
    u64 change_cookie;
};

// struct stat of stat, lstat and fstat (64 bytes).
struct stat {
    u32 st_dev;
    u32 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u32 st_rdev;
    u32 st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u32 __unused4;
    u32 __unused5;
};
static_assert(sizeof(struct stat) == 64);

// struct stat64 of the 64 forms (104 bytes; 64-bit members 8-aligned).
struct stat64 {
    u64 st_dev;
    unsigned char __pad0[4];
    u32 __st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    unsigned char __pad3[4];
    s64 st_size __attribute__((aligned(8)));
    u32 st_blksize;
    u64 st_blocks __attribute__((aligned(8)));
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u64 st_ino;
};
static_assert(sizeof(struct stat64) == 104);
static_assert(__builtin_offsetof(struct stat64, st_size) == 48);
static_assert(__builtin_offsetof(struct stat64, st_blocks) == 64);
static_assert(__builtin_offsetof(struct stat64, st_ino) == 96);

struct statx_timestamp {
    s64 tv_sec;
    u32 tv_nsec;
    s32 __reserved;
};

struct statx {
    u32 stx_mask;
    u32 stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink;
    u32 stx_uid;
    u32 stx_gid;
    u16 stx_mode;
    u16 __spare0[1];
    u64 stx_ino;
    u64 stx_size;
    u64 stx_blocks;
    u64 stx_attributes_mask;
    struct statx_timestamp stx_atime;
    struct statx_timestamp stx_btime;
    struct statx_timestamp stx_ctime;
    struct statx_timestamp stx_mtime;
    u32 stx_rdev_major;
    u32 stx_rdev_minor;
    u32 stx_dev_major;
    u32 stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align;
    u32 stx_dio_offset_align;
    u64 __spare3[12];
};
static_assert(sizeof(struct statx) == 256);
static_assert(__builtin_offsetof(struct statx, stx_mnt_id) == 144);

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat);
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat);
int vfs_fstat(int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags);
int getname_statx_lookup_flags(int flags);
int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask, struct statx *buffer);
int cp_new_stat(struct kstat *stat, struct stat *statbuf);
int cp_new_stat64(struct kstat *stat, struct stat64 *statbuf);
int cp_statx(const struct kstat *stat, struct statx *buffer);

// Bytes allocated to an inode: i_blocks 512-byte units plus i_bytes.
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
