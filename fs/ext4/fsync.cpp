// fsync: makes a file's data, and the metadata needed to reach it,
// durable. With a journal that is waiting for the transaction that last
// changed the inode; without one, writing the inode and any new parent
// directories. A cache flush is sent when no commit will send one.
#include "ext4_jbd2.h"
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/writeback.h>
#include <norix/blkdev.h>
#include <norix/bug.h>
#include <norix/printk.h>

int ext4_force_commit(struct super_block *sb)
{
    journal_t *journal = EXT4_SB(sb)->s_journal;
    if (!journal)
        return 0;
    return jbd2_journal_force_commit(journal);
}

// Writes each parent directory whose entry for the child is new.
static int ext4_sync_parent(struct inode *inode)
{
    struct dentry *dentry, *next;
    int ret = 0;

    if (!ext4_test_inode_state(inode, EXT4_STATE_NEWENTRY))
        return 0;
    dentry = d_find_any_alias(inode);
    if (!dentry)
        return 0;
    while (ext4_test_inode_state(inode, EXT4_STATE_NEWENTRY)) {
        ext4_clear_inode_state(inode, EXT4_STATE_NEWENTRY);
        next = dget_parent(dentry);
        dput(dentry);
        dentry = next;
        inode = d_inode(dentry);
        // A removed directory is still written: the reference keeps its
        // inode and blocks allocated.
        ret = sync_mapping_buffers(inode->i_mapping);
        if (ret)
            break;
        ret = sync_inode_metadata(inode, 1);
        if (ret)
            break;
    }
    dput(dentry);
    return ret;
}

static int ext4_fsync_nojournal(struct file *file, loff_t start, loff_t end, int datasync, bool *needs_barrier)
{
    struct inode *inode = file->f_inode;
    int ret = generic_buffers_fsync_noflush(file, start, end, datasync);
    if (!ret)
        ret = ext4_sync_parent(inode);
    if (test_opt(inode->i_sb, EXT4_MOUNT_BARRIER))
        *needs_barrier = true;
    return ret;
}

static int ext4_fsync_journal(struct inode *inode, bool datasync, bool *needs_barrier)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
    tid_t commit_tid = datasync ? ei->i_datasync_tid : ei->i_sync_tid;

    // Directories and other files: a full commit, whose record flushes.
    if (!S_ISREG(inode->i_mode))
        return ext4_force_commit(inode->i_sb);
    if ((journal->j_flags & JBD2_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, commit_tid))
        *needs_barrier = true;
    return jbd2_complete_transaction(journal, commit_tid);
}

int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    bool needs_barrier = false;
    int ret = 0, err;

    if (test_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags))
        return -EIO;
    J_ASSERT(journal_current_handle() == nullptr);

    if (sb_rdonly(inode->i_sb)) {
        smp_rmb();
        if (test_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags))
            ret = -EROFS;
        goto out;
    }
    if (!sbi->s_journal) {
        ret = ext4_fsync_nojournal(file, start, end, datasync, &needs_barrier);
        goto issue_flush;
    }
    ret = file_write_and_wait_range(file, start, end);
    if (ret)
        goto out;
    ret = ext4_fsync_journal(inode, datasync, &needs_barrier);
issue_flush:
    if (needs_barrier) {
        err = blkdev_issue_flush(inode->i_sb->s_bdev);
        if (!ret)
            ret = err;
    }
out:
    err = file_check_and_advance_wb_err(file);
    if (ret == 0)
        ret = err;
    return ret;
}
