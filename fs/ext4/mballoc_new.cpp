// The allocator's single entry: charge the free-space counters, serve the
// request from a preallocation or search for it, record the result on disk
// inside the caller's handle, and retry after giving back preallocations
// when nothing was found.
#include "ext4_jbd2.h"
#include "mballoc.h"
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/stat.h>

// Nothing was found: give back unused preallocations and say whether a
// retry could find more. The first strict retry is always made; later ones
// only when some group's free space changed since the last look.
static bool ext4_mb_discard_preallocations_should_retry(struct super_block *sb, struct ext4_allocation_context *ac,
                                                        u64 *seq)
{
    if (ext4_mb_discard_preallocations(sb, ac->ac_o_ex.fe_len))
        return true;
    const u64 seq_retry = ext4_mb_discard_pa_seq_sum();
    if (!(ac->ac_flags & EXT4_MB_STRICT_CHECK) || seq_retry != *seq) {
        ac->ac_flags |= EXT4_MB_STRICT_CHECK;
        *seq = seq_retry;
        return true;
    }
    return false;
}

static void ext4_mb_charge_inode(struct inode *inode, unsigned int clusters, bool root_blocks, bool add)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    const loff_t bytes = (loff_t)EXT4_C2B(sbi, (loff_t)clusters) << inode->i_blkbits;
    if (add)
        inode_add_bytes(inode, bytes);
    else
        inode_sub_bytes(inode, bytes);
    if (add && !root_blocks)
        mark_inode_dirty(inode);
    else
        mark_inode_dirty_sync(inode);
}

ext4_fsblk_t ext4_mb_new_blocks(handle_t *handle, struct ext4_allocation_request *ar, int *errp)
{
    struct super_block *sb = ar->inode->i_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_allocation_context *ac = nullptr;
    ext4_fsblk_t block = 0;
    unsigned int inquota = 0, reserv_clstrs = 0;
    int retries = 0;
    u64 seq;

    if ((ar->inode->i_flags & S_NOQUOTA) && !(EXT4_I(ar->inode)->i_flags & EXT4_EA_INODE_FL))
        ar->flags |= EXT4_MB_USE_ROOT_BLOCKS;
    const bool root_blocks = ar->flags & EXT4_MB_USE_ROOT_BLOCKS;

    if (!(ar->flags & EXT4_MB_DELALLOC_RESERVED)) {
        // Ask for less and less until the counters allow it.
        while (ar->len && ext4_claim_free_clusters(sbi, ar->len, ar->flags)) {
            if (need_resched())
                schedule();
            ar->len >>= 1;
        }
        if (!ar->len) {
            *errp = -ENOSPC;
            return 0;
        }
        reserv_clstrs = ar->len;
        ext4_mb_charge_inode(ar->inode, ar->len, root_blocks, true);
        inquota = ar->len;
    }

    ac = (struct ext4_allocation_context *)kzalloc(sizeof(*ac), GFP_NOFS);
    if (!ac) {
        ar->len = 0;
        *errp = -ENOMEM;
        goto out;
    }
    ext4_mb_initialize_context(ac, ar);
    ac->ac_op = 2;
    seq = ext4_mb_discard_pa_seq_this_cpu();
    if (!ext4_mb_use_preallocated(ac)) {
        ac->ac_op = 1;
        ext4_mb_normalize_request(ac, ar);
        ac->ac_pa = (struct ext4_prealloc_space *)kzalloc(sizeof(*ac->ac_pa), GFP_NOFS);
        if (!ac->ac_pa) {
            *errp = -ENOMEM;
            goto errout;
        }
        atomic_set(&ac->ac_pa->pa_count, 1);
    repeat:
        *errp = ext4_mb_regular_allocator(ac);
        // A spare that did not become a preallocation is not needed.
        const bool spare_unused = ac->ac_pa && ac->ac_pa->pa_len == 0;
        if (*errp) {
            if (spare_unused) {
                kfree(ac->ac_pa);
                ac->ac_pa = nullptr;
            }
            ext4_discard_allocated_blocks(ac);
            goto errout;
        }
        if (ac->ac_status == AC_STATUS_FOUND && ac->ac_o_ex.fe_len >= ac->ac_f_ex.fe_len && spare_unused) {
            kfree(ac->ac_pa);
            ac->ac_pa = nullptr;
        }
    }
    if (likely(ac->ac_status == AC_STATUS_FOUND)) {
        *errp = ext4_mb_mark_diskspace_used(ac, handle, reserv_clstrs);
        if (*errp) {
            ext4_discard_allocated_blocks(ac);
            goto errout;
        }
        block = ext4_group_first_block_no(sb, ac->ac_b_ex.fe_group) + EXT4_C2B(sbi, (ext4_fsblk_t)ac->ac_b_ex.fe_start);
        ar->len = (unsigned int)ac->ac_b_ex.fe_len;
    } else {
        if (++retries < 3 && ext4_mb_discard_preallocations_should_retry(sb, ac, &seq))
            goto repeat;
        if (ac->ac_pa && ac->ac_pa->pa_len == 0) {
            kfree(ac->ac_pa);
            ac->ac_pa = nullptr;
        }
        *errp = -ENOSPC;
    }

errout:
    if (*errp) {
        ac->ac_b_ex.fe_len = 0;
        ar->len = 0;
    }
    ext4_mb_release_context(ac);
    kfree(ac);
out:
    if (inquota && ar->len < inquota)
        ext4_mb_charge_inode(ar->inode, inquota - ar->len, root_blocks, false);
    if (!ar->len && !(ar->flags & EXT4_MB_DELALLOC_RESERVED))
        percpu_counter_sub(&sbi->s_dirtyclusters_counter, reserv_clstrs);
    return block;
}
