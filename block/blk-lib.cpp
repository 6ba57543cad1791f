// Discarding, zeroing and securely erasing ranges of sectors: each range
// becomes a chain of bios that fit a 32-bit byte count; waiting for the
// last bio of a chain waits for them all.
#include <norix/blkdev.h>
#include <norix/bio.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/err.h>

extern struct page *empty_zero_page;

namespace {

// Sectors of one logical block, minus one.
sector_t bdev_alignment_mask(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    return q ? (sector_t)(queue_logical_block_size(q) >> SECTOR_SHIFT) - 1 : 0;
}

bool misaligned(struct block_device *bdev, sector_t sector, sector_t nr_sects)
{
    sector_t mask = bdev_alignment_mask(bdev);
    return (sector | nr_sects) & mask;
}

unsigned int bdev_write_zeroes_sectors(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    return q ? q->limits.max_write_zeroes_sectors : 0;
}

// The length of the next discard bio from device-relative sector s.
sector_t bio_discard_limit(struct block_device *bdev, sector_t sector)
{
    unsigned int granularity = max(bdev_get_queue(bdev)->limits.discard_granularity >> SECTOR_SHIFT, 1U);
    sector += bdev_is_partition(bdev) ? bdev->bd_start_sect : 0;
    sector_t offset = sector & (granularity - 1);
    // Up to the next boundary first, so that all later bios start aligned.
    if (offset)
        return granularity - offset;
    return round_down((sector_t)(UINT_MAX >> SECTOR_SHIFT), (sector_t)granularity);
}

int __blkdev_issue_write_zeroes(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                                struct bio **biop, unsigned flags)
{
    struct bio *bio = *biop;
    unsigned int max_sectors = bdev_write_zeroes_sectors(bdev);

    if (bdev_read_only(bdev))
        return -EPERM;
    if (!max_sectors)
        return -EOPNOTSUPP;
    while (nr_sects) {
        bio = blk_next_bio(bio, bdev, 0, REQ_OP_WRITE_ZEROES, gfp_mask);
        bio->bi_iter.bi_sector = sector;
        if (flags & BLKDEV_ZERO_NOUNMAP)
            bio->bi_opf |= REQ_NOUNMAP;
        sector_t len = min(nr_sects, (sector_t)max_sectors);
        bio->bi_iter.bi_size = (unsigned int)(len << SECTOR_SHIFT);
        nr_sects -= len;
        sector += len;
    }
    *biop = bio;
    return 0;
}

// Writes the shared zero page over the range: no data page is allocated.
int __blkdev_issue_zero_pages(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                              struct bio **biop)
{
    struct bio *bio = *biop;

    if (bdev_read_only(bdev))
        return -EPERM;
    while (nr_sects) {
        unsigned int nr_vecs = (unsigned int)min(DIV_ROUND_UP(nr_sects, (sector_t)(PAGE_SIZE >> SECTOR_SHIFT)),
                                                 (sector_t)BIO_MAX_VECS);
        bio = blk_next_bio(bio, bdev, nr_vecs, REQ_OP_WRITE, gfp_mask);
        bio->bi_iter.bi_sector = sector;
        while (nr_sects) {
            unsigned int sz = (unsigned int)min((sector_t)PAGE_SIZE, nr_sects << SECTOR_SHIFT);
            unsigned int added = (unsigned int)bio_add_page(bio, empty_zero_page, sz, 0);
            nr_sects -= added >> SECTOR_SHIFT;
            sector += added >> SECTOR_SHIFT;
            if (added < sz)
                break;
        }
    }
    *biop = bio;
    return 0;
}

int wait_and_put(struct bio *bio)
{
    int ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

} // namespace

int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                           struct bio **biop)
{
    struct bio *bio = *biop;

    if (bdev_read_only(bdev))
        return -EPERM;
    if (!bdev_max_discard_sectors(bdev))
        return -EOPNOTSUPP;
    if (WARN_ON_ONCE(!bdev_get_queue(bdev)->limits.discard_granularity)) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            pr_err("%s: Error: discard_granularity is 0.\n", bdev->bd_disk ? bdev->bd_disk->disk_name : "?");
        return -EOPNOTSUPP;
    }
    if (misaligned(bdev, sector, nr_sects) || !nr_sects)
        return -EINVAL;

    while (nr_sects) {
        sector_t len = min(nr_sects, bio_discard_limit(bdev, sector));
        bio = blk_next_bio(bio, bdev, 0, REQ_OP_DISCARD, gfp_mask);
        bio->bi_iter.bi_sector = sector;
        bio->bi_iter.bi_size = (unsigned int)(len << SECTOR_SHIFT);
        sector += len;
        nr_sects -= len;
    }
    *biop = bio;
    return 0;
}

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    struct bio *bio = nullptr;
    struct blk_plug plug;

    blk_start_plug(&plug);
    int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, &bio);
    if (!ret && bio) {
        ret = wait_and_put(bio);
        // A device that turned out not to discard has lost nothing.
        if (ret == -EOPNOTSUPP)
            ret = 0;
    }
    blk_finish_plug(&plug);
    return ret;
}

int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                           struct bio **biop, unsigned flags)
{
    if (misaligned(bdev, sector, nr_sects))
        return -EINVAL;
    int ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp_mask, biop, flags);
    if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
        return ret;
    return __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp_mask, biop);
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags)
{
    if (misaligned(bdev, sector, nr_sects))
        return -EINVAL;
    bool try_write_zeroes = bdev_write_zeroes_sectors(bdev) != 0;

    for (;;) {
        struct bio *bio = nullptr;
        struct blk_plug plug;
        int ret;

        blk_start_plug(&plug);
        if (try_write_zeroes)
            ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, &bio, flags);
        else if (!(flags & BLKDEV_ZERO_NOFALLBACK))
            ret = __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, &bio);
        else
            ret = -EOPNOTSUPP;
        if (!ret && bio)
            ret = wait_and_put(bio);
        blk_finish_plug(&plug);

        if (!ret || !try_write_zeroes)
            return ret;
        if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
            // The device refused or failed write-zeroes: write zero pages.
            try_write_zeroes = false;
            continue;
        }
        // The driver clears the limit when it finds the command unsupported.
        return bdev_write_zeroes_sectors(bdev) ? ret : -EOPNOTSUPP;
    }
}

int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp)
{
    sector_t bs_mask = bdev_alignment_mask(bdev);
    unsigned int max_sectors = min(bdev_get_queue(bdev)->limits.max_secure_erase_sectors, UINT_MAX >> 9);
    max_sectors = (unsigned int)round_down((sector_t)max_sectors, bs_mask + 1);

    if (!max_sectors)
        return -EOPNOTSUPP;
    if ((sector | nr_sects) & bs_mask)
        return -EINVAL;
    if (bdev_read_only(bdev))
        return -EPERM;

    struct bio *bio = nullptr;
    struct blk_plug plug;
    int ret = 0;

    blk_start_plug(&plug);
    for (;;) {
        sector_t len = min(nr_sects, (sector_t)max_sectors);
        bio = blk_next_bio(bio, bdev, 0, REQ_OP_SECURE_ERASE, gfp);
        bio->bi_iter.bi_sector = sector;
        bio->bi_iter.bi_size = (unsigned int)(len << SECTOR_SHIFT);
        sector += len;
        nr_sects -= len;
        if (!nr_sects) {
            ret = wait_and_put(bio);
            break;
        }
    }
    blk_finish_plug(&plug);
    return ret;
}
