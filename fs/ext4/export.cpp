// File handles of ext4: the default layout (inode number and generation)
// made by the VFS, decoded through inode reads that treat a freed or
// out-of-range inode as a stale handle, and ".." for reconnection.
#include "dir.h"
#include <norix/exportfs.h>
#include <norix/dcache.h>
#include <norix/fs.h>

static struct inode *ext4_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation)
{
    struct inode *inode = ext4_iget(sb, (unsigned long)ino, EXT4_IGET_HANDLE);
    if (IS_ERR(inode))
        return inode;
    if (generation && inode->i_generation != generation) {
        iput(inode);
        return static_cast<struct inode *>(ERR_PTR(-ESTALE));
    }
    return inode;
}

static struct dentry *ext4_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

static struct dentry *ext4_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

static struct dentry *ext4_get_parent(struct dentry *child)
{
    struct inode *dir = d_inode(child);
    struct ext4_dir_entry_2 *de;
    struct ext4_filename fname = {};
    fname.usr_fname = &dotdot_name;
    fname.disk_name.name = dotdot_name.name;
    fname.disk_name.len = dotdot_name.len;

    struct buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return reinterpret_cast<struct dentry *>(bh);
    if (!bh)
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    u32 ino = le32_to_cpu(de->inode);
    brelse(bh);
    if (!(ino == EXT4_ROOT_INO ||
          (ino >= EXT4_FIRST_INO(dir->i_sb) && ino <= le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count)))) {
        EXT4_ERROR_INODE(dir, "bad parent inode number: %u", ino);
        return static_cast<struct dentry *>(ERR_PTR(-EFSCORRUPTED));
    }
    return d_obtain_alias(ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL));
}

extern const struct export_operations ext4_export_ops;

// Read-only volumes: no metadata to commit.
const struct export_operations ext4_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
};
