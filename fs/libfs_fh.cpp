// Decoding the two plain handle layouts (inode number and generation, and
// the parent's) for file systems with 32-bit inode numbers.
#include <norix/exportfs.h>
#include <norix/dcache.h>
#include <norix/fs.h>

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode)
{
    struct inode *inode = nullptr;

    if (fh_len < 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
        break;
    }
    // No inode is the stale-handle error.
    return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode)
{
    struct inode *inode = nullptr;

    if (fh_len <= 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
        break;
    }
    return d_obtain_alias(inode);
}
