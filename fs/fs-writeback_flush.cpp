// The flusher: one worker per writeback context on the "writeback" work
// queue. It runs queued requests, then its own duties (flush-everything,
// the periodic pass over old data, background writeback above the
// threshold), picking inodes oldest first off the context's lists.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/blkdev.h>
#include <norix/jiffies.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/vmstat.h>
#include <norix/workqueue.h>
#include <norix/bug.h>

const char *const wb_reason_name[WB_REASON_MAX] = {
    "background", "vmscan", "sync", "periodic", "laptop_timer", "fs_free_space", "forker_thread", "foreign_flush",
};

// One pass over a file system gives way after this long, once it wrote
// something, so that other inodes and requests get their turn.
static constexpr unsigned long pass_time_limit = HZ / 10;
// A chunk is at least 4 MiB and a multiple of it.
static constexpr long min_writeback_pages = 4096 / (PAGE_SIZE / 1024);

// Centiseconds to whole jiffies, any fraction counting as one more.
static unsigned long centisecs_to_jiffies(unsigned int cs)
{
    return ((unsigned long)cs * HZ + 99) / 100;
}

static void finish_writeback_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    struct wb_completion *done = work->done;

    if (work->auto_free)
        kfree(work);
    if (done) {
        wait_queue_head_t *waitq = done->waitq;
        if (atomic_dec_and_test(&done->cnt))
            wake_up_all(waitq);
    }
}

void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long flags;

    if (work->done)
        atomic_inc(&work->done->cnt);
    spin_lock_irqsave(&wb->work_lock, flags);
    if (test_bit(WB_registered, &wb->state)) {
        list_add_tail(&work->list, &wb->work_list);
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    } else {
        finish_writeback_work(wb, work);
    }
    spin_unlock_irqrestore(&wb->work_lock, flags);
}

void wb_wait_for_completion(struct wb_completion *done)
{
    atomic_dec(&done->cnt); // the waiter's own count
    wait_event(*done->waitq, !atomic_read(&done->cnt));
}

void wb_wakeup(struct bdi_writeback *wb)
{
    unsigned long flags;
    spin_lock_irqsave(&wb->work_lock, flags);
    if (test_bit(WB_registered, &wb->state))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    spin_unlock_irqrestore(&wb->work_lock, flags);
}

void wb_start_background_writeback(struct bdi_writeback *wb) { wb_wakeup(wb); }

// Dirty pages and inodes in the system: what "everything" means.
static unsigned long get_nr_dirty_pages(void)
{
    long pages = (long)global_node_page_state(NR_FILE_DIRTY);
    long inodes = get_nr_dirty_inodes();
    return (unsigned long)(pages < 0 ? 0 : pages) + (unsigned long)(inodes < 0 ? 0 : inodes);
}

// ---- choosing inodes ----

int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
                        unsigned long dirtied_before)
{
    LIST_HEAD(tmp);
    struct super_block *sb = nullptr;
    bool do_sb_sort = false;
    int moved = 0;

    while (!list_empty(delaying_queue)) {
        struct inode *inode = list_last_entry(delaying_queue, struct inode, i_io_list);
        // A time in the future counts as long expired: an inode redirtied
        // over and over must not stall writeback once jiffies wrap.
        if (time_after(inode->dirtied_when, dirtied_before) && !time_after(inode->dirtied_when, jiffies))
            break;
        list_move(&inode->i_io_list, &tmp);
        moved++;
        spin_lock(&inode->i_lock);
        inode->i_state |= I_FLUSH_QUEUED;
        spin_unlock(&inode->i_lock);
        if (S_ISBLK(inode->i_mode))
            continue; // the block-device file system's inodes need no grouping
        if (sb && sb != inode->i_sb)
            do_sb_sort = true;
        sb = inode->i_sb;
    }

    if (!do_sb_sort) {
        list_splice(&tmp, dispatch_queue);
        return moved;
    }
    // Keep each file system's inodes together, so that one s_umount hold
    // writes all of them.
    while (!list_empty(&tmp)) {
        sb = list_last_entry(&tmp, struct inode, i_io_list)->i_sb;
        struct inode *inode, *next;
        list_for_each_entry_safe_reverse(inode, next, &tmp, i_io_list) {
            if (inode->i_sb == sb)
                list_move(&inode->i_io_list, dispatch_queue);
        }
    }
    return moved;
}

