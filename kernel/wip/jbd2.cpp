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

