// Journalled buffers: write, create and undo access, marking dirty in a
// handle, forgetting freed blocks, the per-transaction buffer lists and how
// buffers move between them, invalidation of truncated pages and release
// of checkpointed buffers.
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/string.h>
#include <norix/rcupdate.h>
#include <norix/wait_bit.h>
#include <norix/pagemap.h>
#include <norix/genhd.h>

static void warn_dirty_buffer(struct buffer_head *bh)
{
    pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of filesystem "
            "corruption in case of system crash.\n",
            bh->b_bdev, (unsigned long long)bh->b_blocknr);
}

static struct journal_head **list_of(transaction_t *transaction, int jlist)
{
    switch (jlist) {
    case BJ_Metadata:
        return &transaction->t_buffers;
    case BJ_Forget:
        return &transaction->t_forget;
    case BJ_Shadow:
        return &transaction->t_shadow_list;
    case BJ_Reserved:
        return &transaction->t_reserved_list;
    }
    return nullptr;
}

// Circular lists: *list points at the first element, new ones go last.
static void __blist_add_buffer(struct journal_head **list, struct journal_head *jh)
{
    if (!*list) {
        jh->b_tnext = jh->b_tprev = jh;
        *list = jh;
    } else {
        struct journal_head *first = *list, *last = first->b_tprev;
        jh->b_tprev = last;
        jh->b_tnext = first;
        last->b_tnext = first->b_tprev = jh;
    }
}

static void __blist_del_buffer(struct journal_head **list, struct journal_head *jh)
{
    if (*list == jh) {
        *list = jh->b_tnext;
        if (*list == jh)
            *list = nullptr;
    }
    jh->b_tprev->b_tnext = jh->b_tnext;
    jh->b_tnext->b_tprev = jh->b_tprev;
}

void __jbd2_journal_temp_unlink_buffer(struct journal_head *jh)
{
    transaction_t *transaction = jh->b_transaction;
    struct buffer_head *bh = jh2bh(jh);

    J_ASSERT(jh->b_jlist < BJ_Types);
    if (jh->b_jlist != BJ_None)
        J_ASSERT(transaction != nullptr);
    struct journal_head **list = nullptr;
    if (jh->b_jlist == BJ_Metadata) {
        transaction->t_nr_buffers--;
        J_ASSERT(transaction->t_nr_buffers >= 0);
    }
    if (jh->b_jlist != BJ_None)
        list = list_of(transaction, jh->b_jlist);
    if (list)
        __blist_del_buffer(list, jh);
    jh->b_jlist = BJ_None;
    if (transaction && is_journal_aborted(transaction->t_journal))
        clear_buffer_jbddirty(bh);
    else if (test_clear_buffer_jbddirty(bh))
        mark_buffer_dirty(bh); // written home by writeback from now on
}

void __jbd2_journal_unfile_buffer(struct journal_head *jh)
{
    J_ASSERT(jh->b_transaction != nullptr);
    J_ASSERT(jh->b_next_transaction == nullptr);
    __jbd2_journal_temp_unlink_buffer(jh);
    jh->b_transaction = nullptr;
}

void jbd2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh)
{
    struct buffer_head *bh = jh2bh(jh);
    get_bh(bh);
    spin_lock(&jh->b_state_lock);
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_unfile_buffer(jh);
    spin_unlock(&journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
    jbd2_journal_put_journal_head(jh);
    __brelse(bh);
}

void __jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
    struct buffer_head *bh = jh2bh(jh);
    bool was_dirty = false;

    J_ASSERT(jh->b_jlist < BJ_Types);
    J_ASSERT(jh->b_transaction == transaction || jh->b_transaction == nullptr);
    if (jh->b_transaction && jh->b_jlist == (unsigned)jlist)
        return;
    if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
        // The journal owns writing this buffer home: writeback must not see
        // it dirty.
        if (buffer_dirty(bh))
            warn_dirty_buffer(bh);
        if (test_clear_buffer_dirty(bh) || test_clear_buffer_jbddirty(bh))
            was_dirty = true;
    }
    if (jh->b_transaction)
        __jbd2_journal_temp_unlink_buffer(jh);
    else
        jbd2_journal_grab_journal_head(bh);
    jh->b_transaction = transaction;

    if (jlist == BJ_None) {
        J_ASSERT(!jh->b_committed_data);
        J_ASSERT(!jh->b_frozen_data);
        return;
    }
    if (jlist == BJ_Metadata)
        transaction->t_nr_buffers++;
    __blist_add_buffer(list_of(transaction, jlist), jh);
    jh->b_jlist = jlist;
    if (was_dirty)
        set_buffer_jbddirty(bh);
}

void jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
    spin_lock(&jh->b_state_lock);
    spin_lock(&transaction->t_journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, jlist);
    spin_unlock(&transaction->t_journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
}

bool __jbd2_journal_refile_buffer(struct journal_head *jh)
{
    struct buffer_head *bh = jh2bh(jh);
    if (jh->b_next_transaction == nullptr) {
        __jbd2_journal_unfile_buffer(jh);
        return true;
    }
    // Handed to the running transaction, which keeps the list reference.
    bool was_dirty = test_clear_buffer_jbddirty(bh);
    __jbd2_journal_temp_unlink_buffer(jh);
    WRITE_ONCE(jh->b_transaction, jh->b_next_transaction);
    WRITE_ONCE(jh->b_next_transaction, nullptr);
    int jlist;
    if (buffer_freed(bh))
        jlist = BJ_Forget;
    else if (jh->b_modified)
        jlist = BJ_Metadata;
    else
        jlist = BJ_Reserved;
    __jbd2_journal_file_buffer(jh, jh->b_transaction, jlist);
    J_ASSERT(jh->b_transaction->t_state == T_RUNNING);
    if (was_dirty)
        set_buffer_jbddirty(bh);
    return false;
}

void jbd2_journal_refile_buffer(journal_t *journal, struct journal_head *jh)
{
    spin_lock(&jh->b_state_lock);
    spin_lock(&journal->j_list_lock);
    bool drop = __jbd2_journal_refile_buffer(jh);
    spin_unlock(&journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
    if (drop)
        jbd2_journal_put_journal_head(jh);
}

static void jbd2_freeze_jh_data(struct journal_head *jh)
{
    struct buffer_head *bh = jh2bh(jh);
    if (!buffer_uptodate(bh)) {
        pr_err("JBD2 unexpected failure: %s: %s;\n", __func__, "buffer_uptodate(bh)");
        pr_err("Possible IO failure.\n\n");
    }
    jbd2_buffer_frozen_trigger(jh, bh->b_data, jh->b_triggers);
    memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
    jh->b_frozen_triggers = jh->b_triggers;
}

static int do_get_write_access(handle_t *handle, struct journal_head *jh, int force_copy)
{
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal = transaction->t_journal;
    struct buffer_head *bh = jh2bh(jh);
    char *frozen_buffer = nullptr;
    int error = 0;

repeat:
    lock_buffer(bh);
    spin_lock(&jh->b_state_lock);
    if (buffer_dirty(bh) && jh->b_transaction) {
        warn_dirty_buffer(bh);
        clear_buffer_dirty(bh);
        set_buffer_jbddirty(bh);
    }
    if (is_handle_aborted(handle)) {
        spin_unlock(&jh->b_state_lock);
        unlock_buffer(bh);
        error = -EROFS;
        goto out;
    }
    if (jh->b_transaction == transaction || jh->b_next_transaction == transaction) {
        unlock_buffer(bh);
        goto done;
    }
    jh->b_modified = 0;
    if (!jh->b_transaction) {
        J_ASSERT(!jh->b_next_transaction);
        spin_lock(&journal->j_list_lock);
        if (test_clear_buffer_dirty(bh))
            set_buffer_jbddirty(bh);
        // The fast path must see b_modified cleared before the owner.
        smp_wmb();
        __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
        spin_unlock(&journal->j_list_lock);
        unlock_buffer(bh);
        goto done;
    }
    // Owned by the committing transaction.
    J_ASSERT(jh->b_transaction == journal->j_committing_transaction);
    J_ASSERT(!jh->b_next_transaction);
    unlock_buffer(bh);
    if (jh->b_frozen_data)
        goto attach_next;
    if (buffer_shadow(bh)) {
        // Its log copy is being written from the buffer itself.
        spin_unlock(&jh->b_state_lock);
        wait_on_bit_io(&bh->b_state, BH_Shadow, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    if (jh->b_jlist == BJ_Metadata || force_copy) {
        if (!frozen_buffer) {
            spin_unlock(&jh->b_state_lock);
            frozen_buffer = static_cast<char *>(jbd2_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL));
            goto repeat;
        }
        jh->b_frozen_data = frozen_buffer;
        frozen_buffer = nullptr;
        jbd2_freeze_jh_data(jh);
    }
attach_next:
    smp_wmb();
    WRITE_ONCE(jh->b_next_transaction, transaction);
done:
    spin_unlock(&jh->b_state_lock);
    jbd2_journal_cancel_revoke(handle, jh);
out:
    if (frozen_buffer)
        jbd2_free(frozen_buffer, bh->b_size);
    return error;
}

// Access already granted to this handle's transaction, seen without locks.
static bool jbd2_write_access_granted(handle_t *handle, struct buffer_head *bh, bool undo)
{
    bool ret = false;
    if (buffer_dirty(bh))
        return false;
    rcu_read_lock();
    if (!buffer_jbd(bh))
        goto out;
    {
        struct journal_head *jh = static_cast<struct journal_head *>(READ_ONCE(bh->b_private));
        if (!jh)
            goto out;
        if (undo && !jh->b_committed_data)
            goto out;
        if (READ_ONCE(jh->b_transaction) != handle->h_transaction &&
            READ_ONCE(jh->b_next_transaction) != handle->h_transaction)
            goto out;
        // The head may have been freed and reused for another buffer.
        smp_mb();
        if (unlikely(jh->b_bh != bh))
            goto out;
        ret = true;
    }
out:
    rcu_read_unlock();
    return ret;
}

int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    if (jbd2_write_access_granted(handle, bh, false))
        return 0;
    struct journal_head *jh = jbd2_journal_add_journal_head(bh);
    int rc = do_get_write_access(handle, jh, 0);
    jbd2_journal_put_journal_head(jh);
    return rc;
}

int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh)
{
    transaction_t *transaction = handle->h_transaction;
    struct journal_head *jh = jbd2_journal_add_journal_head(bh);
    int err = 0;

    if (is_handle_aborted(handle)) {
        err = -EROFS;
        goto out;
    }
    {
        journal_t *journal = transaction->t_journal;
        spin_lock(&jh->b_state_lock);
        J_ASSERT(jh->b_transaction == transaction || jh->b_transaction == nullptr ||
                 (jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == BJ_Forget));
        J_ASSERT(jh->b_next_transaction == nullptr);
        J_ASSERT(buffer_locked(jh2bh(jh)));
        if (jh->b_transaction == nullptr) {
            clear_buffer_dirty(jh2bh(jh));
            jh->b_modified = 0;
            spin_lock(&journal->j_list_lock);
            __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
            spin_unlock(&journal->j_list_lock);
        } else if (jh->b_transaction == journal->j_committing_transaction) {
            jh->b_modified = 0;
            spin_lock(&journal->j_list_lock);
            WRITE_ONCE(jh->b_next_transaction, transaction);
            spin_unlock(&journal->j_list_lock);
        }
        spin_unlock(&jh->b_state_lock);
        // A block freed and reallocated in one transaction must not stay
        // revoked.
        jbd2_journal_cancel_revoke(handle, jh);
    }
out:
    jbd2_journal_put_journal_head(jh);
    return err;
}

