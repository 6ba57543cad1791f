// Allocator set-up and tear-down for a mounted volume: order tables, scan
// lists, tunables, the buddy-cache inode, prefetch limits; statistics at
// unmount; the /proc files "mb_groups", "mb_stats" and "mb_structs_summary";
// the free-space query.
#include "mballoc.h"
#include <norix/blkdev.h>
#include <norix/printk.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/slab.h>

static void ext4_mb_free_lists(struct ext4_sb_info *sbi)
{
    kfree(sbi->s_mb_avg_fragment_size);
    kfree(sbi->s_mb_avg_fragment_size_locks);
    kfree(sbi->s_mb_largest_free_orders);
    kfree(sbi->s_mb_largest_free_orders_locks);
    sbi->s_mb_avg_fragment_size = nullptr;
    sbi->s_mb_avg_fragment_size_locks = nullptr;
    sbi->s_mb_largest_free_orders = nullptr;
    sbi->s_mb_largest_free_orders_locks = nullptr;
}

static int ext4_mb_init_backend(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    sbi->s_buddy_cache = new_inode(sb);
    if (!sbi->s_buddy_cache) {
        ext4_msg(sb, KERN_ERR, "can't get new inode");
        return -ENOMEM;
    }
    // Never written: number 1 and no size keep it out of every disk path.
    sbi->s_buddy_cache->i_ino = 1;
    sbi->s_buddy_cache->i_size = 0;
    EXT4_I(sbi->s_buddy_cache)->i_disksize = 0;

    if (ext4_has_feature_flex_bg(sb)) {
        if (es->s_log_groups_per_flex >= 32) {
            ext4_msg(sb, KERN_ERR, "too many log groups per flexible block group");
            iput(sbi->s_buddy_cache);
            sbi->s_buddy_cache = nullptr;
            return -ENOMEM;
        }
        // Eight reads in flight, each at most a flex group and 64 KiB.
        const unsigned per_flex = 1u << es->s_log_groups_per_flex;
        const unsigned per_64k = 65536u >> (sb->s_blocksize_bits - 9);
        sbi->s_mb_prefetch = 8 * (per_flex < per_64k ? per_flex : per_64k);
    } else {
        sbi->s_mb_prefetch = 32;
    }
    if (sbi->s_mb_prefetch > sbi->s_groups_count)
        sbi->s_mb_prefetch = sbi->s_groups_count;
    sbi->s_mb_prefetch_limit = sbi->s_mb_prefetch * 4;
    if (sbi->s_mb_prefetch_limit > sbi->s_groups_count)
        sbi->s_mb_prefetch_limit = sbi->s_groups_count;
    return 0;
}

int ext4_mb_init(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const int orders = ext4_mb_num_orders(sb);
    if (orders > EXT4_MB_MAX_ORDERS)
        return -EINVAL;
    ext4_mb_init_geometry(sbi, sb->s_blocksize_bits);

    sbi->s_mb_avg_fragment_size = static_cast<struct list_head *>(kmalloc_array((size_t)orders, sizeof(struct list_head), GFP_KERNEL));
    sbi->s_mb_avg_fragment_size_locks = static_cast<rwlock_t *>(kmalloc_array((size_t)orders, sizeof(rwlock_t), GFP_KERNEL));
    sbi->s_mb_largest_free_orders = static_cast<struct list_head *>(kmalloc_array((size_t)orders, sizeof(struct list_head), GFP_KERNEL));
    sbi->s_mb_largest_free_orders_locks = static_cast<rwlock_t *>(kmalloc_array((size_t)orders, sizeof(rwlock_t), GFP_KERNEL));
    if (!sbi->s_mb_avg_fragment_size || !sbi->s_mb_avg_fragment_size_locks || !sbi->s_mb_largest_free_orders ||
        !sbi->s_mb_largest_free_orders_locks) {
        ext4_mb_free_lists(sbi);
        return -ENOMEM;
    }
    for (int i = 0; i < orders; i++) {
        INIT_LIST_HEAD(&sbi->s_mb_avg_fragment_size[i]);
        rwlock_init(&sbi->s_mb_avg_fragment_size_locks[i]);
        INIT_LIST_HEAD(&sbi->s_mb_largest_free_orders[i]);
        rwlock_init(&sbi->s_mb_largest_free_orders_locks[i]);
    }
    sbi->s_mb_free_pending = 0;
    atomic_set(&sbi->s_retry_alloc_pending, 0);

    sbi->s_mb_max_to_scan = 200;
    sbi->s_mb_min_to_scan = 10;
    sbi->s_mb_stats = 0;
    sbi->s_mb_stream_request = 16;
    sbi->s_mb_order2_reqs = 2;
    sbi->s_mb_best_avail_max_trim_order = 3;
    const unsigned prealloc = 512u >> sbi->s_cluster_bits;
    sbi->s_mb_group_prealloc = prealloc > 32 ? prealloc : 32;
    if (sbi->s_stripe > 1) {
        const unsigned stripe = (unsigned)(sbi->s_stripe >> sbi->s_cluster_bits);
        if (stripe)
            sbi->s_mb_group_prealloc = (sbi->s_mb_group_prealloc + stripe - 1) / stripe * stripe;
    }
    sbi->s_mb_max_linear_groups = bdev_nonrot(sb->s_bdev) ? 0 : 4;

    const int err = ext4_mb_init_backend(sb);
    if (err)
        ext4_mb_free_lists(sbi);
    return err;
}

