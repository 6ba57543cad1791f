#pragma once
// What the debug file system's tree and its file protocol share.
#include <norix/debugfs.h>
#include <norix/completion.h>
#include <norix/refcount.h>

struct inode_operations;

#define DEBUGFS_ALLOW_API (1U << 0)
#define DEBUGFS_ALLOW_MOUNT (1U << 1)

// A regular file's d_fsdata holds the creator's operations with this bit
// set until the first protected access replaces it by a debugfs_fsdata.
#define DEBUGFS_FSDATA_IS_REAL_FOPS_BIT 1UL

struct debugfs_fsdata {
    const struct file_operations *real_fops;
    union {
        debugfs_automount_t automount;
        struct {
            refcount_t active_users;
            struct completion active_users_drained;
        };
    };
};

extern const struct file_operations debugfs_noop_file_operations;
extern const struct file_operations debugfs_open_proxy_file_operations;
extern const struct file_operations debugfs_full_proxy_file_operations;
extern const struct inode_operations debugfs_file_inode_operations;

// Waits until no file operation of the removed file runs any more.
void __debugfs_file_removed(struct dentry *dentry);
