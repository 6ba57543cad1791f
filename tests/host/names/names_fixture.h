#pragma once
// The walk's model tree with directories that can rename, and helpers to
// call the name-changing operations by kernel name.
#include "../vfs_walk/walk_fixture.h"
#include <norix/stat.h>
#include <norix/d_path.h>
#include <asm/uaccess.h>

// Directory operations of the model file system plus a rename that does
// nothing of its own (vfs_rename moves the dentries) and counts its calls.
extern struct inode_operations names_dir_iops;
extern int names_renames;

struct NamesTest : WalkTest {
    // One page of user memory for the calls that copy out.
    static constexpr unsigned long UADDR = 0x100000;
    alignas(8) unsigned char ubuf[4096];
    template <typename T> T *user() { return (T *)UADDR; }
    template <typename T> T &seen() { return *(T *)ubuf; }

    void SetUp() override
    {
        WalkTest::SetUp();
        names_renames = 0;
        root()->d_inode->i_op = &names_dir_iops;
        memset(ubuf, 0xaa, sizeof(ubuf));
        host_user_map(UADDR, ubuf, sizeof(ubuf));
    }
    void TearDown() override
    {
        host_user_unmap_all();
        WalkTest::TearDown();
    }
    struct dentry *dir(struct dentry *parent, const char *name, umode_t mode = 0755)
    {
        struct dentry *d = fs->add(parent, name, S_IFDIR | mode);
        d->d_inode->i_op = &names_dir_iops;
        return d;
    }
    struct dentry *file(struct dentry *parent, const char *name) { return fs->add(parent, name, S_IFREG | 0644); }
    int rename(const char *from, const char *to, unsigned int flags = 0)
    {
        return do_renameat2(AT_FDCWD, getname_kernel(from), AT_FDCWD, getname_kernel(to), flags);
    }
};
