// Transactions and handles: joining the running transaction with a credit
// estimate, waiting for a locked transaction, for log space or for reserved
// credits, reserved handles, extending and restarting, closing with the
// batching of synchronous commits, and the barrier that locks out updates.
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/jiffies.h>
#include <norix/hrtimer.h>
#include <norix/timekeeping.h>
#include <norix/sched.h>

unsigned long jbd2_log_space_left(journal_t *journal)
{
    long free = journal->j_free - 32; // slack for rounding
    if (journal->j_committing_transaction)
        free -= atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
    return free > 0 ? free : 0;
}

void jbd2_journal_free_transaction(transaction_t *transaction)
{
    if (transaction)
        kmem_cache_free(transaction_cache, transaction);
}

// Caller holds j_state_lock exclusively.
void jbd2_get_transaction(journal_t *journal, transaction_t *transaction)
{
    transaction->t_journal = journal;
    transaction->t_state = T_RUNNING;
    transaction->t_start_time = ktime_get();
    transaction->t_tid = journal->j_transaction_sequence++;
    transaction->t_expires = jiffies + journal->j_commit_interval;
    atomic_set(&transaction->t_updates, 0);
    atomic_set(&transaction->t_outstanding_credits,
               journal->j_transaction_overhead_buffers + atomic_read(&journal->j_reserved_credits));
    atomic_set(&transaction->t_outstanding_revokes, 0);
    atomic_set(&transaction->t_handle_count, 0);
    INIT_LIST_HEAD(&transaction->t_inode_list);
    INIT_LIST_HEAD(&transaction->t_private_list);
    journal->j_commit_timer.expires = round_jiffies_up(transaction->t_expires);
    mod_timer(&journal->j_commit_timer, journal->j_commit_timer.expires);
    J_ASSERT(journal->j_running_transaction == nullptr);
    journal->j_running_transaction = transaction;
    transaction->t_max_wait = 0;
    transaction->t_start = jiffies;
    transaction->t_requested = 0;
}

// Drops the (shared) j_state_lock and sleeps until the running transaction
// is no longer locked; asks for its commit if nobody has.
static void wait_transaction_locked(journal_t *journal)
{
    DEFINE_WAIT(wait);
    tid_t tid = journal->j_running_transaction->t_tid;
    bool need_to_start = tid_gt(tid, journal->j_commit_request);
    prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    schedule();
    finish_wait(&journal->j_wait_transaction_locked, &wait);
}

static void wait_transaction_switching(journal_t *journal)
{
    DEFINE_WAIT(wait);
    if (WARN_ON(!journal->j_running_transaction || journal->j_running_transaction->t_state != T_SWITCH)) {
        read_unlock(&journal->j_state_lock);
        return;
    }
    prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
    read_unlock(&journal->j_state_lock);
    schedule();
    finish_wait(&journal->j_wait_transaction_locked, &wait);
}

static void sub_reserved_credits(journal_t *journal, int blocks)
{
    atomic_sub(blocks, &journal->j_reserved_credits);
    wake_up(&journal->j_wait_reserved);
}

// Adds a handle's credits to the running transaction. Answers 0 when they
// fit; otherwise the lock has been dropped and a wait done, and the caller
// tries again.
static int add_transaction_credits(journal_t *journal, int blocks, int rsv_blocks)
{
    transaction_t *t = journal->j_running_transaction;
    int total = blocks + rsv_blocks;

    if (t->t_state != T_RUNNING) {
        WARN_ON_ONCE(t->t_state >= T_FLUSH);
        wait_transaction_locked(journal);
        return 1;
    }
    int needed = atomic_add_return(total, &t->t_outstanding_credits);
    if (needed > journal->j_max_transaction_buffers) {
        // The transaction is full: let it commit, unless what blocks it are
        // reservations, which must drain first.
        atomic_sub(total, &t->t_outstanding_credits);
        if (atomic_read(&journal->j_reserved_credits) + total > jbd2_max_user_trans_buffers(journal)) {
            read_unlock(&journal->j_state_lock);
            wait_event(journal->j_wait_reserved,
                       atomic_read(&journal->j_reserved_credits) + total <= jbd2_max_user_trans_buffers(journal));
            return 1;
        }
        wait_transaction_locked(journal);
        return 1;
    }
    // Every transaction must find a whole transaction's worth of free log
    // space before it grows: the commit never checkpoints.
    if (jbd2_log_space_left(journal) < (unsigned long)journal->j_max_transaction_buffers) {
        atomic_sub(total, &t->t_outstanding_credits);
        read_unlock(&journal->j_state_lock);
        write_lock(&journal->j_state_lock);
        if (jbd2_log_space_left(journal) < (unsigned long)journal->j_max_transaction_buffers)
            __jbd2_log_wait_for_space(journal);
        write_unlock(&journal->j_state_lock);
        return 1;
    }
    if (!rsv_blocks)
        return 0;
    needed = atomic_add_return(rsv_blocks, &journal->j_reserved_credits);
    if (needed > jbd2_max_user_trans_buffers(journal) / 2) {
        sub_reserved_credits(journal, rsv_blocks);
        atomic_sub(total, &t->t_outstanding_credits);
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) + rsv_blocks <=
                                                 jbd2_max_user_trans_buffers(journal) / 2);
        return 1;
    }
    return 0;
}

