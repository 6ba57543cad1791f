// Placeholders for what the journal calls in work that has not landed yet.
// Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/blk_types.h>
#include <norix/gfp_types.h>

struct block_device;

// block write road: the device's write cache flush; nothing to flush yet.
__weak int blkdev_issue_flush(struct block_device *bdev) { return 0; }
// block write road: discarding a range of the device.
__weak int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    return -EOPNOTSUPP;
}
// block write road: zeroing a range of the device.
__weak int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
                                unsigned flags)
{
    return -EOPNOTSUPP;
}

#include <norix/fs.h>
#include "../../fs/ext4/ext4.h"

// ext4 inodes: reading a file block.
__weak struct buffer_head *ext4_bread(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags)
{
    return static_cast<struct buffer_head *>(ERR_PTR(-EIO));
}
// ext4 inodes: reading a batch of file blocks.
__weak int ext4_bread_batch(struct inode *inode, ext4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs)
{
    return -EIO;
}
// ext4 inodes: the inode of a number.
__weak struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, ext4_iget_flags flags,
                                 const char *function, unsigned int line)
{
    return static_cast<struct inode *>(ERR_PTR(-EIO));
}
// ext4 block mapping: nothing is mapped yet.
__weak int ext4_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags) { return 0; }
// ext4 inodes: the on-disk location of an inode.
__weak int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc) { return -EIO; }
// ext4 errors: an error against an inode.
__weak void __ext4_error_inode(struct inode *inode, const char *function, unsigned int line, ext4_fsblk_t block,
                               int error, const char *fmt, ...)
{
}
// ext4 errors: a warning.
__weak void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {}
// ext4 errors: a message.
__weak void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...) {}
// ext4 superblock: reading a metadata block of the volume.
__weak struct buffer_head *ext4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags)
{
    return static_cast<struct buffer_head *>(ERR_PTR(-EIO));
}
// ext4 inodes: a file block, from the cache or read.
__weak struct buffer_head *ext4_getblk(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags)
{
    return static_cast<struct buffer_head *>(ERR_PTR(-EIO));
}
// ext4 inodes: whether the target lives in i_data.
__weak int ext4_inode_is_fast_symlink(struct inode *inode) { return 0; }
// ext4 inodes: stat attributes.
__weak int ext4_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                        unsigned int query_flags)
{
    return -EIO;
}