void ext4_mb_release(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (sbi->s_group_info) {
        for (ext4_group_t i = 0; i < sbi->s_groups_count; i++) {
            struct ext4_group_info *grp = ext4_get_group_info(sb, i);
            ext4_lock_group(sb, i);
            // The space of a preallocation is free on disk: nothing to give back.
            struct ext4_prealloc_space *pa, *tmp;
            list_for_each_entry_safe(pa, tmp, &grp->bb_prealloc_list, pa_group_list) {
                list_del(&pa->pa_group_list);
                kfree(pa);
            }
            ext4_unlock_group(sb, i);
        }
    }
    ext4_mb_free_lists(sbi);
    if (sbi->s_buddy_cache) {
        iput(sbi->s_buddy_cache);
        sbi->s_buddy_cache = nullptr;
    }
    if (sbi->s_mb_stats) {
        ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&sbi->s_bal_allocated),
                 atomic_read(&sbi->s_bal_reqs), atomic_read(&sbi->s_bal_success));
        ext4_msg(sb, KERN_INFO,
                 "mballoc: %u extents scanned, %u groups scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                 atomic_read(&sbi->s_bal_ex_scanned), atomic_read(&sbi->s_bal_groups_scanned),
                 atomic_read(&sbi->s_bal_goals), atomic_read(&sbi->s_bal_2orders), atomic_read(&sbi->s_bal_breaks),
                 atomic_read(&sbi->s_mb_lost_chunks));
        ext4_msg(sb, KERN_INFO, "mballoc: %u generated and it took %llu", atomic_read(&sbi->s_mb_buddies_generated),
                 (unsigned long long)atomic64_read(&sbi->s_mb_generation_time));
        ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&sbi->s_mb_preallocated),
                 atomic_read(&sbi->s_mb_discarded));
    }
}

int ext4_mballoc_query_range(struct super_block *sb, ext4_group_t group, ext4_grpblk_t start, ext4_grpblk_t end,
                             int (*formatter)(struct super_block *, ext4_group_t, ext4_grpblk_t, ext4_grpblk_t, void *),
                             void *priv)
{
    struct ext4_buddy e4b;
    int error = ext4_mb_load_buddy(sb, group, &e4b);
    if (error)
        return error;
    ext4_lock_group(sb, group);
    if (start < e4b.bd_info->bb_first_free)
        start = e4b.bd_info->bb_first_free;
    if (end >= (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb))
        end = (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb) - 1;
    while (start <= end) {
        start = mb_find_next_zero_bit(e4b.bd_bitmap, end + 1, start);
        if (start > end)
            break;
        const ext4_grpblk_t next = mb_find_next_bit(e4b.bd_bitmap, end + 1, start);
        ext4_unlock_group(sb, group);
        error = formatter(sb, group, start, next - start, priv);
        if (error)
            goto out_unload;
        ext4_lock_group(sb, group);
        start = next + 1;
    }
    ext4_unlock_group(sb, group);
out_unload:
    ext4_mb_unload_buddy(&e4b);
    return error;
}

