// Queue limits: the two default sets, the setters with their minimums,
// alignment of partitions and the stacking of component limits.
#include "blk.h"
#include <norix/math.h>
#include <norix/printk.h>
#include <norix/writeback.h>
#include <norix/readahead.h>

void blk_set_default_limits(struct queue_limits *lim)
{
    *lim = {};
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_discard_segments = 1;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->dma_alignment = 511;
}

void blk_set_stacking_limits(struct queue_limits *lim)
{
    unsigned char raid = lim->raid_partial_stripes_expensive;
    blk_set_default_limits(lim);
    lim->raid_partial_stripes_expensive = raid;
    lim->max_segments = 0xFFFF;
    lim->max_discard_segments = 0xFFFF;
    lim->max_hw_sectors = lim->max_sectors = UINT_MAX;
    lim->max_segment_size = UINT_MAX;
    lim->max_dev_sectors = UINT_MAX;
    lim->max_write_zeroes_sectors = UINT_MAX;
    lim->max_zone_append_sectors = UINT_MAX;
}

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { WRITE_ONCE(q->rq_timeout, timeout); }
void blk_queue_bounce_limit(struct request_queue *q, enum blk_bounce bounce) { q->limits.bounce = bounce; }
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
    q->limits.chunk_sectors = chunk_sectors;
}
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int n)
{
    q->limits.max_hw_discard_sectors = n;
    q->limits.max_discard_sectors = n;
}
void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int n)
{
    q->limits.max_secure_erase_sectors = n;
}
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int n)
{
    q->limits.max_write_zeroes_sectors = n;
}
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short n)
{
    q->limits.max_discard_segments = n;
}
void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->limits.dma_alignment = mask; }
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features)
{
    q->required_elevator_features = features;
}
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    struct queue_limits *limits = &q->limits;
    unsigned int min_sectors = PAGE_SIZE >> SECTOR_SHIFT;
    if ((max_hw_sectors << SECTOR_SHIFT) < PAGE_SIZE) {
        max_hw_sectors = min_sectors;
        pr_info("%s: set to minimum %d\n", __func__, max_hw_sectors);
    }
    unsigned int lbs_sectors = limits->logical_block_size >> SECTOR_SHIFT;
    max_hw_sectors = round_down(max_hw_sectors, lbs_sectors);
    limits->max_hw_sectors = max_hw_sectors;
    unsigned int max_sectors = max_hw_sectors;
    if (limits->max_dev_sectors)
        max_sectors = max_sectors ? min(max_sectors, limits->max_dev_sectors) : limits->max_dev_sectors;
    if (limits->max_user_sectors)
        max_sectors = min(max_sectors, limits->max_user_sectors);
    else
        max_sectors = min(max_sectors, BLK_DEF_MAX_SECTORS_CAP);
    max_sectors = round_down(max_sectors, lbs_sectors);
    limits->max_sectors = max_sectors;
    if (q->disk && q->disk->bdi)
        q->disk->bdi->io_pages = max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        pr_info("%s: set to minimum %d\n", __func__, max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        pr_info("%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        pr_info("%s: set to minimum %d\n", __func__, max_size);
    }
    // A virtual boundary and a segment size limit exclude each other.
    WARN_ON_ONCE(q->limits.virt_boundary_mask);
    q->limits.max_segment_size = max_size;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
    struct queue_limits *limits = &q->limits;
    limits->logical_block_size = size;
    if (limits->physical_block_size < size)
        limits->physical_block_size = size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
    limits->max_hw_sectors = round_down(limits->max_hw_sectors, size >> SECTOR_SHIFT);
    limits->max_sectors = round_down(limits->max_sectors, size >> SECTOR_SHIFT);
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
    q->limits.physical_block_size = max(size, q->limits.logical_block_size);
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
    limits->io_min = max(min, max(limits->logical_block_size, limits->physical_block_size));
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }

void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
    blk_limits_io_opt(&q->limits, opt);
    if (q->disk && q->disk->bdi)
        q->disk->bdi->ra_pages = max<unsigned long>(opt * 2 / PAGE_SIZE, VM_READAHEAD_PAGES);
}

void disk_update_readahead(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (!disk->bdi)
        return;
    disk->bdi->ra_pages = max<unsigned long>(q->limits.io_opt * 2 / PAGE_SIZE, VM_READAHEAD_PAGES);
    disk->bdi->io_pages = q->limits.max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT);
}

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
    BUG_ON(mask > (int)PAGE_SIZE);
    if (mask > (int)q->limits.dma_alignment)
        q->limits.dma_alignment = mask;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
    q->limits.virt_boundary_mask = mask;
    // One descriptor per page and no segment size limit for such devices.
    if (mask)
        q->limits.max_segment_size = UINT_MAX;
}

bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev)
{
    // The DMA layer reports no merge boundary here (no IOMMU).
    return false;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
    if (wc) {
        blk_queue_flag_set(QUEUE_FLAG_WC_PRESENT, q);
        blk_queue_flag_set(QUEUE_FLAG_WC, q);
    } else {
        blk_queue_flag_clear(QUEUE_FLAG_WC_PRESENT, q);
        blk_queue_flag_clear(QUEUE_FLAG_WC, q);
    }
    if (fua)
        blk_queue_flag_set(QUEUE_FLAG_FUA, q);
    else
        blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}

void blk_set_queue_depth(struct request_queue *q, unsigned int depth) { q->queue_depth = depth; }

void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int n) { WARN_ON(1); }
void blk_queue_zone_write_granularity(struct request_queue *q, unsigned int size) { WARN_ON_ONCE(1); }

void disk_set_zoned(struct gendisk *disk, enum blk_zoned_model model)
{
    struct request_queue *q = disk->queue;
    switch (model) {
    case BLK_ZONED_HM:
        WARN_ON_ONCE(1);
        q->limits.zoned = BLK_ZONED_HM;
        blk_queue_zone_write_granularity(q, queue_logical_block_size(q));
        break;
    case BLK_ZONED_HA:
    case BLK_ZONED_NONE:
        q->limits.zoned = BLK_ZONED_NONE;
        break;
    default:
        WARN_ON_ONCE(1);
        q->limits.zoned = BLK_ZONED_NONE;
        break;
    }
}

int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t sector)
{
    unsigned int granularity = max(lim->physical_block_size, lim->io_min);
    unsigned int alignment = (sector % (granularity >> SECTOR_SHIFT)) << SECTOR_SHIFT;
    return (granularity + lim->alignment_offset - alignment) % granularity;
}

int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t sector)
{
    if (!lim->max_discard_sectors || lim->discard_granularity < 512)
        return 0;
    unsigned int granularity = lim->discard_granularity >> SECTOR_SHIFT;
    unsigned int alignment = lim->discard_alignment >> SECTOR_SHIFT;
    unsigned int offset = sector % granularity;
    return ((granularity + alignment - offset) % granularity) << SECTOR_SHIFT;
}

int bdev_alignment_offset(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (q->limits.misaligned)
        return -1;
    if (bdev_is_partition(bdev))
        return queue_limit_alignment_offset(&q->limits, bdev->bd_start_sect);
    return q->limits.alignment_offset;
}

int bdev_discard_alignment(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (bdev_is_partition(bdev))
        return queue_limit_discard_alignment(&q->limits, bdev->bd_start_sect);
    return q->limits.discard_alignment;
}

namespace {
template <typename T> T min_not_zero(T a, T b) { return !a ? b : !b ? a : min(a, b); }
} // namespace

int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
    int ret = 0;
    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
    t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
    t->max_zone_append_sectors = min(t->max_zone_append_sectors, b->max_zone_append_sectors);
    t->bounce = max(t->bounce, b->bounce);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    unsigned int alignment = queue_limit_alignment_offset(b, start);
    if (t->alignment_offset != alignment) {
        unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        unsigned int bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }
    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);
    t->dma_alignment = max(t->dma_alignment, b->dma_alignment);
    if (b->chunk_sectors)
        t->chunk_sectors = gcd(t->chunk_sectors, b->chunk_sectors);

    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    if ((t->chunk_sectors << SECTOR_SHIFT) & (t->physical_block_size - 1)) {
        t->chunk_sectors = 0;
        t->misaligned = 1;
        ret = -1;
    }
    t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);
    t->alignment_offset = lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min);
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }
    unsigned int lbs = t->logical_block_size >> SECTOR_SHIFT;
    unsigned int one_page = PAGE_SIZE >> SECTOR_SHIFT;
    t->max_sectors = max(round_down(t->max_sectors, lbs), one_page);
    t->max_hw_sectors = max(round_down(t->max_hw_sectors, lbs), one_page);
    t->max_dev_sectors = max(round_down(t->max_dev_sectors, lbs), one_page);

    if (b->discard_granularity) {
        alignment = queue_limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            unsigned int top = t->discard_granularity + t->discard_alignment;
            unsigned int bottom = b->discard_granularity + alignment;
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity;
    }
    t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
    t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
    t->zoned = max(t->zoned, b->zoned);
    if (t->zoned == BLK_ZONED_NONE) {
        t->zone_write_granularity = 0;
        t->max_zone_append_sectors = 0;
    }
    return ret;
}

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
    struct request_queue *t = disk->queue;
    if (blk_stack_limits(&t->limits, &bdev_get_queue(bdev)->limits, bdev->bd_start_sect + (offset >> 9)) < 0)
        pr_notice("%s: Warning: Device %pg is misaligned\n", disk->disk_name, bdev);
    disk_update_readahead(disk);
}
