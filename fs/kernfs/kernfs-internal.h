#pragma once
// Shared between the kernfs sources: the locks and caches of the tree, the
// open-node record of a file, and the super-block information of a mount.
#include <norix/kernfs.h>
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/spinlock.h>
#include <norix/rwlock.h>

extern spinlock_t kernfs_idr_lock;
extern rwlock_t kernfs_rename_lock;
extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;
extern const struct super_operations kernfs_sops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct dentry_operations kernfs_dops;

static inline struct kernfs_node *rb_to_kn(struct rb_node *rb) { return rb_entry(rb, struct kernfs_node, rb); }

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);

// The open files of one file node; freed after a grace period when the
// last of them is released.
struct kernfs_open_node {
    struct rcu_head rcu_head;
    atomic_t event;
    wait_queue_head_t poll;
    struct list_head files;
    unsigned int nr_mmapped;
    unsigned int nr_to_release;
};

struct kernfs_super_info {
    struct super_block *sb;
    struct kernfs_root *root;
    const void *ns;
    struct list_head node;
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
    return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
    if (d_really_is_negative(dentry))
        return nullptr;
    return static_cast<struct kernfs_node *>(d_inode(dentry)->i_private);
}

// Called with the tree lock held for writing.
int kernfs_link_sibling(struct kernfs_node *kn);
bool kernfs_unlink_sibling(struct kernfs_node *kn);
