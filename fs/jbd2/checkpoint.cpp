// Checkpoint: committed transactions keep their logged buffers on a list
// until those are written home; then the transaction is dropped and the
// log tail moves past it, freeing log space.
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/jiffies.h>
#include <norix/blkdev.h>
#include <norix/sched.h>

static void __buffer_unlink(struct journal_head *jh)
{
    transaction_t *transaction = jh->b_cp_transaction;
    jh->b_cpnext->b_cpprev = jh->b_cpprev;
    jh->b_cpprev->b_cpnext = jh->b_cpnext;
    if (transaction->t_checkpoint_list == jh) {
        transaction->t_checkpoint_list = jh->b_cpnext;
        if (transaction->t_checkpoint_list == jh)
            transaction->t_checkpoint_list = nullptr;
    }
}

void __jbd2_log_wait_for_space(journal_t *journal)
{
    int nblocks = journal->j_max_transaction_buffers;
    while (jbd2_log_space_left(journal) < (unsigned long)nblocks) {
        write_unlock(&journal->j_state_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        write_lock(&journal->j_state_lock);
        if (is_journal_aborted(journal)) {
            mutex_unlock(&journal->j_checkpoint_mutex);
            return;
        }
        spin_lock(&journal->j_list_lock);
        unsigned long space_left = jbd2_log_space_left(journal);
        if (space_left < (unsigned long)nblocks) {
            bool chkpt = journal->j_checkpoint_transactions != nullptr;
            tid_t tid = 0;
            bool committing = journal->j_committing_transaction != nullptr;
            if (committing)
                tid = journal->j_committing_transaction->t_tid;
            spin_unlock(&journal->j_list_lock);
            write_unlock(&journal->j_state_lock);
            if (chkpt) {
                jbd2_log_do_checkpoint(journal);
            } else if (jbd2_cleanup_journal_tail(journal) == 0) {
                // The tail moved: test again.
            } else if (committing) {
                mutex_unlock(&journal->j_checkpoint_mutex);
                jbd2_log_wait_commit(journal, tid);
                write_lock(&journal->j_state_lock);
                continue;
            } else {
                pr_err("%s: needed %d blocks and only had %lu space available\n", __func__, nblocks,
                       space_left);
                pr_err("%s: no way to get more journal space in %s\n", __func__, journal->j_devname);
                WARN_ON(1);
                jbd2_journal_abort(journal, -EIO);
            }
            write_lock(&journal->j_state_lock);
        } else {
            spin_unlock(&journal->j_list_lock);
        }
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
}

static void __flush_batch(journal_t *journal, int *batch_count)
{
    struct blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < *batch_count; i++)
        write_dirty_buffer(journal->j_chkpt_bhs[i], REQ_SYNC);
    blk_finish_plug(&plug);
    for (int i = 0; i < *batch_count; i++) {
        struct buffer_head *bh = journal->j_chkpt_bhs[i];
        journal->j_chkpt_bhs[i] = nullptr;
        __brelse(bh);
    }
    *batch_count = 0;
}

int jbd2_log_do_checkpoint(journal_t *journal)
{
    struct journal_head *jh;
    struct buffer_head *bh;
    transaction_t *transaction;
    tid_t this_tid;
    int result, batch_count = 0;

    result = jbd2_cleanup_journal_tail(journal);
    if (result <= 0)
        return result;

    result = 0;
    spin_lock(&journal->j_list_lock);
    if (!journal->j_checkpoint_transactions)
        goto out;
    transaction = journal->j_checkpoint_transactions;
    if (transaction->t_chp_stats.cs_chp_time == 0)
        transaction->t_chp_stats.cs_chp_time = jiffies;
    this_tid = transaction->t_tid;
restart:
    // The oldest transaction may have been dropped while the lock was out.
    if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
        goto out;
    while (transaction->t_checkpoint_list) {
        jh = transaction->t_checkpoint_list;
        bh = jh2bh(jh);
        if (jh->b_transaction != nullptr) {
            // A newer transaction logs it again: that one must commit first.
            transaction_t *t = jh->b_transaction;
            tid_t tid = t->t_tid;
            transaction->t_chp_stats.cs_forced_to_close++;
            spin_unlock(&journal->j_list_lock);
            if (unlikely(journal->j_flags & JBD2_UNMOUNT))
                pr_err("JBD2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
                       (unsigned long long)bh->b_blocknr);
            if (batch_count)
                __flush_batch(journal, &batch_count);
            jbd2_log_start_commit(journal, tid);
            mutex_unlock(&journal->j_checkpoint_mutex);
            jbd2_log_wait_commit(journal, tid);
            mutex_lock(&journal->j_checkpoint_mutex);
            spin_lock(&journal->j_list_lock);
            goto restart;
        }
        if (!trylock_buffer(bh)) {
            // Its I/O is in flight.
            get_bh(bh);
            spin_unlock(&journal->j_list_lock);
            wait_on_buffer(bh);
            __brelse(bh);
            if (batch_count)
                __flush_batch(journal, &batch_count);
            spin_lock(&journal->j_list_lock);
            goto restart;
        }
        if (!buffer_dirty(bh)) {
            unlock_buffer(bh);
            if (__jbd2_journal_remove_checkpoint(jh))
                goto out; // the transaction is gone
            if (!transaction->t_checkpoint_list)
                goto out;
        } else {
            unlock_buffer(bh);
            J_ASSERT(!buffer_jwrite(bh));
            get_bh(bh);
            journal->j_chkpt_bhs[batch_count++] = bh;
            transaction->t_chp_stats.cs_written++;
            transaction->t_checkpoint_list = jh->b_cpnext;
        }
        if (batch_count == JBD2_NR_BATCH || need_resched() || spin_needbreak(&journal->j_list_lock) ||
            jh2bh(transaction->t_checkpoint_list) == journal->j_chkpt_bhs[0])
            goto unlock_and_flush;
    }
    if (batch_count) {
    unlock_and_flush:
        spin_unlock(&journal->j_list_lock);
        if (batch_count)
            __flush_batch(journal, &batch_count);
        spin_lock(&journal->j_list_lock);
        goto restart;
    }
out:
    spin_unlock(&journal->j_list_lock);
    result = jbd2_cleanup_journal_tail(journal);
    return result < 0 ? result : 0;
}

int jbd2_cleanup_journal_tail(journal_t *journal)
{
    tid_t first_tid;
    unsigned long blocknr;
    if (is_journal_aborted(journal))
        return -EIO;
    if (!jbd2_journal_get_log_tail(journal, &first_tid, &blocknr))
        return 1;
    J_ASSERT(blocknr != 0);
    // The home writes of the dropped transactions must be durable before
    // the log forgets them.
    if (journal->j_flags & JBD2_BARRIER)
        blkdev_issue_flush(journal->j_fs_dev);
    return __jbd2_update_log_tail(journal, first_tid, blocknr);
}

enum shrink_type { SHRINK_DESTROY, SHRINK_BUSY_STOP, SHRINK_BUSY_SKIP };

static unsigned long journal_shrink_one_cp_list(struct journal_head *jh, enum shrink_type type, bool *released)
{
    struct journal_head *last_jh, *next_jh = jh;
    unsigned long nr_freed = 0;
    *released = false;
    if (!jh)
        return 0;
    last_jh = jh->b_cpprev;
    do {
        jh = next_jh;
        next_jh = jh->b_cpnext;
        int ret;
        if (type == SHRINK_DESTROY) {
            ret = __jbd2_journal_remove_checkpoint(jh);
        } else {
            ret = jbd2_journal_try_remove_checkpoint(jh);
            if (ret < 0) {
                if (type == SHRINK_BUSY_SKIP)
                    continue;
                break;
            }
        }
        nr_freed++;
        if (ret) {
            *released = true;
            break;
        }
        if (need_resched())
            break;
    } while (jh != last_jh);
    return nr_freed;
}

unsigned long jbd2_journal_shrink_checkpoint_list(journal_t *journal, unsigned long *nr_to_scan)
{
    transaction_t *transaction, *last_transaction, *next_transaction;
    bool released;
    unsigned long nr_freed = 0, freed;

again:
    spin_lock(&journal->j_list_lock);
    if (!journal->j_checkpoint_transactions) {
        spin_unlock(&journal->j_list_lock);
        return nr_freed;
    }
    // Resume where the last scan stopped instead of at the oldest.
    transaction = journal->j_shrink_transaction ? journal->j_shrink_transaction : journal->j_checkpoint_transactions;
    last_transaction = journal->j_checkpoint_transactions->t_cpprev;
    next_transaction = transaction;
    do {
        transaction = next_transaction;
        next_transaction = transaction->t_cpnext;
        freed = journal_shrink_one_cp_list(transaction->t_checkpoint_list, SHRINK_BUSY_SKIP, &released);
        nr_freed += freed;
        *nr_to_scan = *nr_to_scan > freed ? *nr_to_scan - freed : 0;
        if (*nr_to_scan == 0 || need_resched() || spin_is_contended(&journal->j_list_lock))
            break;
    } while (transaction != last_transaction);

    journal->j_shrink_transaction = transaction != last_transaction ? next_transaction : nullptr;
    spin_unlock(&journal->j_list_lock);
    if (*nr_to_scan && journal->j_shrink_transaction)
        goto again;
    return nr_freed;
}

void __jbd2_journal_clean_checkpoint_list(journal_t *journal, bool destroy)
{
    transaction_t *transaction, *last_transaction, *next_transaction;
    enum shrink_type type = destroy ? SHRINK_DESTROY : SHRINK_BUSY_STOP;
    bool released;

    transaction = journal->j_checkpoint_transactions;
    if (!transaction)
        return;
    last_transaction = transaction->t_cpprev;
    next_transaction = transaction;
    do {
        transaction = next_transaction;
        next_transaction = transaction->t_cpnext;
        journal_shrink_one_cp_list(transaction->t_checkpoint_list, type, &released);
        if (need_resched())
            return;
        // Newer transactions are unlikely to be clean if this one is not.
        if (!released)
            return;
    } while (transaction != last_transaction);
}

void jbd2_journal_destroy_checkpoint(journal_t *journal)
{
    for (;;) {
        spin_lock(&journal->j_list_lock);
        if (!journal->j_checkpoint_transactions) {
            spin_unlock(&journal->j_list_lock);
            break;
        }
        __jbd2_journal_clean_checkpoint_list(journal, true);
        spin_unlock(&journal->j_list_lock);
    }
}

int __jbd2_journal_remove_checkpoint(struct journal_head *jh)
{
    transaction_t *transaction = jh->b_cp_transaction;
    if (!transaction)
        return 0;
    journal_t *journal = transaction->t_journal;
    // A failed home write aborts the journal later, where it may sleep:
    // the tail must never move past a block that did not reach home.
    if (buffer_write_io_error(jh2bh(jh)))
        set_bit(0, &journal->j_atomic_flags); // JBD2_CHECKPOINT_IO_ERROR
    __buffer_unlink(jh);
    jh->b_cp_transaction = nullptr;
    journal->j_checkpoint_jh_count--;
    jbd2_journal_put_journal_head(jh);

    if (transaction->t_checkpoint_list != nullptr)
        return 0;
    // The commit still runs while the state is short of finished: it drops
    // the transaction itself.
    if (transaction->t_state != T_FINISHED)
        return 0;
    if (transaction->t_chp_stats.cs_chp_time)
        transaction->t_chp_stats.cs_chp_time = jiffies - transaction->t_chp_stats.cs_chp_time;
    __jbd2_journal_drop_transaction(journal, transaction);
    jbd2_journal_free_transaction(transaction);
    return 1;
}

int jbd2_journal_try_remove_checkpoint(struct journal_head *jh)
{
    struct buffer_head *bh = jh2bh(jh);
    if (jh->b_transaction)
        return -EBUSY;
    if (!trylock_buffer(bh))
        return -EBUSY;
    if (buffer_dirty(bh)) {
        unlock_buffer(bh);
        return -EBUSY;
    }
    unlock_buffer(bh);
    return __jbd2_journal_remove_checkpoint(jh);
}

void __jbd2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction)
{
    J_ASSERT(buffer_dirty(jh2bh(jh)) || buffer_jbddirty(jh2bh(jh)));
    J_ASSERT(jh->b_cp_transaction == nullptr);
    jbd2_journal_grab_journal_head(jh2bh(jh));
    jh->b_cp_transaction = transaction;
    if (!transaction->t_checkpoint_list) {
        jh->b_cpnext = jh->b_cpprev = jh;
    } else {
        jh->b_cpnext = transaction->t_checkpoint_list;
        jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
        jh->b_cpprev->b_cpnext = jh;
        jh->b_cpnext->b_cpprev = jh;
    }
    transaction->t_checkpoint_list = jh;
    transaction->t_journal->j_checkpoint_jh_count++;
}

void __jbd2_journal_drop_transaction(journal_t *journal, transaction_t *transaction)
{
    journal->j_shrink_transaction = nullptr;
    if (transaction->t_cpnext) {
        transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
        transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = transaction->t_cpnext;
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = nullptr;
    }
    J_ASSERT(transaction->t_state == T_FINISHED);
    J_ASSERT(transaction->t_buffers == nullptr);
    J_ASSERT(transaction->t_forget == nullptr);
    J_ASSERT(transaction->t_shadow_list == nullptr);
    J_ASSERT(transaction->t_checkpoint_list == nullptr);
    J_ASSERT(atomic_read(&transaction->t_updates) == 0);
    J_ASSERT(journal->j_committing_transaction != transaction);
    J_ASSERT(journal->j_running_transaction != transaction);
}
