// The root entry and what the entry tree needs of the /proc inodes and the
// VFS, reduced to what these tests reach: no inode is ever made.
#include <gtest/gtest.h>
#include "../../../fs/proc/internal.h"
#include <norix/slab.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/err.h>
#include <norix/mnt_idmapping.h>
#include <norix/string.h>

struct proc_dir_entry proc_root = {
    .in_use = ATOMIC_INIT(0),
    .refcnt = REFCOUNT_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
    .proc_iops = &proc_dir_inode_operations,
    .proc_dir_ops = &proc_dir_operations,
    .low_ino = PROC_ROOT_INO,
    .nlink = 2,
    .parent = &proc_root,
    .subdir = RB_ROOT,
    .name = proc_root.inline_name,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .namelen = 5,
    .inline_name = "/proc",
};

// Removal marks the entry as going; nobody is inside or has it open here.
void proc_entry_rundown(struct proc_dir_entry *de) { atomic_add(PDE_BIAS, &de->in_use); }

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    ADD_FAILURE();
    return nullptr;
}
const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done) { return nullptr; }
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) { return nullptr; }
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) {}
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return 0; }
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr) {}
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                 unsigned int query_flags)
{
    return 0;
}
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EISDIR; }
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) { return offset; }
int always_delete_dentry(const struct dentry *dentry) { return 1; }
const struct inode_operations proc_link_inode_operations = {};
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    char *p = (char *)kmalloc(len + 1, gfp);
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

// Seq files are not opened here (they have their own tests).
int seq_open(struct file *file, const struct seq_operations *op) { return -ENOSYS; }
int seq_open_private(struct file *file, const struct seq_operations *ops, int psize) { return -ENOSYS; }
int seq_release(struct inode *inode, struct file *file) { return 0; }
int seq_release_private(struct inode *inode, struct file *file) { return 0; }
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data) { return -ENOSYS; }
int single_release(struct inode *inode, struct file *file) { return 0; }
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter) { return -ENOSYS; }
loff_t seq_lseek(struct file *file, loff_t offset, int whence) { return -ENOSYS; }

namespace {
struct ProcEnv : ::testing::Environment {
    void SetUp() override
    {
        proc_dir_entry_cache = kmem_cache_create("proc_dir_entry", sizeof(struct proc_dir_entry), 0, 0, nullptr);
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new ProcEnv);
} // namespace
