// Inode dirtiness as far as the inode cache needs it: marking the dirty
// bits, and writing an inode out through its file system. There is no
// flusher: nothing queues inodes for background writeback, so I_SYNC is
// only ever held by write_inode_now itself.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/jiffies.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;

    if (flags & (I_DIRTY_INODE | I_DIRTY_TIME)) {
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags & (I_DIRTY_INODE | I_DIRTY_TIME));
    }
    // Metadata dirtiness supersedes the timestamp-only state.
    if (flags & I_DIRTY_INODE)
        flags &= ~I_DIRTY_TIME;

    smp_mb();
    if ((inode->i_state & flags) == (unsigned long)flags)
        return;
    spin_lock(&inode->i_lock);
    if (flags & I_DIRTY_INODE)
        inode->i_state &= ~I_DIRTY_TIME;
    inode->i_state |= (unsigned long)flags;
    if (!inode->dirtied_when)
        inode->dirtied_when = jiffies;
    spin_unlock(&inode->i_lock);
}

void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

int write_inode_now(struct inode *inode, int sync)
{
    int ret = 0;

    spin_lock(&inode->i_lock);
    unsigned long dirty = inode->i_state & I_DIRTY_ALL;
    inode->i_state &= ~I_DIRTY_ALL;
    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);

    if (dirty & I_DIRTY_PAGES)
        ret = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
    if ((dirty & (I_DIRTY_INODE | I_DIRTY_TIME)) && inode->i_sb->s_op->write_inode) {
        int err = inode->i_sb->s_op->write_inode(inode, nullptr);
        if (!ret)
            ret = err;
    }

    spin_lock(&inode->i_lock);
    inode->i_state &= ~I_SYNC;
    inode->dirtied_when = 0;
    spin_unlock(&inode->i_lock);
    smp_mb();
    wake_up_bit(&inode->i_state, 7);
    return ret;
}

void inode_wait_for_writeback(struct inode *inode)
{
    // I_SYNC is bit 7.
    wait_on_bit(&inode->i_state, 7, TASK_UNINTERRUPTIBLE);
}