static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work, unsigned long dirtied_before)
{
    assert_spin_locked(&wb->list_lock);
    list_splice_init(&wb->b_more_io, &wb->b_io);
    int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
    unsigned long time_limit =
        work->for_sync ? dirtied_before : jiffies - (unsigned long)dirtytime_expire_interval * HZ;
    moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_limit);
    if (moved)
        wb_io_lists_populated(wb);
}

static long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
        return LONG_MAX;
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    long pages = (long)min(wb->avg_write_bandwidth / 2, dirty / 8);
    pages = min(pages, work->nr_pages);
    return round_down(pages + min_writeback_pages, min_writeback_pages);
}

static void inode_sync_complete_locked(struct inode *inode)
{
    inode->i_state &= ~I_SYNC;
    inode_add_lru(inode);
    smp_mb();
    wake_up_bit(&inode->i_state, 7);
}

static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_writepages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.wb = wb;
    unsigned long start_time = jiffies;
    long total_wrote = 0;

    while (!list_empty(&wb->b_io)) {
        struct inode *inode = list_last_entry(&wb->b_io, struct inode, i_io_list);

        if (inode->i_sb != sb) {
            if (work->sb) {
                // Not ours: out of the way, to the young end.
                spin_lock(&inode->i_lock);
                redirty_tail_locked(inode, wb);
                spin_unlock(&inode->i_lock);
                continue;
            }
            // The next file system: our caller pins it first.
            break;
        }

        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            redirty_tail_locked(inode, wb);
            spin_unlock(&inode->i_lock);
            continue;
        }
        if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            // Someone else writes it: retry after this scan.
            requeue_io(inode, wb);
            spin_unlock(&inode->i_lock);
            continue;
        }
        spin_unlock(&wb->list_lock);

        if (inode->i_state & I_SYNC) {
            // Integrity: wait for the other writer (the inode may be gone
            // afterwards, so start over).
            inode_sleep_on_writeback(inode);
            spin_lock(&wb->list_lock);
            continue;
        }
        inode->i_state |= I_SYNC;
        spin_unlock(&inode->i_lock);

        long write_chunk = writeback_chunk_size(wb, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;

        __writeback_single_inode(inode, &wbc);

        work->nr_pages -= write_chunk - wbc.nr_to_write;
        long wrote = write_chunk - wbc.nr_to_write - wbc.pages_skipped;
        total_wrote += wrote > 0 ? wrote : 0;

        // About to be preempted: what is plugged goes out first.
        if (need_resched())
            blk_flush_plug(current->plug, false);

        struct bdi_writeback *tmp_wb = inode_to_wb_and_lock_list(inode);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & I_DIRTY_ALL))
            total_wrote++;
        requeue_inode(inode, tmp_wb, &wbc);
        inode_sync_complete_locked(inode);
        spin_unlock(&inode->i_lock);
        if (tmp_wb != wb) {
            spin_unlock(&tmp_wb->list_lock);
            spin_lock(&wb->list_lock);
        }

        if (total_wrote) {
            if (time_is_before_jiffies(start_time + pass_time_limit))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return total_wrote;
}