int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh)
{
    char *committed_data = nullptr;
    if (is_handle_aborted(handle))
        return -EROFS;
    if (jbd2_write_access_granted(handle, bh, true))
        return 0;
    struct journal_head *jh = jbd2_journal_add_journal_head(bh);
    // The committing transaction logs a frozen copy: the live buffer may
    // change under it from now on.
    int err = do_get_write_access(handle, jh, 1);
    if (err)
        goto out;
repeat:
    if (!jh->b_committed_data)
        committed_data = static_cast<char *>(jbd2_alloc(jh2bh(jh)->b_size, GFP_NOFS | __GFP_NOFAIL));
    spin_lock(&jh->b_state_lock);
    if (!jh->b_committed_data) {
        if (!committed_data) {
            spin_unlock(&jh->b_state_lock);
            goto repeat;
        }
        jh->b_committed_data = committed_data;
        committed_data = nullptr;
        memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
    }
    spin_unlock(&jh->b_state_lock);
out:
    jbd2_journal_put_journal_head(jh);
    if (committed_data)
        jbd2_free(committed_data, bh->b_size);
    return err;
}

void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_buffer_trigger_type *type)
{
    struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
    if (WARN_ON_ONCE(!jh))
        return;
    jh->b_triggers = type;
    jbd2_journal_put_journal_head(jh);
}