// /proc/fs/ext4/<dev>/mb_groups: one line per group, position p is group p.
static struct super_block *seq_sb(struct seq_file *seq)
{
    return static_cast<struct super_block *>(pde_data(file_inode(seq->file)));
}

static void *ext4_mb_seq_groups_start(struct seq_file *seq, loff_t *pos)
{
    if (*pos < 0 || *pos >= (loff_t)EXT4_SB(seq_sb(seq))->s_groups_count)
        return nullptr;
    return (void *)((unsigned long)*pos + 1);
}

static void *ext4_mb_seq_groups_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ext4_mb_seq_groups_start(seq, pos);
}

static void ext4_mb_seq_groups_stop(struct seq_file *seq, void *v) {}

static int ext4_mb_seq_groups_show(struct seq_file *seq, void *v)
{
    struct super_block *sb = seq_sb(seq);
    const ext4_group_t group = (ext4_group_t)((unsigned long)v - 1);
    const int blocksize_bits = sb->s_blocksize_bits < 16 ? sb->s_blocksize_bits : 16;
    if (group == 0)
        seq_puts(seq, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   "
                      "2^10  2^11  2^12  2^13  ]\n");
    struct ext4_group_info *grinfo = ext4_get_group_info(sb, group);
    if (!grinfo)
        return 0;
    if (ext4_mb_grp_need_init(grinfo)) {
        struct ext4_buddy e4b;
        if (ext4_mb_load_buddy(sb, group, &e4b)) {
            seq_printf(seq, "#%-5u: I/O error\n", group);
            return 0;
        }
        ext4_mb_unload_buddy(&e4b);
    }
    // A snapshot without the group lock: the figures may be a moment apart.
    struct ext4_group_info sg = *grinfo;
    seq_printf(seq, "#%-5u: %-5u %-5u %-5u [", group, sg.bb_free, sg.bb_fragments, sg.bb_first_free);
    for (int i = 0; i <= 13; i++)
        seq_printf(seq, " %-5u", i <= blocksize_bits + 1 ? sg.bb_counters[i] : 0);
    seq_puts(seq, " ]");
    if (ext4_mb_grp_bbitmap_corrupt(&sg))
        seq_puts(seq, " Block bitmap corrupted!");
    seq_putc(seq, '\n');
    return 0;
}

const struct seq_operations ext4_mb_seq_groups_ops = {
    .start = ext4_mb_seq_groups_start,
    .stop = ext4_mb_seq_groups_stop,
    .next = ext4_mb_seq_groups_next,
    .show = ext4_mb_seq_groups_show,
};

