// The journal's side of fast commits: excluding full commits while the
// owner writes its compact records into the fast-commit area, and handing
// out and waiting for the blocks of that area.
#include "internal.h"
#include <norix/bug.h>
#include <norix/sched.h>

int jbd2_fc_begin_commit(journal_t *journal, tid_t tid)
{
    if (is_journal_aborted(journal))
        return -EIO;
    // Replay needs a full commit to stand on.
    if (!journal->j_stats.ts_tid)
        return -EINVAL;
    write_lock(&journal->j_state_lock);
    if (tid <= journal->j_commit_sequence) {
        write_unlock(&journal->j_state_lock);
        return -EALREADY;
    }
    if (journal->j_flags & (JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING)) {
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
        write_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_fc_wait, &wait);
        return -EALREADY;
    }
    journal->j_flags |= JBD2_FAST_COMMIT_ONGOING;
    write_unlock(&journal->j_state_lock);
    jbd2_journal_lock_updates(journal);
    return 0;
}

static int __jbd2_fc_end_commit(journal_t *journal, tid_t tid, bool fallback)
{
    jbd2_journal_unlock_updates(journal);
    if (journal->j_fc_cleanup_callback)
        journal->j_fc_cleanup_callback(journal, 0, tid);
    write_lock(&journal->j_state_lock);
    journal->j_flags &= ~JBD2_FAST_COMMIT_ONGOING;
    if (fallback)
        journal->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_fc_wait);
    if (fallback)
        return jbd2_complete_transaction(journal, tid);
    return 0;
}

int jbd2_fc_end_commit(journal_t *journal) { return __jbd2_fc_end_commit(journal, 0, false); }

int jbd2_fc_end_commit_fallback(journal_t *journal)
{
    tid_t tid;
    read_lock(&journal->j_state_lock);
    tid = journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0;
    read_unlock(&journal->j_state_lock);
    return __jbd2_fc_end_commit(journal, tid, true);
}

int jbd2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out)
{
    unsigned long long pblock;
    unsigned long blocknr;
    *bh_out = nullptr;
    if (journal->j_fc_first + journal->j_fc_off >= journal->j_fc_last)
        return -EINVAL;
    blocknr = journal->j_fc_first + journal->j_fc_off;
    int off = journal->j_fc_off++;
    int ret = jbd2_journal_bmap(journal, blocknr, &pblock);
    if (ret)
        return ret;
    struct buffer_head *bh = __getblk_gfp(journal->j_dev, pblock, journal->j_blocksize, __GFP_MOVABLE);
    if (!bh)
        return -ENOMEM;
    journal->j_fc_wbuf[off] = bh;
    *bh_out = bh;
    return 0;
}

int jbd2_fc_wait_bufs(journal_t *journal, int num_blks)
{
    int j_fc_off = journal->j_fc_off;
    // Newest first: the waiter wakes as late as possible.
    for (int i = j_fc_off - 1; i >= j_fc_off - num_blks; i--) {
        struct buffer_head *bh = journal->j_fc_wbuf[i];
        wait_on_buffer(bh);
        if (unlikely(!buffer_uptodate(bh))) {
            journal->j_fc_off = i + 1;
            return -EIO;
        }
        put_bh(bh);
        journal->j_fc_wbuf[i] = nullptr;
    }
    return 0;
}

int jbd2_fc_release_bufs(journal_t *journal)
{
    for (int i = journal->j_fc_off - 1; i >= 0; i--) {
        struct buffer_head *bh = journal->j_fc_wbuf[i];
        if (!bh)
            break;
        put_bh(bh);
        journal->j_fc_wbuf[i] = nullptr;
    }
    return 0;
}
