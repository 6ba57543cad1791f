#pragma once
// File handles: a file system's persistent names for its files, from
// which it can find the inode again after the caches forgot it, and the
// operations a file system supplies to make and decode them.
#include <norix/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

// No handle longer than this is accepted or produced.
#define MAX_HANDLE_SZ 128

// The handle flag of name_to_handle_at: an identifier only, never decoded.
#define AT_HANDLE_FID 0x200

// The user record: the space available (in) or used/needed (out) in bytes,
// the type the file system chose, then the handle words.
struct file_handle {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[];
};

enum fid_type {
    FILEID_ROOT = 0,
    FILEID_INO32_GEN = 1,        // inode number, generation
    FILEID_INO32_GEN_PARENT = 2, // the same, then the parent's
    FILEID_INVALID = 255,        // too little space: the length says how much
};

// The handle body as file systems see it (32-bit words).
struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        u32 raw[5];
    };
};

// Record the parent of a non-directory too; the handle need not decode.
#define EXPORT_FH_CONNECTABLE 0x1
#define EXPORT_FH_FID 0x2

struct export_operations {
    // Writes the handle and its length in words; the type, or
    // FILEID_INVALID with the length needed.
    int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
    struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    // The child's name in parent, into a buffer of NAME_MAX + 1 bytes.
    int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
    struct dentry *(*get_parent)(struct dentry *child);
};

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags);
// Non-zero when the caller takes this dentry of the decoded file.
typedef int (*exportfs_acceptable_t)(void *context, struct dentry *dentry);
struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                      exportfs_acceptable_t acceptable, void *context);
// As above, with every failure but -ENOMEM reported as -ESTALE.
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  exportfs_acceptable_t acceptable, void *context);
int vfs_dentry_acceptable(void *context, struct dentry *dentry);

// Decoders of the two plain layouts for file systems with 32-bit inode
// numbers; get_inode finds (number, generation) or gives an error.
typedef struct inode *(*fh_get_inode_t)(struct super_block *sb, u64 ino, u32 gen);
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);