int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh)
{
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal;
    struct journal_head *jh;
    int ret = 0;

    if (!buffer_jbd(bh))
        return -EUCLEAN;
    jh = bh2jh(bh);
    // Unlocked check first; rechecked under the lock below.
    if (READ_ONCE(jh->b_transaction) != transaction && READ_ONCE(jh->b_next_transaction) != transaction) {
        spin_lock(&jh->b_state_lock);
        J_ASSERT(jh->b_transaction == transaction || jh->b_next_transaction == transaction);
        spin_unlock(&jh->b_state_lock);
    }
    if (jh->b_modified == 1) {
        // Already dirtied by this transaction: it must be on its metadata
        // list.
        if (READ_ONCE(jh->b_transaction) == transaction && READ_ONCE(jh->b_jlist) != BJ_Metadata) {
            spin_lock(&jh->b_state_lock);
            if (jh->b_transaction == transaction && jh->b_jlist != BJ_Metadata)
                pr_err("JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu jlist=%u\n",
                       handle->h_type, handle->h_line_no, (unsigned long long)bh->b_blocknr, jh->b_jlist);
            J_ASSERT(jh->b_transaction != transaction || jh->b_jlist == BJ_Metadata);
            spin_unlock(&jh->b_state_lock);
        }
        return 0;
    }

    spin_lock(&jh->b_state_lock);
    if (is_handle_aborted(handle)) {
        ret = -EROFS;
        goto out_unlock_bh;
    }
    journal = transaction->t_journal;
    if (jh->b_modified == 0) {
        // First change by this transaction: it costs one credit.
        if (WARN_ON_ONCE(jbd2_handle_buffer_credits(handle) <= 0)) {
            ret = -ENOSPC;
            goto out_unlock_bh;
        }
        jh->b_modified = 1;
        handle->h_total_credits--;
    }
    if (jh->b_transaction == transaction && jh->b_jlist == BJ_Metadata) {
        if (unlikely(transaction != journal->j_running_transaction)) {
            pr_err("JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, jh->b_transaction,
                   jh->b_transaction ? jh->b_transaction->t_tid : 0, journal->j_running_transaction,
                   journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
            ret = -EINVAL;
        }
        goto out_unlock_bh;
    }
    set_buffer_jbddirty(bh);
    if (jh->b_transaction != transaction) {
        if (unlikely(jh->b_transaction != journal->j_committing_transaction ||
                     jh->b_next_transaction != transaction)) {
            pr_err("jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), "
                   "jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, transaction, transaction->t_tid,
                   jh->b_transaction, jh->b_transaction ? jh->b_transaction->t_tid : 0,
                   jh->b_next_transaction, jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0,
                   jh->b_jlist);
            WARN_ON(1);
            ret = -EINVAL;
        }
        // Refiled to this transaction when the commit is done with it.
        goto out_unlock_bh;
    }
    J_ASSERT(jh->b_frozen_data == nullptr);
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, BJ_Metadata);
    spin_unlock(&journal->j_list_lock);
out_unlock_bh:
    spin_unlock(&jh->b_state_lock);
    return ret;
}

