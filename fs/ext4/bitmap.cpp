// Block and inode bitmaps: reading (or building, for groups never written),
// validating against checksums and the group layout, checksumming; and the
// free-space admission rules every allocation passes first.
#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/cpumask.h>
#include <norix/printk.h>

// Block-bitmap checksums cover the group's clusters, inode-bitmap ones the
// group's inodes; the high halves exist only in 64-byte descriptors.
#define EXT4_BG_BLOCK_BITMAP_CSUM_HI_END 58
#define EXT4_BG_INODE_BITMAP_CSUM_HI_END 60

int ext4_block_bitmap_csum_verify(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_has_metadata_csum(sb) || !sbi->s_chksum_driver)
        return 1;
    const int sz = (int)(EXT4_CLUSTERS_PER_GROUP(sb) / 8);
    u32 provided = le16_to_cpu(gdp->bg_block_bitmap_csum_lo);
    u32 calculated = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, (unsigned)sz);
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END)
        provided |= (u32)le16_to_cpu(gdp->bg_block_bitmap_csum_hi) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

void ext4_block_bitmap_csum_set(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_has_metadata_csum(sb) || !sbi->s_chksum_driver)
        return;
    const int sz = (int)(EXT4_CLUSTERS_PER_GROUP(sb) / 8);
    const u32 csum = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, (unsigned)sz);
    gdp->bg_block_bitmap_csum_lo = cpu_to_le16((u16)(csum & 0xFFFF));
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END)
        gdp->bg_block_bitmap_csum_hi = cpu_to_le16((u16)(csum >> 16));
}

int ext4_inode_bitmap_csum_verify(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh,
                                  int sz)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_has_metadata_csum(sb) || !sbi->s_chksum_driver)
        return 1;
    u32 provided = le16_to_cpu(gdp->bg_inode_bitmap_csum_lo);
    u32 calculated = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, (unsigned)sz);
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
        provided |= (u32)le16_to_cpu(gdp->bg_inode_bitmap_csum_hi) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

void ext4_inode_bitmap_csum_set(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh, int sz)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_has_metadata_csum(sb) || !sbi->s_chksum_driver)
        return;
    const u32 csum = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, (unsigned)sz);
    gdp->bg_inode_bitmap_csum_lo = cpu_to_le16((u16)(csum & 0xFFFF));
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
        gdp->bg_inode_bitmap_csum_hi = cpu_to_le16((u16)(csum >> 16));
}

void ext4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap)
{
    if (start_bit >= end_bit)
        return;
    int i;
    for (i = start_bit; i < ((start_bit + 7) & ~7) && i < end_bit; i++)
        mb_set_bit(i, bitmap);
    if (i < end_bit)
        memset(bitmap + (i >> 3), 0xff, (size_t)(end_bit - i) >> 3);
}

// The block lies in the group and its cluster is marked used.
static ext4_fsblk_t ext4_valid_block_bitmap(struct super_block *sb, struct ext4_group_desc *desc,
                                            ext4_group_t block_group, struct buffer_head *bh)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (ext4_has_feature_flex_bg(sb))
        return 0; // a flex group's metadata may lie in another group
    const ext4_fsblk_t group_first = ext4_group_first_block_no(sb, block_group);
    auto bad = [&](ext4_fsblk_t blk) {
        const s64 offset = (s64)EXT4_B2C(sbi, blk - group_first);
        return blk < group_first || offset >= (s64)sbi->s_clusters_per_group ||
               !mb_test_bit((int)offset, bh->b_data);
    };
    ext4_fsblk_t blk = ext4_block_bitmap(sb, desc);
    if (bad(blk))
        return blk;
    blk = ext4_inode_bitmap(sb, desc);
    if (bad(blk))
        return blk;
    blk = ext4_inode_table(sb, desc);
    for (unsigned long i = 0; i < sbi->s_itb_per_group; i++)
        if (bad(blk + i))
            return blk + i;
    return 0;
}

