// Placeholders for the block-device calls of swap areas, until block
// devices and bios land. With no block device, nothing reaches them but a
// swap file's own file system device, which is null here.
#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/err.h>
#include "../../mm/swap_internal.h"

// block layer (block devices): claim a device for exclusive use.
__weak struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder,
                                             const struct blk_holder_ops *hops)
{
    return (struct block_device *)ERR_PTR(-ENODEV);
}
// block layer (block devices): release a claim.
__weak void blkdev_put(struct block_device *bdev, void *holder) {}
// block layer (block devices): the device's block size.
__weak unsigned int block_size(struct block_device *bdev) { return PAGE_SIZE; }
// block layer (block devices): set the block size.
__weak int set_blocksize(struct block_device *bdev, int size) { return 0; }
// block layer (queue limits): the non-rotational queue flag.
__weak bool bdev_nonrot(struct block_device *bdev) { return false; }
// block layer (queue limits): the stable-writes queue flag.
__weak bool bdev_stable_writes(struct block_device *bdev) { return false; }
// block layer (queue limits): the synchronous queue flag.
__weak bool bdev_synchronous(struct block_device *bdev) { return false; }
// block layer (queue limits): the largest discard, 0 without discard.
__weak unsigned int bdev_max_discard_sectors(struct block_device *bdev) { return 0; }
// block layer (block devices): the device's size.
__weak loff_t bdev_nr_bytes(struct block_device *bdev) { return 0; }
// block layer (block devices): the device number.
__weak dev_t bdev_dev(struct block_device *bdev) { return 0; }
// block layer (discard): discard a range of sectors.
__weak int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    return -EOPNOTSUPP;
}
// block layer (disk operations): swap_slot_free_notify of the disk, when it has one.
__weak void bdev_swap_slot_free_notify(struct block_device *bdev, unsigned long offset) {}
// block layer (bios): one folio read or written with bio_alloc, bio_add_folio
// and submit_bio (submit_bio_wait when waiting); done() is the completion.
__weak int swap_bdev_submit(struct block_device *bdev, sector_t sector, bool write, unsigned int opf,
                            struct folio *folio, bool wait,
                            void (*done)(struct folio *folio, int error, struct block_device *bdev, sector_t sector))
{
    done(folio, -EIO, bdev, sector);
    return -EIO;
}
