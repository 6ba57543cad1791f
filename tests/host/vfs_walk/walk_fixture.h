#pragma once
// A model tree for the walk: an in-memory file system (directories, files
// and symlinks) on test superblocks, mounts joined by a model mount table,
// and a calling task with its own root, working directory, credentials and
// capabilities.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <host/current.h>
#include <norix/namei.h>
#include <norix/fs_struct.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/err.h>
#include "../vfs/vfs_fixture.h"
#include "../../../fs/namei_internal.h"
#include <string>
#include <vector>
#include <memory>

// Capabilities the calling task holds (bit per capability).
extern unsigned long long walk_caps;
// Directory operations of the model file system (create makes a file).
extern const struct inode_operations model_dir_iops;
extern const struct inode_operations model_link_iops;
extern const struct file_operations model_file_fops;

// Put a model mount on (parent, mountpoint) in the mount table.
void model_attach(struct mount *child, struct mount *parent, struct dentry *mountpoint);
void model_detach(struct mount *child);
long model_mnt_refs(struct vfsmount *mnt);

struct model_fs {
    test_sb t;
    struct super_block *sb = &t.sb;
    struct dentry *root = nullptr;
    struct mount mnt = {};

    model_fs();
    ~model_fs();
    struct inode *make_inode(umode_t mode);
    // A positive child; symlinks get `target` as their body.
    struct dentry *add(struct dentry *parent, const char *name, umode_t mode, const char *target = nullptr);
    struct vfsmount *vfs() { return &mnt.mnt; }
};

struct WalkTest : ::testing::Test {
    std::unique_ptr<model_fs> fs;
    struct task_struct *task = nullptr; // ends in a flexible array
    struct fs_struct fsx = {};
    struct cred cred = {};
    struct group_info *groups = nullptr; // ends in a flexible array

    void SetUp() override;
    void TearDown() override;
    void set_ids(u32 uid, u32 gid)
    {
        cred.fsuid = cred.euid = KUIDT_INIT(uid);
        cred.fsgid = cred.egid = KGIDT_INIT(gid);
    }
    // kern_path with the error as the result.
    int walk(const char *name, unsigned flags, struct path *out = nullptr);
    struct dentry *root() { return fs->root; }
};