int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh)
{
    transaction_t *transaction = handle->h_transaction;
    journal_t *journal;
    struct journal_head *jh;
    int drop_reserve = 0, err = 0, was_modified;

    if (is_handle_aborted(handle)) {
        __brelse(bh);
        return -EROFS;
    }
    journal = transaction->t_journal;
    jh = jbd2_journal_grab_journal_head(bh);
    if (!jh) {
        __bforget(bh);
        return 0;
    }
    spin_lock(&jh->b_state_lock);
    // An undo-protected bitmap block is never freed as metadata.
    if (jh->b_committed_data) {
        pr_err("JBD2 unexpected failure: %s: %s;\n", __func__, "!jh->b_committed_data");
        pr_err("inconsistent data on disk\n");
        err = -EIO;
        goto drop;
    }
    was_modified = jh->b_modified;
    jh->b_modified = 0;
    if (jh->b_transaction == transaction) {
        J_ASSERT(!jh->b_frozen_data);
        clear_buffer_dirty(bh);
        clear_buffer_jbddirty(bh);
        if (was_modified)
            drop_reserve = 1;
        spin_lock(&journal->j_list_lock);
        if (jh->b_cp_transaction) {
            // Its commit retires the older checkpoint entry.
            __jbd2_journal_temp_unlink_buffer(jh);
            __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
        } else {
            __jbd2_journal_unfile_buffer(jh);
            jbd2_journal_put_journal_head(jh);
        }
        spin_unlock(&journal->j_list_lock);
    } else if (jh->b_transaction) {
        J_ASSERT(jh->b_transaction == journal->j_committing_transaction);
        set_buffer_freed(bh);
        if (!jh->b_next_transaction) {
            spin_lock(&journal->j_list_lock);
            jh->b_next_transaction = transaction;
            spin_unlock(&journal->j_list_lock);
        } else {
            J_ASSERT(jh->b_next_transaction == transaction);
            if (was_modified)
                drop_reserve = 1;
        }
    } else {
        spin_lock(&journal->j_list_lock);
        if (!jh->b_cp_transaction) {
            spin_unlock(&journal->j_list_lock);
            goto drop;
        }
        if (!buffer_dirty(bh)) {
            __jbd2_journal_remove_checkpoint(jh);
            spin_unlock(&journal->j_list_lock);
            goto drop;
        }
        clear_buffer_dirty(bh);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
        spin_unlock(&journal->j_list_lock);
    }
drop:
    __brelse(bh);
    spin_unlock(&jh->b_state_lock);
    jbd2_journal_put_journal_head(jh);
    if (drop_reserve)
        handle->h_total_credits++; // the credit spent on it comes back
    return err;
}

// Hands a buffer with a checkpoint entry to a transaction as forgotten.
static bool __dispose_buffer(struct journal_head *jh, transaction_t *transaction)
{
    struct buffer_head *bh = jh2bh(jh);
    if (jh->b_cp_transaction) {
        __jbd2_journal_temp_unlink_buffer(jh);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
        clear_buffer_jbddirty(bh);
        return false;
    }
    __jbd2_journal_unfile_buffer(jh);
    jbd2_journal_put_journal_head(jh);
    return true;
}

