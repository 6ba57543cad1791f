// Placeholders for what loop devices, RAM disks and block ioctls call in
// areas still being built; each real definition replaces its line here.
#include <norix/blkdev.h>
#include <norix/fs.h>
#include <norix/libfs.h>
#include <norix/compiler.h>
#include <norix/errno.h>

// writeback (sync): write a file's dirty data and metadata.
__weak int vfs_fsync(struct file *file, int datasync) { return 0; }

// file-system statistics: what statfs reports for the file system of a path.
__weak int vfs_statfs(const struct path *path, struct kstatfs *buf) { return -ENOSYS; }

// block layer (zero-out): write zeroes over a range of sectors.
__weak int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                                unsigned flags)
{
    return -EOPNOTSUPP;
}

// block layer (secure erase): erase a range of sectors beyond recovery.
__weak int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, unsigned int nr_sects, gfp_t gfp)
{
    return -EOPNOTSUPP;
}