static int ext4_validate_block_bitmap(struct super_block *sb, struct ext4_group_desc *desc, ext4_group_t block_group,
                                      struct buffer_head *bh)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (sbi->s_mount_state & EXT4_FC_REPLAY)
        return 0;
    struct ext4_group_info *grp = ext4_get_group_info(sb, block_group);
    if (buffer_verified(bh))
        return 0;
    if (!grp || ext4_mb_grp_bbitmap_corrupt(grp))
        return -EUCLEAN;

    ext4_lock_group(sb, block_group);
    if (buffer_verified(bh))
        goto verified;
    if (!ext4_block_bitmap_csum_verify(sb, desc, bh)) {
        ext4_unlock_group(sb, block_group);
        ext4_error(sb, "bg %u: bad block bitmap checksum", block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EBADMSG;
    }
    if (ext4_fsblk_t blk = ext4_valid_block_bitmap(sb, desc, block_group, bh)) {
        ext4_unlock_group(sb, block_group);
        ext4_error(sb, "bg %u: block %llu: invalid block bitmap", block_group, (unsigned long long)blk);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EUCLEAN;
    }
    {
        const int clusters = (int)num_clusters_in_group(sb, block_group);
        const int bits = (int)(sb->s_blocksize * 8);
        if (clusters < bits) {
            const int pad = mb_find_next_zero_bit(bh->b_data, bits, clusters);
            if (pad < bits) {
                ext4_unlock_group(sb, block_group);
                ext4_error(sb, "bg %u: block %llu: padding at end of block bitmap is not set", block_group,
                           (unsigned long long)pad);
                ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
                return -EUCLEAN;
            }
        }
    }
    set_buffer_verified(bh);
verified:
    ext4_unlock_group(sb, block_group);
    return 0;
}

// Builds the bitmap of a group whose descriptor says it was never written:
// its own metadata in use, everything else free.
static int ext4_init_block_bitmap(struct super_block *sb, struct buffer_head *bh, ext4_group_t block_group,
                                  struct ext4_group_desc *gdp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    BUG_ON(!buffer_locked(bh));
    if (!ext4_group_desc_csum_verify(sb, block_group, gdp)) {
        ext4_mark_group_bitmap_corrupted(sb, block_group,
                                         EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return -EBADMSG;
    }
    memset(bh->b_data, 0, sb->s_blocksize);
    const unsigned base = ext4_num_base_meta_clusters(sb, block_group);
    if (base / 8 >= sb->s_blocksize)
        return -EUCLEAN;
    mb_set_bits(bh->b_data, 0, (int)base);
    const ext4_fsblk_t start = ext4_group_first_block_no(sb, block_group);
    auto mark = [&](ext4_fsblk_t blk) {
        if (ext4_block_in_group(sb, blk, block_group))
            mb_set_bit((int)EXT4_B2C(sbi, blk - start), bh->b_data);
    };
    mark(ext4_block_bitmap(sb, gdp));
    mark(ext4_inode_bitmap(sb, gdp));
    const ext4_fsblk_t table = ext4_inode_table(sb, gdp);
    for (unsigned long i = 0; i < sbi->s_itb_per_group; i++)
        mark(table + i);
    ext4_mark_bitmap_end((int)num_clusters_in_group(sb, block_group), (int)(sb->s_blocksize * 8), bh->b_data);
    return 0;
}

void ext4_end_bitmap_read(struct buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
        set_bitmap_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

static bool bitmap_block_out_of_range(struct super_block *sb, ext4_fsblk_t blk)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    return blk <= le32_to_cpu(es->s_first_data_block) || blk >= ext4_blocks_count(es);
}

struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, ext4_group_t block_group, bool ignore_locked)
{
    struct ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return static_cast<struct buffer_head *>(ERR_PTR(-EUCLEAN));
    const ext4_fsblk_t bitmap_blk = ext4_block_bitmap(sb, desc);
    if (bitmap_block_out_of_range(sb, bitmap_blk)) {
        ext4_error(sb, "Invalid block bitmap block %llu in block_group %u", (unsigned long long)bitmap_blk,
                   block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return static_cast<struct buffer_head *>(ERR_PTR(-EUCLEAN));
    }
    struct buffer_head *bh = sb_getblk(sb, bitmap_blk);
    if (!bh) {
        ext4_warning(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                     (unsigned long long)bitmap_blk);
        return static_cast<struct buffer_head *>(ERR_PTR(-ENOMEM));
    }
    if (ignore_locked && buffer_locked(bh)) {
        put_bh(bh); // a prefetch already in flight
        return nullptr;
    }
    int err;
    if (bitmap_uptodate(bh))
        goto verify;
    lock_buffer(bh);
    if (bitmap_uptodate(bh)) {
        unlock_buffer(bh);
        goto verify;
    }
    ext4_lock_group(sb, block_group);
    if (ext4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
        if (block_group == 0) {
            ext4_unlock_group(sb, block_group);
            unlock_buffer(bh);
            ext4_error(sb, "Block bitmap for bg 0 marked uninitialized");
            err = -EUCLEAN;
            goto out;
        }
        err = ext4_init_block_bitmap(sb, bh, block_group, desc);
        if (err) {
            ext4_unlock_group(sb, block_group);
            unlock_buffer(bh);
            ext4_error(sb, "Failed to init block bitmap for group %u: %d", block_group, err);
            goto out;
        }
        set_bitmap_uptodate(bh);
        set_buffer_uptodate(bh);
        set_buffer_verified(bh);
        ext4_unlock_group(sb, block_group);
        unlock_buffer(bh);
        return bh;
    }
    ext4_unlock_group(sb, block_group);
    if (buffer_uptodate(bh)) {
        // The block was read as a block (by a journal replay, say): its
        // content is the group's bitmap.
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
        goto verify;
    }
    set_buffer_new(bh);
    get_bh(bh);
    bh->b_end_io = ext4_end_bitmap_read;
    submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO | (ignore_locked ? REQ_RAHEAD : 0), bh);
    return bh;
verify:
    err = ext4_validate_block_bitmap(sb, desc, block_group, bh);
    if (err)
        goto out;
    return bh;
out:
    put_bh(bh);
    return static_cast<struct buffer_head *>(ERR_PTR(err));
}

