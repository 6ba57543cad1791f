// Which backing device an inode writes back to.
#include <norix/backing-dev.h>
#include <norix/fs.h>
#include <norix/genhd.h>

// Memory-backed files: no writeback, no readahead.
struct backing_dev_info noop_backing_dev_info;

const char *bdi_dev_name(struct backing_dev_info *bdi)
{
    if (!bdi || !bdi->dev)
        return "(unknown)";
    return bdi->dev_name;
}

// An inode may name its device directly (a block device's inode names its
// disk's); otherwise its superblock's device holds.
struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    if (!inode)
        return &noop_backing_dev_info;
    if (inode->i_bdi)
        return inode->i_bdi;
    // A disk's cached blocks write back to the disk.
    if (S_ISBLK(inode->i_mode) && inode->i_sb && inode->i_sb->s_magic == BDEVFS_MAGIC) {
        struct backing_dev_info *bdi = I_BDEV(inode)->bd_disk->bdi;
        if (bdi)
            return bdi;
    }
    if (inode->i_sb && inode->i_sb->s_bdi)
        return inode->i_sb->s_bdi;
    return &noop_backing_dev_info;
}
