// Symbolic links: fast ones keep their target in i_data; others in file
// block 0 (or, on old volumes, in inline data).
#include "dir.h"
#include "xattr.h"
#include <norix/fs.h>
#include <norix/libfs.h>
#include <norix/namei.h>

static void ext4_free_link(void *bh) { brelse(static_cast<struct buffer_head *>(bh)); }

static const char *ext4_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
    struct buffer_head *bh;
    char *inline_link;

    if (ext4_has_inline_data(inode)) {
        if (!dentry)
            return static_cast<const char *>(ERR_PTR(-ECHILD));
        inline_link = ext4_read_inline_link(inode);
        if (!IS_ERR(inline_link))
            set_delayed_call(callback, kfree_link, inline_link);
        return inline_link;
    }

    if (!dentry) {
        // RCU walk: only a cached, up-to-date block will do.
        bh = ext4_getblk(nullptr, inode, 0, EXT4_GET_BLOCKS_CACHED_NOWAIT);
        if (IS_ERR(bh))
            return reinterpret_cast<const char *>(bh);
        if (bh && !buffer_uptodate(bh) && buffer_write_io_error(bh))
            set_buffer_uptodate(bh);
        if (!bh || !buffer_uptodate(bh)) {
            brelse(bh);
            return static_cast<const char *>(ERR_PTR(-ECHILD));
        }
    } else {
        bh = ext4_bread(nullptr, inode, 0, 0);
        if (IS_ERR(bh))
            return reinterpret_cast<const char *>(bh);
        if (!bh) {
            EXT4_ERROR_INODE(inode, "bad symlink.");
            return static_cast<const char *>(ERR_PTR(-EUCLEAN));
        }
    }
    set_delayed_call(callback, ext4_free_link, bh);
    bh->b_data[min_t(loff_t, inode->i_size, inode->i_sb->s_blocksize - 1)] = 0;
    return bh->b_data;
}

static const char *ext4_encrypted_get_link(struct dentry *dentry, struct inode *inode,
                                           struct delayed_call *done)
{
    if (!dentry)
        return static_cast<const char *>(ERR_PTR(-ECHILD));
    if (!ext4_inode_is_fast_symlink(inode)) {
        struct buffer_head *bh = ext4_bread(nullptr, inode, 0, 0);
        if (IS_ERR(bh))
            return reinterpret_cast<const char *>(bh);
        if (!bh) {
            EXT4_ERROR_INODE(inode, "bad symlink.");
            return static_cast<const char *>(ERR_PTR(-EUCLEAN));
        }
        brelse(bh);
    }
    return static_cast<const char *>(ERR_PTR(-EOPNOTSUPP));
}

static int ext4_encrypted_symlink_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
                                          u32 request_mask, unsigned int query_flags)
{
    ext4_getattr(idmap, path, stat, request_mask, query_flags);
    return -EOPNOTSUPP;
}

const struct inode_operations ext4_encrypted_symlink_inode_operations = {
    .get_link = ext4_encrypted_get_link,
    .getattr = ext4_encrypted_symlink_getattr,
    .listxattr = ext4_listxattr,
};

const struct inode_operations ext4_symlink_inode_operations = {
    .get_link = ext4_get_link,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};

const struct inode_operations ext4_fast_symlink_inode_operations = {
    .get_link = simple_get_link,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};
