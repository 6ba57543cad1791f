// Kernfs inodes: the attribute record of a node (owner and times), and
// inodes built on demand from nodes for each mounted super block.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/dcache.h>
#include <norix/timekeeping.h>

static struct kernfs_iattrs *__kernfs_iattrs(struct kernfs_node *kn, bool alloc)
{
    if (kn->iattr || !alloc)
        return kn->iattr;
    auto *ret = static_cast<struct kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!ret)
        return nullptr;
    ret->ia_uid = GLOBAL_ROOT_UID;
    ret->ia_gid = GLOBAL_ROOT_GID;
    ktime_get_real_ts64(&ret->ia_atime);
    ret->ia_mtime = ret->ia_atime;
    ret->ia_ctime = ret->ia_atime;
    // Only one allocation wins when two callers race.
    if (cmpxchg(&kn->iattr, (struct kernfs_iattrs *)nullptr, ret))
        kmem_cache_free(kernfs_iattrs_cache, ret);
    return kn->iattr;
}

struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn) { return __kernfs_iattrs(kn, true); }

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
    if (!attrs)
        return -ENOMEM;
    unsigned int ia_valid = iattr->ia_valid;
    if (ia_valid & ATTR_UID)
        attrs->ia_uid = iattr->ia_uid;
    if (ia_valid & ATTR_GID)
        attrs->ia_gid = iattr->ia_gid;
    if (ia_valid & ATTR_ATIME)
        attrs->ia_atime = iattr->ia_atime;
    if (ia_valid & ATTR_MTIME)
        attrs->ia_mtime = iattr->ia_mtime;
    if (ia_valid & ATTR_CTIME)
        attrs->ia_ctime = iattr->ia_ctime;
    if (ia_valid & ATTR_MODE)
        kn->mode = iattr->ia_mode;
    return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    struct kernfs_root *root = kernfs_root(kn);

    down_write(&root->kernfs_iattr_rwsem);
    int ret = __kernfs_setattr(kn, iattr);
    up_write(&root->kernfs_iattr_rwsem);
    return ret;
}

static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
    struct kernfs_iattrs *attrs = kn->iattr;

    inode->i_mode = kn->mode;
    if (attrs) {
        inode->i_uid = attrs->ia_uid;
        inode->i_gid = attrs->ia_gid;
        inode->i_atime = attrs->ia_atime;
        inode->i_mtime = attrs->ia_mtime;
        inode_set_ctime_to_ts(inode, attrs->ia_ctime);
    }
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

static int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_inode(dentry);
    struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_root *root = kernfs_root(kn);

    int error = setattr_prepare(idmap, dentry, iattr);
    if (error)
        return error;
    down_write(&root->kernfs_iattr_rwsem);
    error = __kernfs_setattr(kn, iattr);
    if (!error)
        setattr_copy(idmap, inode, iattr);
    up_write(&root->kernfs_iattr_rwsem);
    return error;
}

static int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_root *root = kernfs_root(kn);

    down_read(&root->kernfs_iattr_rwsem);
    kernfs_refresh_inode(kn, inode);
    int ret = generic_permission(idmap, inode, mask);
    up_read(&root->kernfs_iattr_rwsem);
    return ret;
}

static const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
};

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_generation = kernfs_gen(kn);
    inode->i_op = &kernfs_iops;

    kernfs_refresh_inode(kn, inode);
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        if (kn->flags & KERNFS_EMPTY_DIR)
            make_empty_dir_inode(inode);
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    }
    unlock_new_inode(inode);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
    struct inode *inode = iget_locked(sb, kernfs_ino(kn));
    if (inode && (inode->i_state & I_NEW))
        kernfs_init_inode(kn, inode);
    return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);

    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    kernfs_put(kn);
}
