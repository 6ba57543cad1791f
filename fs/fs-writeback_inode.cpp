// Writing one inode: its pages through the file system's writepages, its
// metadata through write_inode, and putting it back on the list of its
// writeback context that matches what is left dirty.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/jiffies.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/bug.h>

static constexpr int i_sync_bit = 7;

static bool mapping_tagged_dirty(struct address_space *mapping)
{
    return xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY);
}

static bool mapping_tagged_writeback(struct address_space *mapping)
{
    return xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
}

// I_SYNC is off: the inode may go to the LRU and its waiters may go on.
static void inode_sync_complete(struct inode *inode)
{
    inode->i_state &= ~I_SYNC;
    inode_add_lru(inode);
    smp_mb();
    wake_up_bit(&inode->i_state, i_sync_bit);
}

static int write_inode(struct inode *inode, struct writeback_control *wbc)
{
    if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode))
        return inode->i_sb->s_op->write_inode(inode, wbc);
    return 0;
}

// Put the inode where what is left of it belongs, after a flusher pass
// wrote it. Both the context's list_lock and i_lock are held.
void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
    if (inode->i_state & I_FREEING)
        return;

    // An integrity pass must not pick up what was dirtied while it ran.
    if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        inode->dirtied_when = jiffies;

    if (wbc->pages_skipped) {
        // Locked buffers: try again later rather than spin on them.
        if (inode->i_state & I_DIRTY_ALL)
            redirty_tail_locked(inode, wb);
        else
            inode_cgwb_move_to_attached(inode, wb);
        return;
    }

    if (mapping_tagged_dirty(inode->i_mapping)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(inode, wb); // the chunk ran out: next in line
        else
            redirty_tail_locked(inode, wb); // something else stopped it: later
    } else if (inode->i_state & I_DIRTY) {
        // Metadata dirtied while the data was being written.
        redirty_tail_locked(inode, wb);
    } else if (inode->i_state & I_DIRTY_TIME) {
        inode->dirtied_when = jiffies;
        inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
        inode->i_state &= ~I_FLUSH_QUEUED;
    } else {
        inode_cgwb_move_to_attached(inode, wb);
    }
}

int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    long nr_to_write = wbc->nr_to_write;
    int ret;

    WARN_ON(!(inode->i_state & I_SYNC));
    (void)nr_to_write;

    ret = do_writepages(mapping, wbc);

    // An integrity pass of one inode waits here; sync waits for the whole
    // file system at once afterwards.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);
        if (!ret)
            ret = err;
    }

    // Expired timestamp-only dirtiness becomes inode dirtiness.
    if ((inode->i_state & I_DIRTY_TIME) &&
        (wbc->sync_mode == WB_SYNC_ALL ||
         time_after(jiffies, inode->dirtied_time_when + (unsigned long)dirtytime_expire_interval * HZ)))
        mark_inode_dirty_sync(inode);

    spin_lock(&inode->i_lock);
    unsigned long dirty = inode->i_state & I_DIRTY;
    inode->i_state &= ~dirty;
    // Pairs with __mark_inode_dirty's barrier: either it sees the bits
    // cleared and requeues the inode, or we see the new dirty pages.
    smp_mb();
    if (mapping_tagged_dirty(mapping)) {
        inode->i_state |= I_DIRTY_PAGES;
    } else if ((inode->i_state & I_PINNING_CACHE_WB) && !(inode->i_state & I_DIRTY_PAGES)) {
        inode->i_state &= ~I_PINNING_CACHE_WB;
        wbc->unpinned_fscache_wb = true;
        dirty |= I_PINNING_CACHE_WB;
    }
    spin_unlock(&inode->i_lock);

    if (dirty & ~I_DIRTY_PAGES) {
        int err = write_inode(inode, wbc);
        if (!ret)
            ret = err;
    }
    wbc->unpinned_fscache_wb = false;
    return ret;
}

int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    int ret = 0;

    spin_lock(&inode->i_lock);
    if (!atomic_read(&inode->i_count))
        WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(inode->i_state & I_WILL_FREE);

    if (inode->i_state & I_SYNC) {
        // Someone writes it already: best effort need not wait.
        if (wbc->sync_mode != WB_SYNC_ALL)
            goto out;
        __inode_wait_for_writeback(inode);
    }
    WARN_ON(inode->i_state & I_SYNC);

    if (!(inode->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged_writeback(inode->i_mapping)))
        goto out;

    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);

    ret = __writeback_single_inode(inode, wbc);

    {
        struct bdi_writeback *wb = inode_to_wb_and_lock_list(inode);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & I_FREEING)) {
            if (!(inode->i_state & I_DIRTY_ALL)) {
                inode_cgwb_move_to_attached(inode, wb);
            } else if (!(inode->i_state & I_FLUSH_QUEUED)) {
                if (inode->i_state & I_DIRTY) {
                    redirty_tail_locked(inode, wb);
                } else {
                    inode->dirtied_when = jiffies;
                    inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
                }
            }
        }
        spin_unlock(&wb->list_lock);
        inode_sync_complete(inode);
    }
out:
    spin_unlock(&inode->i_lock);
    return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;

    if (!mapping_can_writeback(inode->i_mapping))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0; // metadata only
    return writeback_single_inode(inode, &wbc);
}

void sb_mark_inode_writeback(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    unsigned long flags;

    if (list_empty(&inode->i_wb_list)) {
        spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
        if (list_empty(&inode->i_wb_list))
            list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
        spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
    }
}

void sb_clear_inode_writeback(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    unsigned long flags;

    if (!list_empty(&inode->i_wb_list)) {
        spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
        list_del_init(&inode->i_wb_list);
        spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
    }
}