static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;

    while (!list_empty(&wb->b_io)) {
        struct inode *inode = list_last_entry(&wb->b_io, struct inode, i_io_list);
        struct super_block *sb = inode->i_sb;

        if (!super_trylock_shared(sb)) {
            // Busy (mounting or unmounting): redirty, not requeue, so that
            // we do not spin on it.
            spin_lock(&inode->i_lock);
            redirty_tail_locked(inode, wb);
            spin_unlock(&inode->i_lock);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        up_read(&sb->s_umount);

        if (wrote) {
            if (time_is_before_jiffies(start_time + pass_time_limit))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    long nr_pages = work->nr_pages;
    unsigned long dirtied_before = jiffies;
    bool queued = false;
    struct blk_plug plug;

    blk_start_plug(&plug);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Periodic and background passes give way to explicit requests;
        // the worker restarts them afterwards.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
            break;
        if (work->for_background && !wb_over_bg_thresh(wb))
            break;

        spin_lock(&wb->list_lock);
        if (work->for_kupdate)
            dirtied_before = jiffies - centisecs_to_jiffies(dirty_expire_interval);
        else if (work->for_background)
            dirtied_before = jiffies;

        if (list_empty(&wb->b_io)) {
            queue_io(wb, work, dirtied_before);
            queued = true;
        }
        long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);

        if (progress || !queued) {
            spin_unlock(&wb->list_lock);
            continue;
        }
        if (list_empty(&wb->b_more_io)) {
            spin_unlock(&wb->list_lock);
            break;
        }
        // Nothing written and only busy inodes left: sleep on the oldest
        // rather than spin.
        struct inode *inode = list_last_entry(&wb->b_more_io, struct inode, i_io_list);
        spin_lock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(inode);
    }
    blk_finish_plug(&plug);
    return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
    struct wb_writeback_work *work = nullptr;

    spin_lock_irq(&wb->work_lock);
    if (!list_empty(&wb->work_list)) {
        work = list_first_entry(&wb->work_list, struct wb_writeback_work, list);
        list_del_init(&work->list);
    }
    spin_unlock_irq(&wb->work_lock);
    return work;
}

static long wb_check_start_all(struct bdi_writeback *wb)
{
    if (!test_bit(WB_start_all, &wb->state))
        return 0;
    long nr_pages = (long)get_nr_dirty_pages();
    long wrote = 0;
    if (nr_pages) {
        struct wb_writeback_work work = {};
        work.nr_pages = wb_split_bdi_pages(wb, nr_pages);
        work.sync_mode = WB_SYNC_NONE;
        work.range_cyclic = 1;
        work.reason = wb->start_all_reason;
        wrote = wb_writeback(wb, &work);
    }
    clear_bit(WB_start_all, &wb->state);
    return wrote;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + centisecs_to_jiffies(dirty_writeback_interval);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = (long)get_nr_dirty_pages();
    if (!nr_pages)
        return 0;
    struct wb_writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.for_kupdate = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_PERIODIC;
    return wb_writeback(wb, &work);
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
    if (!wb_over_bg_thresh(wb))
        return 0;
    struct wb_writeback_work work = {};
    work.nr_pages = LONG_MAX;
    work.sync_mode = WB_SYNC_NONE;
    work.for_background = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_BACKGROUND;
    return wb_writeback(wb, &work);
}

long wb_do_writeback(struct bdi_writeback *wb)
{
    struct wb_writeback_work *work;
    long wrote = 0;

    set_bit(WB_writeback_running, &wb->state);
    while ((work = get_next_work_item(wb)) != nullptr) {
        wrote += wb_writeback(wb, work);
        finish_writeback_work(wb, work);
    }
    wrote += wb_check_start_all(wb);
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(WB_writeback_running, &wb->state);
    return wrote;
}

void wb_workfn(struct work_struct *work)
{
    struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);

    set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));

    if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&wb->work_list));
    } else {
        // On the rescuer, under memory pressure: a bounded amount only.
        struct wb_writeback_work rescue = {};
        rescue.nr_pages = 1024;
        rescue.sync_mode = WB_SYNC_NONE;
        rescue.range_cyclic = 1;
        rescue.reason = WB_REASON_FORKER_THREAD;
        struct blk_plug plug;
        blk_start_plug(&plug);
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io))
            queue_io(wb, &rescue, jiffies);
        __writeback_inodes_wb(wb, &rescue);
        spin_unlock(&wb->list_lock);
        blk_finish_plug(&plug);
    }

    if (!list_empty(&wb->work_list))
        wb_wakeup(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_wakeup_delayed(wb);
}