static int start_this_handle(journal_t *journal, handle_t *handle, gfp_t gfp_mask)
{
    transaction_t *transaction, *new_transaction = nullptr;
    int blocks = handle->h_total_credits;
    int rsv_blocks = 0;
    unsigned long ts = jiffies;

    if (handle->h_rsv_handle)
        rsv_blocks = handle->h_rsv_handle->h_total_credits;
    if (rsv_blocks > jbd2_max_user_trans_buffers(journal) / 2 ||
        rsv_blocks + blocks > jbd2_max_user_trans_buffers(journal)) {
        pr_err("JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current->comm, blocks,
               rsv_blocks, jbd2_max_user_trans_buffers(journal));
        WARN_ON(1);
        return -ENOSPC;
    }

alloc_transaction:
    if (!journal->j_running_transaction) {
        // A caller that forbids file-system recursion cannot cope with a
        // failure here.
        if ((gfp_mask & __GFP_FS) == 0)
            gfp_mask |= __GFP_NOFAIL;
        new_transaction = static_cast<transaction_t *>(kmem_cache_zalloc(transaction_cache, gfp_mask));
        if (!new_transaction)
            return -ENOMEM;
    }

repeat:
    read_lock(&journal->j_state_lock);
    BUG_ON(journal->j_flags & JBD2_UNMOUNT);
    if (is_journal_aborted(journal) || (journal->j_errno != 0 && !(journal->j_flags & JBD2_ACK_ERR))) {
        read_unlock(&journal->j_state_lock);
        jbd2_journal_free_transaction(new_transaction);
        return -EROFS;
    }
    if (!handle->h_reserved && journal->j_barrier_count) {
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_transaction_locked, journal->j_barrier_count == 0);
        goto repeat;
    }
    if (!journal->j_running_transaction) {
        read_unlock(&journal->j_state_lock);
        if (!new_transaction)
            goto alloc_transaction;
        write_lock(&journal->j_state_lock);
        if (!journal->j_running_transaction && (handle->h_reserved || !journal->j_barrier_count)) {
            jbd2_get_transaction(journal, new_transaction);
            new_transaction = nullptr;
        }
        write_unlock(&journal->j_state_lock);
        goto repeat;
    }
    transaction = journal->j_running_transaction;
    if (!handle->h_reserved) {
        if (add_transaction_credits(journal, blocks, rsv_blocks))
            goto repeat;
    } else {
        // A reserved handle's credits are already counted in the running
        // transaction; it may join even a locked one.
        if (transaction->t_state == T_SWITCH) {
            wait_transaction_switching(journal);
            goto repeat;
        }
        sub_reserved_credits(journal, blocks);
        handle->h_reserved = 0;
    }

    if (time_after(transaction->t_start, ts)) {
        unsigned long newts = jiffies - ts; // wraps as jiffies do
        unsigned long oldts = READ_ONCE(transaction->t_max_wait);
        while (oldts < newts) {
            unsigned long seen = cmpxchg(&transaction->t_max_wait, oldts, newts);
            if (seen == oldts)
                break;
            oldts = seen;
        }
    }
    handle->h_transaction = transaction;
    handle->h_requested_credits = blocks;
    handle->h_revoke_credits_requested = handle->h_revoke_credits;
    handle->h_start_jiffies = jiffies;
    atomic_inc(&transaction->t_updates);
    atomic_inc(&transaction->t_handle_count);
    read_unlock(&journal->j_state_lock);
    current->journal_info = handle;
    jbd2_journal_free_transaction(new_transaction);
    handle->saved_alloc_context = memalloc_nofs_save();
    return 0;
}

static handle_t *new_handle(int nblocks)
{
    auto *handle = static_cast<handle_t *>(kmem_cache_zalloc(jbd2_handle_cache, GFP_NOFS));
    if (!handle)
        return nullptr;
    handle->h_total_credits = nblocks;
    handle->h_ref = 1;
    return handle;
}

static void jbd2_free_handle(handle_t *handle) { kmem_cache_free(jbd2_handle_cache, handle); }

handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp_mask,
                              unsigned int type, unsigned int line_no)
{
    handle_t *handle = journal_current_handle();
    if (!journal)
        return static_cast<handle_t *>(ERR_PTR(-EROFS));
    if (handle) {
        J_ASSERT(handle->h_transaction->t_journal == journal);
        handle->h_ref++;
        return handle;
    }
    nblocks += jbd2_revoke_credits(journal, revoke_records);
    handle = new_handle(nblocks);
    if (!handle)
        return static_cast<handle_t *>(ERR_PTR(-ENOMEM));
    if (rsv_blocks) {
        handle_t *rsv_handle = new_handle(rsv_blocks);
        if (!rsv_handle) {
            jbd2_free_handle(handle);
            return static_cast<handle_t *>(ERR_PTR(-ENOMEM));
        }
        rsv_handle->h_reserved = 1;
        rsv_handle->h_journal = journal;
        handle->h_rsv_handle = rsv_handle;
    }
    handle->h_revoke_credits = revoke_records;
    int err = start_this_handle(journal, handle, gfp_mask);
    if (err < 0) {
        if (handle->h_rsv_handle)
            jbd2_free_handle(handle->h_rsv_handle);
        jbd2_free_handle(handle);
        return static_cast<handle_t *>(ERR_PTR(err));
    }
    handle->h_type = type;
    handle->h_line_no = line_no;
    return handle;
}

handle_t *jbd2_journal_start(journal_t *journal, int nblocks)
{
    return jbd2__journal_start(journal, nblocks, 0, 0, GFP_NOFS, 0, 0);
}

void __jbd2_journal_unreserve_handle(handle_t *handle, transaction_t *t)
{
    journal_t *journal = handle->h_journal;
    WARN_ON_ONCE(!handle->h_reserved);
    sub_reserved_credits(journal, handle->h_total_credits);
    if (t)
        atomic_sub(handle->h_total_credits, &t->t_outstanding_credits);
}

void jbd2_journal_free_reserved(handle_t *handle)
{
    journal_t *journal = handle->h_journal;
    read_lock(&journal->j_state_lock);
    __jbd2_journal_unreserve_handle(handle, journal->j_running_transaction);
    read_unlock(&journal->j_state_lock);
    jbd2_free_handle(handle);
}

int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no)
{
    journal_t *journal = handle->h_journal;
    if (WARN_ON(!handle->h_reserved)) {
        // Not a reserved handle: the caller has it running already.
        jbd2_journal_stop(handle);
        return -EIO;
    }
    if (WARN_ON(current->journal_info)) {
        jbd2_journal_free_reserved(handle);
        return -EIO;
    }
    handle->h_journal = nullptr;
    int ret = start_this_handle(journal, handle, GFP_NOFS);
    if (ret < 0) {
        handle->h_journal = journal;
        jbd2_journal_free_reserved(handle);
        return ret;
    }
    handle->h_type = type;
    handle->h_line_no = line_no;
    return 0;
}

int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal = transaction->t_journal;
    int result = 1;

    read_lock(&journal->j_state_lock);
    if (transaction->t_state != T_RUNNING)
        goto out;
    nblocks += jbd2_revoke_credits(journal, handle->h_revoke_credits_requested + revoke_records) -
               jbd2_revoke_credits(journal, handle->h_revoke_credits_requested);
    if (atomic_add_return(nblocks, &transaction->t_outstanding_credits) > journal->j_max_transaction_buffers) {
        atomic_sub(nblocks, &transaction->t_outstanding_credits);
        goto out;
    }
    handle->h_total_credits += nblocks;
    handle->h_requested_credits += nblocks;
    handle->h_revoke_credits += revoke_records;
    handle->h_revoke_credits_requested += revoke_records;
    result = 0;
out:
    read_unlock(&journal->j_state_lock);
    return result;
}

static void stop_this_handle(handle_t *handle)
{
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal = transaction->t_journal;

    J_ASSERT(journal_current_handle() == handle);
    J_ASSERT(atomic_read(&transaction->t_updates) > 0);
    current->journal_info = nullptr;
    // Revoke records this handle added may need new revoke blocks; the
    // transaction keeps the credits for those.
    int revokes = handle->h_revoke_credits_requested - handle->h_revoke_credits;
    if (revokes) {
        int rr_per_blk = journal->j_revoke_records_per_block;
        WARN_ON_ONCE(DIV_ROUND_UP(revokes, rr_per_blk) > handle->h_total_credits);
        int t_revokes = atomic_add_return(revokes, &transaction->t_outstanding_revokes);
        int revoke_blocks = DIV_ROUND_UP(t_revokes, rr_per_blk) - DIV_ROUND_UP(t_revokes - revokes, rr_per_blk);
        handle->h_total_credits -= revoke_blocks;
    }
    atomic_sub(handle->h_total_credits, &transaction->t_outstanding_credits);
    if (handle->h_rsv_handle)
        __jbd2_journal_unreserve_handle(handle->h_rsv_handle, transaction);
    if (atomic_dec_and_test(&transaction->t_updates))
        wake_up(&journal->j_wait_updates);
    memalloc_nofs_restore(handle->saved_alloc_context);
}

