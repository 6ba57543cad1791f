// Inode dirtiness: the dirty bits and the lists of a writeback context
// that order dirty inodes by age for the flusher.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/jiffies.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/sysctl.h>
#include <norix/workqueue.h>
#include <norix/init.h>
#include <norix/bug.h>

// Seconds after which timestamp-only dirtiness is written anyway.
int dirtytime_expire_interval = 12 * 60 * 60;

bool wb_io_lists_populated(struct bdi_writeback *wb)
{
    if (test_bit(WB_has_dirty_io, &wb->state))
        return false;
    set_bit(WB_has_dirty_io, &wb->state);
    WARN_ON_ONCE(!wb->avg_write_bandwidth);
    atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
    return true;
}

void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
    if (test_bit(WB_has_dirty_io, &wb->state) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) &&
        list_empty(&wb->b_more_io)) {
        clear_bit(WB_has_dirty_io, &wb->state);
        WARN_ON_ONCE(atomic_long_sub_return((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth) < 0);
    }
}

bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
{
    assert_spin_locked(&wb->list_lock);
    assert_spin_locked(&inode->i_lock);
    WARN_ON_ONCE(inode->i_state & I_FREEING);

    list_move(&inode->i_io_list, head);
    // Timestamp-only inodes never count as dirty I/O.
    if (head != &wb->b_dirty_time)
        return wb_io_lists_populated(wb);
    wb_io_lists_depopulated(wb);
    return false;
}

struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode)
{
    struct bdi_writeback *wb = inode_to_wb(inode);
    // With only root contexts the inode cannot switch: no retry needed.
    spin_unlock(&inode->i_lock);
    spin_lock(&wb->list_lock);
    return wb;
}

struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    return locked_inode_to_wb_and_lock_list(inode);
}

void inode_io_list_del(struct inode *inode)
{
    struct bdi_writeback *wb = inode_to_wb_and_lock_list(inode);
    spin_lock(&inode->i_lock);
    inode->i_state &= ~I_FLUSH_QUEUED;
    list_del_init(&inode->i_io_list);
    wb_io_lists_depopulated(wb);
    spin_unlock(&inode->i_lock);
    spin_unlock(&wb->list_lock);
}

void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&inode->i_lock);
    inode->i_state &= ~I_FLUSH_QUEUED;
    if (inode->i_state & I_FREEING) {
        list_del_init(&inode->i_io_list);
        wb_io_lists_depopulated(wb);
        return;
    }
    // The head of b_dirty stays the youngest.
    if (!list_empty(&wb->b_dirty)) {
        struct inode *tail = list_first_entry(&wb->b_dirty, struct inode, i_io_list);
        if (time_before(inode->dirtied_when, tail->dirtied_when))
            inode->dirtied_when = jiffies;
    }
    inode_io_list_move_locked(inode, wb, &wb->b_dirty);
}

void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
    inode_io_list_move_locked(inode, wb, &wb->b_more_io);
}

void inode_cgwb_move_to_attached(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&wb->list_lock);
    assert_spin_locked(&inode->i_lock);
    WARN_ON_ONCE(inode->i_state & I_FREEING);
    inode->i_state &= ~I_FLUSH_QUEUED;
    // Root contexts keep no list of clean inodes.
    list_del_init(&inode->i_io_list);
    wb_io_lists_depopulated(wb);
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;
    int dirtytime = 0;
    struct bdi_writeback *wb = nullptr;

    if (flags & I_DIRTY_INODE) {
        // A metadata write carries a pending timestamp update with it.
        if (inode->i_state & I_DIRTY_TIME) {
            spin_lock(&inode->i_lock);
            if (inode->i_state & I_DIRTY_TIME) {
                inode->i_state &= ~I_DIRTY_TIME;
                flags |= I_DIRTY_TIME;
            }
            spin_unlock(&inode->i_lock);
        }
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags & (I_DIRTY_INODE | I_DIRTY_TIME));
        flags &= ~I_DIRTY_TIME;
    } else {
        dirtytime = flags & I_DIRTY_TIME;
        WARN_ON_ONCE(dirtytime && flags != I_DIRTY_TIME);
    }

    // Pairs with the barrier of the writer that clears the bits.
    smp_mb();
    if ((inode->i_state & (unsigned long)flags) == (unsigned long)flags)
        return;

    spin_lock(&inode->i_lock);
    if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
        const int was_dirty = inode->i_state & I_DIRTY;

        inode->i_state |= (unsigned long)flags;
        if (!was_dirty) {
            wb = locked_inode_to_wb_and_lock_list(inode);
            spin_lock(&inode->i_lock);
        }
        // Leave it in place: the flusher owns it, it is on its way out or
        // not findable, or moving it would break the age order.
        if ((inode->i_state & I_FLUSH_QUEUED) || (!S_ISBLK(inode->i_mode) && inode_unhashed(inode)) ||
            (inode->i_state & I_FREEING) || was_dirty)
            goto out_unlock;

        inode->dirtied_when = jiffies;
        if (dirtytime)
            inode->dirtied_time_when = jiffies;
        struct list_head *dirty_list = (inode->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
        bool wakeup = inode_io_list_move_locked(inode, wb, dirty_list);
        spin_unlock(&wb->list_lock);
        spin_unlock(&inode->i_lock);
        // The first dirty inode of an idle context arms its flusher.
        if (wakeup && bdi_cap_writeback(wb->bdi))
            wb_wakeup_delayed(wb);
        return;
    }
out_unlock:
    if (wb)
        spin_unlock(&wb->list_lock);
    spin_unlock(&inode->i_lock);
}

void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

void inode_wait_for_writeback(struct inode *inode)
{
    // I_SYNC is bit 7.
    wait_on_bit(&inode->i_state, 7, TASK_UNINTERRUPTIBLE);
}

void __inode_wait_for_writeback(struct inode *inode)
{
    while (inode->i_state & I_SYNC) {
        spin_unlock(&inode->i_lock);
        wait_on_bit(&inode->i_state, 7, TASK_UNINTERRUPTIBLE);
        spin_lock(&inode->i_lock);
    }
}

// For callers that restart afterwards: the inode may be gone once the
// lock is dropped, so this sleeps at most once.
void inode_sleep_on_writeback(struct inode *inode)
{
    wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, 7);
    DEFINE_WAIT(wait);

    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    bool sleep = inode->i_state & I_SYNC;
    spin_unlock(&inode->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wait);
}

// ---- timestamp-only dirtiness ----

static void wakeup_dirtytime_writeback(struct work_struct *w);
static DECLARE_DELAYED_WORK(dirtytime_work, wakeup_dirtytime_writeback);

void wakeup_dirtytime_writeback_all(void);

// Contexts holding timestamp-only inodes are woken now and then, so that
// those expire within the interval.
static void wakeup_dirtytime_writeback(struct work_struct *w)
{
    wakeup_dirtytime_writeback_all();
    schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

static int dirtytime_interval_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        mod_delayed_work(system_wq, &dirtytime_work, 0);
    return ret;
}

static const struct ctl_table dirtytime_table[] = {
    {
        .procname = "dirtytime_expire_seconds",
        .data = &dirtytime_expire_interval,
        .maxlen = sizeof(dirtytime_expire_interval),
        .mode = 0644,
        .proc_handler = dirtytime_interval_handler,
        .extra1 = SYSCTL_ZERO,
    },
};

static int __init start_dirtytime_writeback(void)
{
    schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
    register_sysctl_init("vm", dirtytime_table);
    return 0;
}
device_initcall(start_dirtytime_writeback);
