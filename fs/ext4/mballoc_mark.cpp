// An extent the search found becomes used on disk: its bits in the block
// bitmap, the group descriptor's free count and checksums, and the free
// and dirty cluster counters, all inside the caller's journal handle.
#include "ext4_jbd2.h"
#include "mballoc.h"
#include <norix/printk.h>

int ext4_mb_mark_diskspace_used(struct ext4_allocation_context *ac, handle_t *handle, unsigned int reserv_clstrs)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    BUG_ON(ac->ac_status != AC_STATUS_FOUND);
    BUG_ON(ac->ac_b_ex.fe_len <= 0);
    const ext4_group_t group = ac->ac_b_ex.fe_group;

    struct buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR(bitmap_bh))
        return (int)PTR_ERR(bitmap_bh);
    int err = ext4_journal_get_write_access(handle, sb, bitmap_bh, EXT4_JTR_NONE);
    if (err)
        goto out;
    {
        struct buffer_head *gdp_bh;
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, group, &gdp_bh);
        if (!gdp) {
            err = -EIO;
            goto out;
        }
        err = ext4_journal_get_write_access(handle, sb, gdp_bh, EXT4_JTR_NONE);
        if (err)
            goto out;

        const ext4_fsblk_t block = ext4_group_first_block_no(sb, group) + EXT4_C2B(sbi, (ext4_fsblk_t)ac->ac_b_ex.fe_start);
        const unsigned int len = (unsigned int)EXT4_C2B(sbi, (unsigned int)ac->ac_b_ex.fe_len);
        if (!ext4_inode_block_valid(ac->ac_inode, block, len)) {
            ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
                       (unsigned long long)(block + len));
            // Keep the metadata's bits set so that nobody is handed them;
            // the descriptor's count already leaves them out.
            ext4_lock_group(sb, group);
            mb_set_bits(bitmap_bh->b_data, ac->ac_b_ex.fe_start, ac->ac_b_ex.fe_len);
            ext4_unlock_group(sb, group);
            err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
            if (!err)
                err = -EUCLEAN;
            goto out;
        }

        ext4_lock_group(sb, group);
        mb_set_bits(bitmap_bh->b_data, ac->ac_b_ex.fe_start, ac->ac_b_ex.fe_len);
        if (ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
            gdp->bg_flags &= cpu_to_le16((u16)~EXT4_BG_BLOCK_UNINIT);
            ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, group, gdp));
        }
        const u32 free = ext4_free_group_clusters(sb, gdp) - (u32)ac->ac_b_ex.fe_len;
        ext4_free_group_clusters_set(sb, gdp, free);
        ext4_block_bitmap_csum_set(sb, gdp, bitmap_bh);
        ext4_group_desc_csum_set(sb, group, gdp);
        ext4_unlock_group(sb, group);

        percpu_counter_sub(&sbi->s_freeclusters_counter, ac->ac_b_ex.fe_len);
        if (!(ac->ac_flags & EXT4_MB_DELALLOC_RESERVED))
            percpu_counter_sub(&sbi->s_dirtyclusters_counter, reserv_clstrs);
        if (sbi->s_log_groups_per_flex) {
            struct flex_groups *fg = sbi->s_flex_groups[ext4_flex_group(sbi, group)];
            atomic64_sub(ac->ac_b_ex.fe_len, &fg->free_clusters);
        }

        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        if (err)
            goto out;
        err = ext4_handle_dirty_metadata(handle, nullptr, gdp_bh);
    }
out:
    brelse(bitmap_bh);
    return err;
}

void ext4_discard_allocated_blocks(struct ext4_allocation_context *ac)
{
    struct ext4_prealloc_space *pa = ac->ac_pa;
    if (!pa) {
        if (ac->ac_f_ex.fe_len == 0)
            return;
        struct ext4_buddy e4b;
        int err = ext4_mb_load_buddy(ac->ac_sb, ac->ac_f_ex.fe_group, &e4b);
        if (err) {
            if (printk_ratelimit())
                pr_warn("ext4: mb_load_buddy failed (%d)\n", err);
            return;
        }
        ext4_lock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
        mb_free_blocks(ac->ac_inode, &e4b, ac->ac_f_ex.fe_start, ac->ac_f_ex.fe_len);
        ext4_unlock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
        ext4_mb_unload_buddy(&e4b);
        return;
    }
    // A group preallocation's free count changes only when it is released.
    if (pa->pa_type == MB_INODE_PA) {
        spin_lock(&pa->pa_lock);
        pa->pa_free += ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
    }
}
