// Ordered-data inodes: file data that a transaction's commit writes and
// waits for before its commit block, so that metadata never points at
// blocks whose data did not reach the disk.
#include "internal.h"
#include <norix/fs.h>
#include <norix/writeback.h>
#include <norix/wait_bit.h>
#include <norix/bug.h>
#include <norix/sched.h>

void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode)
{
    jinode->i_vfs_inode = inode;
    jinode->i_flags = 0;
    jinode->i_dirty_start = 0;
    jinode->i_dirty_end = 0;
    jinode->i_transaction = nullptr;
    jinode->i_next_transaction = nullptr;
    INIT_LIST_HEAD(&jinode->i_list);
}

static int jbd2_journal_file_inode(handle_t *handle, struct jbd2_inode *jinode, unsigned long flags,
                                   loff_t start_byte, loff_t end_byte)
{
    transaction_t *transaction = handle->h_transaction;
    if (is_handle_aborted(handle))
        return -EROFS;
    journal_t *journal = transaction->t_journal;

    spin_lock(&journal->j_list_lock);
    jinode->i_flags |= flags;
    if (jinode->i_dirty_end) {
        jinode->i_dirty_start = min(jinode->i_dirty_start, start_byte);
        jinode->i_dirty_end = max(jinode->i_dirty_end, end_byte);
    } else {
        jinode->i_dirty_start = start_byte;
        jinode->i_dirty_end = end_byte;
    }
    if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction)
        goto done;
    // The data device needs a cache flush before this commit record.
    transaction->t_need_data_flush = 1;
    if (jinode->i_transaction) {
        J_ASSERT(jinode->i_next_transaction == nullptr);
        J_ASSERT(jinode->i_transaction == journal->j_committing_transaction);
        jinode->i_next_transaction = transaction;
        goto done;
    }
    J_ASSERT(!jinode->i_next_transaction);
    jinode->i_transaction = transaction;
    list_add(&jinode->i_list, &transaction->t_inode_list);
done:
    spin_unlock(&journal->j_list_lock);
    return 0;
}

int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length)
{
    return jbd2_journal_file_inode(handle, jinode, JI_WRITE_DATA | JI_WAIT_DATA, start_byte,
                                   start_byte + length - 1);
}

int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length)
{
    return jbd2_journal_file_inode(handle, jinode, JI_WAIT_DATA, start_byte, start_byte + length - 1);
}

int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size)
{
    transaction_t *inode_trans, *commit_trans;
    int ret = 0;

    if (!jinode->i_transaction)
        return 0;
    read_lock(&journal->j_state_lock);
    commit_trans = journal->j_committing_transaction;
    read_unlock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    inode_trans = jinode->i_transaction;
    spin_unlock(&journal->j_list_lock);
    // The committing transaction would otherwise write data of blocks the
    // truncate is about to free.
    if (inode_trans == commit_trans) {
        ret = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, LLONG_MAX);
        if (ret)
            jbd2_journal_abort(journal, ret);
    }
    return ret;
}

void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode)
{
    if (!journal)
        return;
restart:
    spin_lock(&journal->j_list_lock);
    if (jinode->i_flags & JI_COMMIT_RUNNING) {
        // The commit works on it with the list lock dropped.
        spin_unlock(&journal->j_list_lock);
        wait_on_bit(&jinode->i_flags, __JI_COMMIT_RUNNING, TASK_UNINTERRUPTIBLE);
        goto restart;
    }
    if (jinode->i_transaction) {
        list_del(&jinode->i_list);
        jinode->i_transaction = nullptr;
    }
    spin_unlock(&journal->j_list_lock);
}

int jbd2_submit_inode_data(journal_t *journal, struct jbd2_inode *jinode)
{
    if (!jinode || !(jinode->i_flags & JI_WRITE_DATA))
        return 0;
    return journal->j_submit_inode_data_buffers ? journal->j_submit_inode_data_buffers(jinode) : 0;
}

int jbd2_wait_inode_data(journal_t *journal, struct jbd2_inode *jinode)
{
    if (!jinode || !(jinode->i_flags & JI_WAIT_DATA) || !jinode->i_vfs_inode || !jinode->i_vfs_inode->i_mapping)
        return 0;
    return filemap_fdatawait_range_keep_errors(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start,
                                               jinode->i_dirty_end);
}

int jbd2_journal_finish_inode_data_buffers(struct jbd2_inode *jinode)
{
    return filemap_fdatawait_range_keep_errors(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start,
                                               jinode->i_dirty_end);
}