int ext4_seq_mb_stats_show(struct seq_file *seq, void *offset)
{
    struct super_block *sb = static_cast<struct super_block *>(seq->private_);
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    seq_puts(seq, "mballoc:\n");
    if (!sbi->s_mb_stats) {
        seq_puts(seq, "\tmb stats collection turned off.\n");
        seq_puts(seq, "\tTo enable, please write \"1\" to sysfs file mb_stats.\n");
        return 0;
    }
    seq_printf(seq, "\treqs: %u\n", atomic_read(&sbi->s_bal_reqs));
    seq_printf(seq, "\tsuccess: %u\n", atomic_read(&sbi->s_bal_success));
    seq_printf(seq, "\tgroups_scanned: %u\n", atomic_read(&sbi->s_bal_groups_scanned));
    static const char *const pass_names[5] = {"cr_p2_aligned_stats", "cr_goal_fast_stats", "cr_best_avail_stats",
                                              "cr_goal_slow_stats", "cr_any_free_stats"};
    atomic_t *const bad[3] = {&sbi->s_bal_p2_aligned_bad_suggestions, &sbi->s_bal_goal_fast_bad_suggestions,
                              &sbi->s_bal_best_avail_bad_suggestions};
    for (int i = 0; i < 5; i++) {
        seq_printf(seq, "\t%s:\n", pass_names[i]);
        seq_printf(seq, "\t\thits: %llu\n", (unsigned long long)atomic64_read(&sbi->s_bal_cX_hits[i]));
        seq_printf(seq, "\t\tgroups_considered: %llu\n",
                   (unsigned long long)atomic64_read(&sbi->s_bal_cX_groups_considered[i]));
        seq_printf(seq, "\t\textents_scanned: %u\n", atomic_read(&sbi->s_bal_cX_ex_scanned[i]));
        seq_printf(seq, "\t\tuseless_loops: %llu\n", (unsigned long long)atomic64_read(&sbi->s_bal_cX_failed[i]));
        if (i < 3)
            seq_printf(seq, "\t\tbad_suggestions: %u\n", atomic_read(bad[i]));
    }
    seq_printf(seq, "\textents_scanned: %u\n", atomic_read(&sbi->s_bal_ex_scanned));
    seq_printf(seq, "\t\tgoal_hits: %u\n", atomic_read(&sbi->s_bal_goals));
    seq_printf(seq, "\t\tlen_goal_hits: %u\n", atomic_read(&sbi->s_bal_len_goals));
    seq_printf(seq, "\t\t2^n_hits: %u\n", atomic_read(&sbi->s_bal_2orders));
    seq_printf(seq, "\t\tbreaks: %u\n", atomic_read(&sbi->s_bal_breaks));
    seq_printf(seq, "\t\tlost: %u\n", atomic_read(&sbi->s_mb_lost_chunks));
    seq_printf(seq, "\tbuddies_generated: %u/%u\n", atomic_read(&sbi->s_mb_buddies_generated), sbi->s_groups_count);
    seq_printf(seq, "\tbuddies_time_used: %llu\n", (unsigned long long)atomic64_read(&sbi->s_mb_generation_time));
    seq_printf(seq, "\tpreallocated: %u\n", atomic_read(&sbi->s_mb_preallocated));
    seq_printf(seq, "\tdiscarded: %u\n", atomic_read(&sbi->s_mb_discarded));
    return 0;
}

// /proc/fs/ext4/<dev>/mb_structs_summary: how many groups each scan list holds.
static void *ext4_mb_seq_structs_summary_start(struct seq_file *seq, loff_t *pos)
{
    const int orders = ext4_mb_num_orders(seq_sb(seq));
    if (*pos < 0 || *pos >= 2 * orders)
        return nullptr;
    return (void *)((unsigned long)*pos + 1);
}

static void *ext4_mb_seq_structs_summary_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ext4_mb_seq_structs_summary_start(seq, pos);
}

static int ext4_mb_seq_structs_summary_show(struct seq_file *seq, void *v)
{
    struct super_block *sb = seq_sb(seq);
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const int orders = ext4_mb_num_orders(sb);
    int position = (int)((unsigned long)v - 1);
    struct list_head *lists = sbi->s_mb_largest_free_orders;
    rwlock_t *locks = sbi->s_mb_largest_free_orders_locks;
    if (position == 0) {
        seq_printf(seq, "optimize_scan: %d\n", test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) ? 1 : 0);
        seq_puts(seq, "max_free_order_lists:\n");
    }
    if (position >= orders) {
        position -= orders;
        if (position == 0)
            seq_puts(seq, "avg_fragment_size_lists:\n");
        lists = sbi->s_mb_avg_fragment_size;
        locks = sbi->s_mb_avg_fragment_size_locks;
    }
    unsigned int count = 0;
    struct list_head *node;
    read_lock(&locks[position]);
    list_for_each(node, &lists[position])
        count++;
    read_unlock(&locks[position]);
    seq_printf(seq, "\tlist_order_%u_groups: %u\n", (unsigned)position, count);
    return 0;
}

const struct seq_operations ext4_mb_seq_structs_summary_ops = {
    .start = ext4_mb_seq_structs_summary_start,
    .stop = ext4_mb_seq_groups_stop,
    .next = ext4_mb_seq_structs_summary_next,
    .show = ext4_mb_seq_structs_summary_show,
};