int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask)
{
    if (is_handle_aborted(handle))
        return 0;
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal = transaction->t_journal;
    tid_t tid = transaction->t_tid;

    stop_this_handle(handle);
    handle->h_transaction = nullptr;
    // The old transaction may be gone from here on: only its tid is used.
    read_lock(&journal->j_state_lock);
    bool need_to_start = !tid_geq(journal->j_commit_request, tid);
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    handle->h_total_credits = nblocks + jbd2_revoke_credits(journal, revoke_records);
    handle->h_revoke_credits = revoke_records;
    return start_this_handle(journal, handle, gfp_mask);
}

int jbd2_journal_restart(handle_t *handle, int nblocks) { return jbd2__journal_restart(handle, nblocks, 0, GFP_NOFS); }

int jbd2_journal_stop(handle_t *handle)
{
    transaction_t *transaction = handle->h_transaction;
    int err = 0, wait_for_commit = 0;
    tid_t tid;
    pid_t pid;

    if (--handle->h_ref > 0)
        return is_handle_aborted(handle) ? -EIO : 0;
    if (!transaction) {
        // Detached by a restart that failed: nothing to leave.
        memalloc_nofs_restore(handle->saved_alloc_context);
        goto free_and_exit;
    }
    {
        journal_t *journal = transaction->t_journal;
        tid = transaction->t_tid;
        if (is_handle_aborted(handle))
            err = -EIO;

        // Batching: a synchronous writer that is not the last one sleeps a
        // commit's length so that others can join the same commit.
        pid = current->pid;
        if (handle->h_sync && journal->j_last_sync_writer != pid && journal->j_max_batch_time) {
            journal->j_last_sync_writer = pid;
            read_lock(&journal->j_state_lock);
            u64 commit_time = journal->j_average_commit_time;
            read_unlock(&journal->j_state_lock);
            u64 lo = 1000ULL * journal->j_min_batch_time, hi = 1000ULL * journal->j_max_batch_time;
            if (commit_time > hi)
                commit_time = hi;
            if (commit_time < lo)
                commit_time = lo;
            u64 trans_time = ktime_to_ns(ktime_sub(ktime_get(), transaction->t_start_time));
            if (trans_time < commit_time) {
                ktime_t expires = ktime_add_ns(ktime_get(), commit_time);
                set_current_state(TASK_UNINTERRUPTIBLE);
                schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
            }
        }
        if (handle->h_sync)
            transaction->t_synchronous_commit = 1;
        if (handle->h_sync || time_after_eq(jiffies, transaction->t_expires)) {
            jbd2_log_start_commit(journal, tid);
            if (handle->h_sync && !(current->flags & PF_MEMALLOC))
                wait_for_commit = 1;
        }
        stop_this_handle(handle);
        if (wait_for_commit)
            err = jbd2_log_wait_commit(journal, tid);
    }
free_and_exit:
    if (handle->h_rsv_handle)
        jbd2_free_handle(handle->h_rsv_handle);
    jbd2_free_handle(handle);
    return err;
}

// Caller holds j_state_lock exclusively; it is dropped while sleeping.
void jbd2_journal_wait_updates(journal_t *journal)
{
    for (;;) {
        transaction_t *transaction = journal->j_running_transaction;
        if (!transaction)
            return;
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&transaction->t_updates)) {
            finish_wait(&journal->j_wait_updates, &wait);
            return;
        }
        write_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_wait_updates, &wait);
        write_lock(&journal->j_state_lock);
    }
}

void jbd2_journal_lock_updates(journal_t *journal)
{
    write_lock(&journal->j_state_lock);
    ++journal->j_barrier_count;
    if (atomic_read(&journal->j_reserved_credits)) {
        write_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) == 0);
        write_lock(&journal->j_state_lock);
    }
    jbd2_journal_wait_updates(journal);
    write_unlock(&journal->j_state_lock);
    // Holders of the barrier queue here, in order.
    mutex_lock(&journal->j_barrier);
}

void jbd2_journal_unlock_updates(journal_t *journal)
{
    J_ASSERT(journal->j_barrier_count != 0);
    mutex_unlock(&journal->j_barrier);
    write_lock(&journal->j_state_lock);
    --journal->j_barrier_count;
    write_unlock(&journal->j_state_lock);
    wake_up_all(&journal->j_wait_transaction_locked);
}
