// Asking the flushers for writeback: of one file system (sync, syncfs,
// file systems short of space), of everything (sync, reclaim, the vm
// settings), split over a backing device's writeback contexts by their
// share of its write bandwidth.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/blkdev.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/vmstat.h>
#include <norix/math64.h>
#include <norix/bug.h>

long wb_split_bdi_pages(struct bdi_writeback *wb, long nr_pages)
{
    unsigned long this_bw = wb->avg_write_bandwidth;
    unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);

    if (nr_pages == LONG_MAX)
        return LONG_MAX;
    // The device's total may be stale: a context at or above it gets all.
    if (!tot_bw || this_bw >= tot_bw)
        return nr_pages;
    return (long)DIV_ROUND_UP_ULL((u64)nr_pages * this_bw, tot_bw);
}

void bdi_split_work_to_wbs(struct backing_dev_info *bdi, struct wb_writeback_work *base_work, bool skip_if_busy)
{
    struct bdi_writeback *wb = list_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);

restart:
    rcu_read_lock();
    for (wb = list_entry_rcu(wb->bdi_node.next, struct bdi_writeback, bdi_node); &wb->bdi_node != &bdi->wb_list;
         wb = list_entry_rcu(wb->bdi_node.next, struct bdi_writeback, bdi_node)) {
        // Integrity sync writes timestamp-only inodes too.
        if (!wb_has_dirty_io(wb) && (base_work->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
            continue;
        if (skip_if_busy && test_bit(WB_writeback_running, &wb->state))
            continue;

        long nr_pages = wb_split_bdi_pages(wb, base_work->nr_pages);
        auto *work = static_cast<struct wb_writeback_work *>(kmalloc(sizeof(*base_work), GFP_ATOMIC));
        if (work) {
            *work = *base_work;
            work->nr_pages = nr_pages;
            work->auto_free = 1;
            wb_queue_work(wb, work);
            continue;
        }

        // No memory: serve this context from the stack and wait for it.
        // The root context is embedded in the device and never goes away.
        struct wb_writeback_work on_stack = *base_work;
        DEFINE_WB_COMPLETION(fallback, bdi);
        on_stack.nr_pages = nr_pages;
        on_stack.auto_free = 0;
        on_stack.done = &fallback;
        wb_queue_work(wb, &on_stack);
        rcu_read_unlock();
        wb_wait_for_completion(&fallback);
        goto restart;
    }
    rcu_read_unlock();
}

static bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
    return atomic_long_read(&bdi->tot_write_bandwidth) != 0;
}

static void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason,
                                     bool skip_if_busy)
{
    struct backing_dev_info *bdi = sb->s_bdi;
    DEFINE_WB_COMPLETION(done, bdi);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged_writepages = 1;
    work.done = &done;
    work.nr_pages = (long)min(nr, (unsigned long)LONG_MAX);
    work.reason = reason;

    if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    bdi_split_work_to_wbs(bdi, &work, skip_if_busy);
    wb_wait_for_completion(&done);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    __writeback_inodes_sb_nr(sb, nr, reason, false);
}

static unsigned long nr_dirty_pages_and_inodes(void)
{
    long pages = (long)global_node_page_state(NR_FILE_DIRTY);
    long inodes = get_nr_dirty_inodes();
    return (unsigned long)(pages < 0 ? 0 : pages) + (unsigned long)(inodes < 0 ? 0 : inodes);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    writeback_inodes_sb_nr(sb, nr_dirty_pages_and_inodes(), reason);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    if (!down_read_trylock(&sb->s_umount))
        return;
    __writeback_inodes_sb_nr(sb, nr_dirty_pages_and_inodes(), reason, true);
    up_read(&sb->s_umount);
}

// Wait for every page of the file system that is under writeback, also
// pages that went under writeback before the sync started; their errors
// stay in the mappings for a later fsync.
static void wait_sb_inodes(struct super_block *sb)
{
    LIST_HEAD(sync_list);

    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    mutex_lock(&sb->s_sync_lock);

    rcu_read_lock();
    spin_lock_irq(&sb->s_inode_wblist_lock);
    list_splice_init(&sb->s_inodes_wb, &sync_list);

    while (!list_empty(&sync_list)) {
        struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_list);
        struct address_space *mapping = inode->i_mapping;

        // Back to the super block's list; the completion of its last
        // writeback page takes it off.
        list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
        if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
            continue;
        spin_unlock_irq(&sb->s_inode_wblist_lock);

        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
            spin_unlock(&inode->i_lock);
            spin_lock_irq(&sb->s_inode_wblist_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        rcu_read_unlock();

        filemap_fdatawait_keep_errors(mapping);
        iput(inode);

        rcu_read_lock();
        spin_lock_irq(&sb->s_inode_wblist_lock);
    }
    spin_unlock_irq(&sb->s_inode_wblist_lock);
    rcu_read_unlock();
    mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(struct super_block *sb)
{
    struct backing_dev_info *bdi = sb->s_bdi;
    DEFINE_WB_COMPLETION(done, bdi);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.nr_pages = LONG_MAX;
    work.range_cyclic = 0;
    work.done = &done;
    work.reason = WB_REASON_SYNC;
    work.for_sync = 1;

    if (bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));

    // No inode may change context while the parts run.
    down_write(&bdi->wb_switch_rwsem);
    bdi_split_work_to_wbs(bdi, &work, false);
    wb_wait_for_completion(&done);
    up_write(&bdi->wb_switch_rwsem);

    wait_sb_inodes(sb);
}

// At most one flush-everything is pending or running per context.
static void wb_start_writeback(struct bdi_writeback *wb, enum wb_reason reason)
{
    if (!wb_has_dirty_io(wb))
        return;
    if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
        return;
    wb->start_all_reason = reason;
    wb_wakeup(wb);
}

static void __wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason)
{
    struct bdi_writeback *wb;

    if (!bdi_has_dirty_io(bdi))
        return;
    list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
        wb_start_writeback(wb, reason);
}

void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason)
{
    rcu_read_lock();
    __wakeup_flusher_threads_bdi(bdi, reason);
    rcu_read_unlock();
}

void wakeup_flusher_threads(enum wb_reason reason)
{
    struct backing_dev_info *bdi;

    // What the caller has plugged goes first.
    if (current->plug)
        blk_flush_plug(current->plug, true);

    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
        __wakeup_flusher_threads_bdi(bdi, reason);
    rcu_read_unlock();
}

// Timestamp-only inodes are written within dirtytime_expire_interval: wake
// every context that holds some.
void wakeup_dirtytime_writeback_all(void)
{
    struct backing_dev_info *bdi;

    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
        struct bdi_writeback *wb;
        list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
            if (!list_empty(&wb->b_dirty_time))
                wb_wakeup(wb);
    }
    rcu_read_unlock();
}
