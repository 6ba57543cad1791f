// Discarding free space: FITRIM over a range of the volume, one group at a
// time, skipping groups trimmed before with no frees since.
#include "mballoc.h"
#include <norix/blkdev.h>
#include <norix/freezer.h>
#include <norix/genhd.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

int ext4_issue_discard(struct super_block *sb, ext4_group_t block_group, ext4_grpblk_t cluster, int count)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const ext4_fsblk_t discard_block =
        EXT4_C2B(sbi, (ext4_fsblk_t)cluster) + ext4_group_first_block_no(sb, block_group);
    const u64 blocks = EXT4_C2B(sbi, (u64)count);
    const unsigned shift = sb->s_blocksize_bits - 9;
    return blkdev_issue_discard(sb->s_bdev, (sector_t)(discard_block << shift), (sector_t)(blocks << shift), GFP_NOFS);
}

bool ext4_trim_interrupted(void) { return fatal_signal_pending(current) || freezing(current); }

// Called with the group lock held; the clusters are taken out of the buddy
// while the lock is dropped for the I/O, so no allocation can have them.
static int ext4_trim_extent(struct super_block *sb, int start, int count, struct ext4_buddy *e4b)
{
    const ext4_group_t group = e4b->bd_group;
    struct ext4_free_extent ex = {0, start, group, count};
    mb_mark_used(e4b, &ex);
    ext4_unlock_group(sb, group);
    const int ret = ext4_issue_discard(sb, group, start, count);
    ext4_lock_group(sb, group);
    mb_free_blocks(nullptr, e4b, start, ex.fe_len);
    return ret;
}

static ext4_grpblk_t ext4_last_grp_cluster(struct super_block *sb, ext4_group_t grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (grp < sbi->s_groups_count - 1)
        return (ext4_grpblk_t)sbi->s_clusters_per_group - 1;
    const ext4_fsblk_t last_block = ext4_blocks_count(sbi->s_es) - 1 - ext4_group_first_block_no(sb, grp);
    return (ext4_grpblk_t)EXT4_B2C(sbi, last_block);
}

ext4_grpblk_t ext4_try_to_trim_range(struct super_block *sb, struct ext4_buddy *e4b, ext4_grpblk_t start,
                                     ext4_grpblk_t max, ext4_grpblk_t minblocks)
{
    struct ext4_group_info *grp = e4b->bd_info;
    if (ext4_mb_grp_bbitmap_corrupt(grp))
        return 0;
    const ext4_grpblk_t last = ext4_last_grp_cluster(sb, e4b->bd_group);
    bool set_trimmed = start == 0 && max >= last;
    ext4_grpblk_t count = 0, free_count = 0;
    void *bitmap = e4b->bd_bitmap;

    start = start > grp->bb_first_free ? start : grp->bb_first_free;
    while (start <= max) {
        start = mb_find_next_zero_bit(bitmap, max + 1, start);
        if (start > max)
            break;
        // A run that starts inside the range is trimmed whole.
        const ext4_grpblk_t next = mb_find_next_bit(bitmap, last + 1, start);
        if (start == 0 && next >= last)
            set_trimmed = true;
        if (next - start >= minblocks) {
            const int ret = ext4_trim_extent(sb, start, next - start, e4b);
            if (ret && ret != -EOPNOTSUPP)
                return count;
            count += next - start;
        }
        free_count += next - start;
        start = next + 1;
        if (ext4_trim_interrupted())
            return count;
        if (test_tsk_need_resched(current)) {
            ext4_unlock_group(sb, e4b->bd_group);
            ext4_lock_group(sb, e4b->bd_group);
        }
        if (grp->bb_free - free_count < minblocks)
            break;
    }
    if (set_trimmed)
        set_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &grp->bb_state);
    return count;
}

static ext4_grpblk_t ext4_trim_all_free(struct super_block *sb, ext4_group_t group, ext4_grpblk_t start,
                                        ext4_grpblk_t max, ext4_grpblk_t minblocks)
{
    struct ext4_buddy e4b;
    const int ret = ext4_mb_load_buddy(sb, group, &e4b);
    if (ret) {
        ext4_warning(sb, "Error %d loading buddy information for %u", ret, group);
        return ret;
    }
    ext4_grpblk_t trimmed = 0;
    ext4_lock_group(sb, group);
    if (!test_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state) ||
        minblocks < EXT4_SB(sb)->s_last_trim_minblks)
        trimmed = ext4_try_to_trim_range(sb, &e4b, start, max, minblocks);
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    return trimmed;
}

int ext4_trim_fs(struct super_block *sb, struct fstrim_range *range)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const unsigned int discard_granularity = bdev_get_queue(sb->s_bdev)->limits.discard_granularity;
    u64 start = range->start >> sb->s_blocksize_bits;
    u64 end = start + (range->len >> sb->s_blocksize_bits) - 1;
    u64 minlen = EXT4_NUM_B2C(sbi, range->minlen >> sb->s_blocksize_bits);
    const ext4_fsblk_t max_blks = ext4_blocks_count(sbi->s_es);
    const ext4_fsblk_t first_data_blk = le32_to_cpu(sbi->s_es->s_first_data_block);
    u64 trimmed = 0;
    int ret = 0;

    if (minlen > EXT4_CLUSTERS_PER_GROUP(sb) || start >= max_blks || range->len < sb->s_blocksize)
        return -EINVAL;
    // Nothing shorter than the device discards is worth asking for.
    if (range->minlen < discard_granularity) {
        minlen = EXT4_NUM_B2C(sbi, discard_granularity >> sb->s_blocksize_bits);
        if (minlen > EXT4_CLUSTERS_PER_GROUP(sb))
            goto out;
    }
    if (end >= max_blks - 1)
        end = max_blks - 1;
    if (end <= first_data_blk)
        goto out;
    if (start < first_data_blk)
        start = first_data_blk;

    {
        ext4_group_t group, end_group;
        ext4_grpblk_t first_cluster, last_cluster;
        ext4_get_group_no_and_offset(sb, start, &group, &first_cluster);
        ext4_get_group_no_and_offset(sb, end, &end_group, &last_cluster);
        first_cluster = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)first_cluster);
        last_cluster = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)last_cluster);
        ext4_grpblk_t end_cluster = (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb) - 1;
        for (; group <= end_group; group++) {
            if (ext4_trim_interrupted())
                break;
            struct ext4_group_info *grp = ext4_get_group_info(sb, group);
            if (!grp)
                continue;
            if (ext4_mb_grp_need_init(grp)) {
                ret = ext4_mb_init_group(sb, group, GFP_NOFS);
                if (ret)
                    break;
            }
            if (group == end_group)
                end_cluster = last_cluster;
            if (grp->bb_free >= (ext4_grpblk_t)minlen) {
                const ext4_grpblk_t cnt =
                    ext4_trim_all_free(sb, group, first_cluster, end_cluster, (ext4_grpblk_t)minlen);
                if (cnt < 0) {
                    ret = cnt;
                    break;
                }
                trimmed += (u64)cnt;
            }
            first_cluster = 0;
        }
    }
    if (!ret)
        sbi->s_last_trim_minblks = (ext4_grpblk_t)minlen;
out:
    range->len = EXT4_C2B(sbi, trimmed) << sb->s_blocksize_bits;
    return ret;
}