static int journal_unmap_buffer(journal_t *journal, struct buffer_head *bh, bool partial_page)
{
    struct journal_head *jh;
    transaction_t *transaction;
    bool may_free = true;

    if (!buffer_jbd(bh))
        goto zap_buffer_unlocked;
    write_lock(&journal->j_state_lock);
    jh = jbd2_journal_grab_journal_head(bh);
    if (!jh)
        goto zap_buffer_no_jh;
    spin_lock(&jh->b_state_lock);
    spin_lock(&journal->j_list_lock);
    jh->b_modified = 0;
    transaction = jh->b_transaction;
    if (transaction == nullptr) {
        if (!jh->b_cp_transaction)
            goto zap_buffer;
        if (!buffer_dirty(bh)) {
            __jbd2_journal_remove_checkpoint(jh);
            goto zap_buffer;
        }
        if (journal->j_running_transaction) {
            may_free = __dispose_buffer(jh, journal->j_running_transaction);
            goto zap_buffer;
        }
        if (journal->j_committing_transaction) {
            may_free = __dispose_buffer(jh, journal->j_committing_transaction);
            goto zap_buffer;
        }
        clear_buffer_jbddirty(bh);
        __jbd2_journal_remove_checkpoint(jh);
        goto zap_buffer;
    }
    if (transaction == journal->j_committing_transaction) {
        if (partial_page) {
            // Unmapped already: nothing depends on this buffer any more.
            spin_unlock(&journal->j_list_lock);
            spin_unlock(&jh->b_state_lock);
            write_unlock(&journal->j_state_lock);
            jbd2_journal_put_journal_head(jh);
            return bh->b_bdev ? -EBUSY : 0;
        }
        set_buffer_freed(bh);
        if (journal->j_running_transaction && buffer_jbddirty(bh))
            jh->b_next_transaction = journal->j_running_transaction;
        jh->b_modified = 0;
        spin_unlock(&journal->j_list_lock);
        spin_unlock(&jh->b_state_lock);
        write_unlock(&journal->j_state_lock);
        jbd2_journal_put_journal_head(jh);
        return 0;
    }
    J_ASSERT(transaction == journal->j_running_transaction);
    may_free = __dispose_buffer(jh, transaction);

zap_buffer:
    jh->b_modified = 0;
    spin_unlock(&journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
    jbd2_journal_put_journal_head(jh);
zap_buffer_no_jh:
    write_unlock(&journal->j_state_lock);
zap_buffer_unlocked:
    clear_buffer_dirty(bh);
    J_ASSERT(!buffer_jbddirty(bh));
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    bh->b_bdev = nullptr;
    return may_free;
}

int jbd2_journal_invalidate_folio(journal_t *journal, struct folio *folio, size_t offset, size_t length)
{
    struct buffer_head *head, *bh, *next;
    unsigned int stop = offset + length, curr_off = 0;
    bool partial_page = offset || length < folio_size(folio);
    int may_free = 1;

    J_ASSERT(folio_test_locked(folio));
    head = folio_buffers(folio);
    if (!head)
        return 0;
    bh = head;
    do {
        unsigned int next_off = curr_off + bh->b_size;
        next = bh->b_this_page;
        if (next_off > stop)
            return 0;
        if (offset <= curr_off) {
            lock_buffer(bh);
            int ret = journal_unmap_buffer(journal, bh, partial_page);
            unlock_buffer(bh);
            if (ret < 0)
                return ret;
            may_free &= ret;
        }
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (!partial_page && may_free && try_to_free_buffers(folio))
        J_ASSERT(!folio_buffers(folio));
    return 0;
}

bool jbd2_journal_try_to_free_buffers(journal_t *journal, struct folio *folio)
{
    struct buffer_head *head = folio_buffers(folio), *bh = head;
    bool has_jh = false;
    do {
        struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
        if (!jh)
            continue;
        spin_lock(&jh->b_state_lock);
        if (!jh->b_transaction && jh->b_cp_transaction) {
            spin_lock(&journal->j_list_lock);
            jbd2_journal_try_remove_checkpoint(jh);
            spin_unlock(&journal->j_list_lock);
        }
        spin_unlock(&jh->b_state_lock);
        jbd2_journal_put_journal_head(jh);
        if (buffer_jbd(bh))
            has_jh = true;
    } while ((bh = bh->b_this_page) != head);
    if (has_jh)
        return false;
    return try_to_free_buffers(folio);
}
