// Placeholder for the block-layer call of swap areas that is not built yet.
#include <norix/blkdev.h>
#include <norix/errno.h>
#include "../../mm/swap_internal.h"

// block layer (discard): discard a range of sectors; swapon reports the
// failure and goes on without discards.
__weak int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    return -EOPNOTSUPP;
}