int ext4_wait_block_bitmap(struct super_block *sb, ext4_group_t block_group, struct buffer_head *bh)
{
    if (!buffer_new(bh))
        return 0;
    struct ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return -EUCLEAN;
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        ext4_error_err(sb, EIO, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                       (unsigned long long)bh->b_blocknr);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EIO;
    }
    clear_buffer_new(bh);
    return ext4_validate_block_bitmap(sb, desc, block_group, bh);
}

struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, ext4_group_t block_group)
{
    struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, block_group, false);
    if (IS_ERR(bh))
        return bh;
    const int err = ext4_wait_block_bitmap(sb, block_group, bh);
    if (err) {
        put_bh(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(err));
    }
    return bh;
}

static int ext4_validate_inode_bitmap(struct super_block *sb, struct ext4_group_desc *desc, ext4_group_t block_group,
                                      struct buffer_head *bh)
{
    if (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)
        return 0;
    struct ext4_group_info *grp = ext4_get_group_info(sb, block_group);
    if (buffer_verified(bh))
        return 0;
    if (!grp || test_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->bb_state))
        return -EUCLEAN;
    ext4_lock_group(sb, block_group);
    if (!buffer_verified(bh)) {
        if (!ext4_inode_bitmap_csum_verify(sb, desc, bh, (int)(EXT4_INODES_PER_GROUP(sb) / 8))) {
            ext4_unlock_group(sb, block_group);
            ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                       (unsigned long long)ext4_inode_bitmap(sb, desc));
            ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
            return -EBADMSG;
        }
        set_buffer_verified(bh);
    }
    ext4_unlock_group(sb, block_group);
    return 0;
}

struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, ext4_group_t block_group)
{
    struct ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return static_cast<struct buffer_head *>(ERR_PTR(-EUCLEAN));
    const ext4_fsblk_t bitmap_blk = ext4_inode_bitmap(sb, desc);
    if (bitmap_block_out_of_range(sb, bitmap_blk)) {
        ext4_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)bitmap_blk,
                   block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return static_cast<struct buffer_head *>(ERR_PTR(-EUCLEAN));
    }
    struct buffer_head *bh = sb_getblk(sb, bitmap_blk);
    if (!bh) {
        ext4_warning(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                     (unsigned long long)bitmap_blk);
        return static_cast<struct buffer_head *>(ERR_PTR(-ENOMEM));
    }
    int err;
    if (bitmap_uptodate(bh))
        goto verify;
    lock_buffer(bh);
    if (bitmap_uptodate(bh)) {
        unlock_buffer(bh);
        goto verify;
    }
    ext4_lock_group(sb, block_group);
    if (ext4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT))) {
        if (block_group == 0) {
            ext4_unlock_group(sb, block_group);
            unlock_buffer(bh);
            ext4_error(sb, "Inode bitmap for bg 0 marked uninitialized");
            err = -EUCLEAN;
            goto out;
        }
        memset(bh->b_data, 0, (EXT4_INODES_PER_GROUP(sb) + 7) / 8);
        ext4_mark_bitmap_end((int)EXT4_INODES_PER_GROUP(sb), (int)(sb->s_blocksize * 8), bh->b_data);
        set_bitmap_uptodate(bh);
        set_buffer_uptodate(bh);
        set_buffer_verified(bh);
        ext4_unlock_group(sb, block_group);
        unlock_buffer(bh);
        return bh;
    }
    ext4_unlock_group(sb, block_group);
    if (buffer_uptodate(bh)) {
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
        goto verify;
    }
    get_bh(bh);
    bh->b_end_io = ext4_end_bitmap_read;
    submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO, bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        put_bh(bh);
        ext4_error_err(sb, EIO, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                       (unsigned long long)bitmap_blk);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return static_cast<struct buffer_head *>(ERR_PTR(-EIO));
    }
verify:
    err = ext4_validate_inode_bitmap(sb, desc, block_group, bh);
    if (!err)
        return bh;
out:
    put_bh(bh);
    return static_cast<struct buffer_head *>(ERR_PTR(err));
}

// Free space an allocation may use: the root-reserved blocks and the
// reserved pool are kept back from unprivileged callers, and delayed
// allocations already promised count as used.
int ext4_has_free_clusters(struct ext4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
    struct percpu_counter *fcc = &sbi->s_freeclusters_counter;
    struct percpu_counter *dcc = &sbi->s_dirtyclusters_counter;
    s64 free_clusters = percpu_counter_read_positive(fcc);
    s64 dirty_clusters = percpu_counter_read_positive(dcc);
    const s64 resv_clusters = atomic64_read(&sbi->s_resv_clusters);
    const s64 rsv = (s64)(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + resv_clusters;

    // Near the edge the approximate per-CPU reads are not good enough.
    const s64 watermark = 4 * (s64)percpu_counter_batch * num_possible_cpus();
    if (free_clusters - (nclusters + rsv + dirty_clusters) < watermark) {
        free_clusters = percpu_counter_sum_positive(fcc);
        dirty_clusters = percpu_counter_sum_positive(dcc);
    }
    if (free_clusters >= rsv + nclusters + dirty_clusters)
        return 1;
    if (uid_eq(sbi->s_resuid, current_fsuid()) ||
        (!gid_eq(sbi->s_resgid, GLOBAL_ROOT_GID) && in_group_p(sbi->s_resgid)) || capable(CAP_SYS_RESOURCE) ||
        (flags & EXT4_MB_USE_ROOT_BLOCKS)) {
        if (free_clusters >= nclusters + dirty_clusters + resv_clusters)
            return 1;
    }
    if ((flags & EXT4_MB_USE_RESERVED) && free_clusters >= nclusters + dirty_clusters)
        return 1;
    return 0;
}

int ext4_claim_free_clusters(struct ext4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
    if (!ext4_has_free_clusters(sbi, nclusters, flags))
        return -ENOSPC;
    percpu_counter_add(&sbi->s_dirtyclusters_counter, nclusters);
    return 0;
}

int ext4_should_retry_alloc(struct super_block *sb, int *retries)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!sbi->s_journal)
        return 0;
    if (++(*retries) > 3) {
        percpu_counter_inc(&sbi->s_sra_exceeded_retry_limit);
        return 0;
    }
    // Blocks freed by the running transaction become usable at its commit.
    smp_mb();
    if (READ_ONCE(sbi->s_mb_free_pending)) {
        (void)jbd2_journal_force_commit_nested(sbi->s_journal);
        return 1;
    }
    return ext4_has_free_clusters(sbi, 1, 0);
}
