// The commit: lock the running transaction, wait for its handles, write
// its ordered data, its revoke records, its metadata through log copies
// described by descriptor tags, then the commit block; hand the logged
// buffers to the checkpoint. A transaction is valid on disk only once its
// commit block is, and that block never reaches the disk before what it
// vouches for (unless async commit lets replay check it by checksums).
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/string.h>
#include <norix/jiffies.h>
#include <norix/blkdev.h>
#include <norix/timekeeping.h>
#include <norix/wait_bit.h>
#include <norix/crc32.h>
#include <norix/sched.h>
#include <norix/pagemap.h>

void journal_end_buffer_io_sync(struct buffer_head *bh, int uptodate)
{
    struct buffer_head *orig_bh = static_cast<struct buffer_head *>(bh->b_private);
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    if (orig_bh) {
        // The journalled buffer may be changed again from here on.
        clear_bit_unlock(BH_Shadow, &orig_bh->b_state);
        smp_mb__after_atomic();
        wake_up_bit(&orig_bh->b_state, BH_Shadow);
    }
    unlock_buffer(bh);
}

// A truncated file's page whose last buffer the commit just let go.
static void release_buffer_page(struct buffer_head *bh)
{
    if (buffer_dirty(bh) || atomic_read(&bh->b_count) != 1)
        goto nope;
    {
        struct folio *folio = bh->b_folio;
        if (!folio || folio->mapping)
            goto nope;
        if (!folio_trylock(folio))
            goto nope;
        folio_get(folio);
        __brelse(bh);
        try_to_free_buffers(folio);
        folio_unlock(folio);
        folio_put(folio);
        return;
    }
nope:
    __brelse(bh);
}

static void jbd2_commit_block_csum_set(journal_t *j, struct buffer_head *bh)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return;
    auto *h = reinterpret_cast<struct commit_header *>(bh->b_data);
    h->h_chksum_type = 0;
    h->h_chksum_size = 0;
    h->h_chksum[0] = 0;
    h->h_chksum[0] = cpu_to_be32(jbd2_chksum(j, j->j_csum_seed, bh->b_data, j->j_blocksize));
}

static int journal_submit_commit_record(journal_t *journal, transaction_t *commit_transaction,
                                        struct buffer_head **cbh, u32 crc32_sum)
{
    struct timespec64 now;
    blk_opf_t write_flags = REQ_OP_WRITE | JBD2_JOURNAL_REQ_FLAGS;

    *cbh = nullptr;
    if (is_journal_aborted(journal))
        return 0;
    struct buffer_head *bh = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_COMMIT_BLOCK);
    if (!bh)
        return 1;
    auto *tmp = reinterpret_cast<struct commit_header *>(bh->b_data);
    ktime_get_coarse_real_ts64(&now);
    tmp->h_commit_sec = cpu_to_be64(now.tv_sec);
    tmp->h_commit_nsec = cpu_to_be32(now.tv_nsec);
    if (jbd2_has_feature_checksum(journal)) {
        tmp->h_chksum_type = JBD2_CRC32_CHKSUM;
        tmp->h_chksum_size = JBD2_CRC32_CHKSUM_SIZE;
        tmp->h_chksum[0] = cpu_to_be32(crc32_sum);
    }
    jbd2_commit_block_csum_set(journal, bh);

    lock_buffer(bh);
    clear_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    bh->b_end_io = journal_end_buffer_io_sync;
    if ((journal->j_flags & JBD2_BARRIER) && !jbd2_has_feature_async_commit(journal))
        write_flags |= REQ_PREFLUSH | REQ_FUA;
    submit_bh(write_flags, bh);
    *cbh = bh;
    return 0;
}

static int journal_wait_on_commit_record(journal_t *journal, struct buffer_head *bh)
{
    int ret = 0;
    clear_buffer_dirty(bh);
    wait_on_buffer(bh);
    if (unlikely(!buffer_uptodate(bh)))
        ret = -EIO;
    put_bh(bh);
    return ret;
}

static int journal_submit_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
    struct jbd2_inode *jinode;
    int err, ret = 0;

    spin_lock(&journal->j_list_lock);
    list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
        if (!(jinode->i_flags & JI_WRITE_DATA))
            continue;
        jinode->i_flags |= JI_COMMIT_RUNNING;
        spin_unlock(&journal->j_list_lock);
        if (journal->j_submit_inode_data_buffers) {
            err = journal->j_submit_inode_data_buffers(jinode);
            if (!ret)
                ret = err;
        }
        spin_lock(&journal->j_list_lock);
        J_ASSERT(jinode->i_transaction == commit_transaction);
        jinode->i_flags &= ~JI_COMMIT_RUNNING;
        smp_mb();
        wake_up_bit(&jinode->i_flags, __JI_COMMIT_RUNNING);
    }
    spin_unlock(&journal->j_list_lock);
    return ret;
}

static int journal_finish_inode_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
    struct jbd2_inode *jinode, *next_i;
    int err, ret = 0;

    spin_lock(&journal->j_list_lock);
    list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
        if (!(jinode->i_flags & JI_WAIT_DATA))
            continue;
        jinode->i_flags |= JI_COMMIT_RUNNING;
        spin_unlock(&journal->j_list_lock);
        if (journal->j_finish_inode_data_buffers) {
            err = journal->j_finish_inode_data_buffers(jinode);
            if (!ret)
                ret = err;
        }
        spin_lock(&journal->j_list_lock);
        jinode->i_flags &= ~JI_COMMIT_RUNNING;
        smp_mb();
        wake_up_bit(&jinode->i_flags, __JI_COMMIT_RUNNING);
    }
    list_for_each_entry_safe(jinode, next_i, &commit_transaction->t_inode_list, i_list) {
        list_del(&jinode->i_list);
        if (jinode->i_next_transaction) {
            jinode->i_transaction = jinode->i_next_transaction;
            jinode->i_next_transaction = nullptr;
            list_add(&jinode->i_list, &jinode->i_transaction->t_inode_list);
        } else {
            jinode->i_transaction = nullptr;
            jinode->i_dirty_start = 0;
            jinode->i_dirty_end = 0;
        }
    }
    spin_unlock(&journal->j_list_lock);
    return ret;
}

static u32 jbd2_checksum_data(u32 crc32_sum, struct buffer_head *bh)
{
    return crc32_be(crc32_sum, reinterpret_cast<const u8 *>(bh->b_data), bh->b_size);
}

static void write_tag_block(journal_t *j, journal_block_tag_t *tag, unsigned long long block)
{
    tag->t_blocknr = cpu_to_be32(block & (u32)~0);
    if (jbd2_has_feature_64bit(j))
        tag->t_blocknr_high = cpu_to_be32((block >> 31) >> 1);
}

static void jbd2_block_tag_csum_set(journal_t *j, journal_block_tag_t *tag, struct buffer_head *bh, u32 sequence)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return;
    __be32 seq = cpu_to_be32(sequence);
    u32 csum32 = jbd2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
    csum32 = jbd2_chksum(j, csum32, bh->b_data, bh->b_size);
    if (jbd2_has_feature_csum3(j))
        reinterpret_cast<journal_block_tag3_t *>(tag)->t_checksum = cpu_to_be32(csum32);
    else
        tag->t_checksum = cpu_to_be16(csum32);
}

static void jbd2_add_stats(journal_t *journal, struct transaction_stats_s *stats)
{
    spin_lock(&journal->j_history_lock);
    journal->j_stats.ts_tid++;
    journal->j_stats.ts_requested += stats->ts_requested;
    journal->j_stats.run.rs_wait += stats->run.rs_wait;
    journal->j_stats.run.rs_request_delay += stats->run.rs_request_delay;
    journal->j_stats.run.rs_running += stats->run.rs_running;
    journal->j_stats.run.rs_locked += stats->run.rs_locked;
    journal->j_stats.run.rs_flushing += stats->run.rs_flushing;
    journal->j_stats.run.rs_logging += stats->run.rs_logging;
    journal->j_stats.run.rs_handle_count += stats->run.rs_handle_count;
    journal->j_stats.run.rs_blocks += stats->run.rs_blocks;
    journal->j_stats.run.rs_blocks_logged += stats->run.rs_blocks_logged;
    spin_unlock(&journal->j_history_lock);
}

static unsigned long jiffies_delta(unsigned long start, unsigned long end) { return end - start; }

void jbd2_journal_commit_transaction(journal_t *journal)
{
    struct transaction_stats_s stats;
    transaction_t *commit_transaction;
    struct journal_head *jh;
    struct buffer_head *descriptor = nullptr;
    struct buffer_head *cbh = nullptr;
    struct blk_plug plug;
    int bufs = 0, flags = 0, err = 0, first_tag = 0, tag_flag;
    unsigned long long blocknr;
    ktime_t start_time;
    u64 commit_time;
    char *tagp = nullptr;
    int space_left = 0;
    int csum_size = 0;
    LIST_HEAD(io_bufs);
    LIST_HEAD(log_bufs);
    u32 crc32_sum = ~0U;
    unsigned long first_block = 0;
    tid_t first_tid = 0;
    int update_tail = 0;

    if (jbd2_journal_has_csum_v2or3(journal))
        csum_size = sizeof(struct jbd2_journal_block_tail);

    // 1. A clean journal on disk first learns where the log now starts.
    if (journal->j_flags & JBD2_FLUSHED) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, 0);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    J_ASSERT(journal->j_running_transaction != nullptr);
    J_ASSERT(journal->j_committing_transaction == nullptr);

    // 2. No fast commit while this one runs.
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    while (journal->j_flags & JBD2_FAST_COMMIT_ONGOING) {
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
        write_unlock(&journal->j_state_lock);
        schedule();
        write_lock(&journal->j_state_lock);
        finish_wait(&journal->j_fc_wait, &wait);
    }
    write_unlock(&journal->j_state_lock);

    // 3. Lock the transaction.
    commit_transaction = journal->j_running_transaction;
    write_lock(&journal->j_state_lock);
    journal->j_fc_off = 0;
    J_ASSERT(commit_transaction->t_state == T_RUNNING);
    commit_transaction->t_state = T_LOCKED;
    stats.ts_tid = 0;
    stats.run.rs_wait = commit_transaction->t_max_wait;
    stats.run.rs_request_delay = 0;
    stats.run.rs_locked = jiffies;
    if (commit_transaction->t_requested)
        stats.run.rs_request_delay = jiffies_delta(commit_transaction->t_requested, stats.run.rs_locked);
    stats.run.rs_running = jiffies_delta(commit_transaction->t_start, stats.run.rs_locked);

    // 4. Wait for the open handles.
    jbd2_journal_wait_updates(journal);
    commit_transaction->t_state = T_SWITCH;
    J_ASSERT(atomic_read(&commit_transaction->t_outstanding_credits) <= journal->j_max_transaction_buffers);

    // 5. Buffers with write access but no change leave the transaction.
    while (commit_transaction->t_reserved_list) {
        jh = commit_transaction->t_reserved_list;
        if (jh->b_committed_data) {
            struct buffer_head *bh = jh2bh(jh);
            spin_lock(&jh->b_state_lock);
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            spin_unlock(&jh->b_state_lock);
        }
        jbd2_journal_refile_buffer(journal, jh);
    }
    write_unlock(&journal->j_state_lock);

    // 6. Drop checkpoint entries writeback has already taken home.
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_clean_checkpoint_list(journal, false);
    spin_unlock(&journal->j_list_lock);

    // 7. Revokes from now on belong to the next transaction.
    jbd2_clear_buffer_revoked_flags(journal);
    jbd2_journal_switch_revoke_table(journal);

    // 8. Switch: new handles may start the next transaction.
    write_lock(&journal->j_state_lock);
    atomic_sub(atomic_read(&journal->j_reserved_credits), &commit_transaction->t_outstanding_credits);
    stats.run.rs_flushing = jiffies;
    stats.run.rs_locked = jiffies_delta(stats.run.rs_locked, stats.run.rs_flushing);
    commit_transaction->t_state = T_FLUSH;
    journal->j_committing_transaction = commit_transaction;
    journal->j_running_transaction = nullptr;
    start_time = ktime_get();
    commit_transaction->t_log_start = journal->j_head;
    wake_up_all(&journal->j_wait_transaction_locked);
    write_unlock(&journal->j_state_lock);

    // 9. Ordered data goes out before the metadata that refers to it.
    err = journal_submit_data_buffers(journal, commit_transaction);
    if (err)
        jbd2_journal_abort(journal, err);

    // 10. Revoke records.
    blk_start_plug(&plug);
    jbd2_journal_write_revoke_records(commit_transaction, &log_bufs);

    // 11.
    write_lock(&journal->j_state_lock);
    commit_transaction->t_state = T_COMMIT;
    write_unlock(&journal->j_state_lock);
    stats.run.rs_logging = jiffies;
    stats.run.rs_flushing = jiffies_delta(stats.run.rs_flushing, stats.run.rs_logging);
    stats.run.rs_blocks = commit_transaction->t_nr_buffers;
    stats.run.rs_blocks_logged = 0;
    J_ASSERT(commit_transaction->t_nr_buffers <= atomic_read(&commit_transaction->t_outstanding_credits));

    // 12. Log the metadata.
    err = 0;
    bufs = 0;
    descriptor = nullptr;
    while (commit_transaction->t_buffers) {
        jh = commit_transaction->t_buffers;
        if (is_journal_aborted(journal)) {
            clear_buffer_jbddirty(jh2bh(jh));
            if (jh->b_frozen_data)
                jbd2_buffer_abort_trigger(jh, jh->b_frozen_triggers);
            else
                jbd2_buffer_abort_trigger(jh, jh->b_triggers);
            jbd2_journal_refile_buffer(journal, jh);
            // Finish whatever descriptor is already prepared.
            if (!commit_transaction->t_buffers)
                goto start_journal_io;
            continue;
        }
        if (!descriptor) {
            J_ASSERT(bufs == 0);
            descriptor = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_DESCRIPTOR_BLOCK);
            if (!descriptor) {
                jbd2_journal_abort(journal, -EIO);
                continue;
            }
            tagp = &descriptor->b_data[sizeof(journal_header_t)];
            space_left = descriptor->b_size - sizeof(journal_header_t);
            first_tag = 1;
            set_buffer_jwrite(descriptor);
            set_buffer_dirty(descriptor);
            journal->j_wbuf[bufs++] = descriptor;
            list_add_tail(&descriptor->b_assoc_buffers, &log_bufs);
        }
        err = jbd2_journal_next_log_block(journal, &blocknr);
        if (err) {
            jbd2_journal_abort(journal, err);
            continue;
        }
        atomic_dec(&commit_transaction->t_outstanding_credits);
        // The reference keeps the buffer while its log copy is written.
        get_bh(jh2bh(jh));
        set_bit(BH_JWrite, &jh2bh(jh)->b_state);
        flags = jbd2_journal_write_metadata_buffer(commit_transaction, jh, &journal->j_wbuf[bufs], blocknr);
        if (flags < 0) {
            jbd2_journal_abort(journal, flags);
            __brelse(jh2bh(jh));
            goto start_journal_io;
        }
        list_add_tail(&journal->j_wbuf[bufs]->b_assoc_buffers, &io_bufs);

        tag_flag = 0;
        if (flags & 1)
            tag_flag |= JBD2_FLAG_ESCAPE;
        if (!first_tag)
            tag_flag |= JBD2_FLAG_SAME_UUID;
        {
            auto *tag = reinterpret_cast<journal_block_tag_t *>(tagp);
            int tag_bytes = journal_tag_bytes(journal);
            write_tag_block(journal, tag, jh2bh(jh)->b_blocknr);
            if (jbd2_has_feature_csum3(journal))
                reinterpret_cast<journal_block_tag3_t *>(tag)->t_flags = cpu_to_be32(tag_flag);
            else
                tag->t_flags = cpu_to_be16(tag_flag);
            jbd2_block_tag_csum_set(journal, tag, journal->j_wbuf[bufs], commit_transaction->t_tid);
            tagp += tag_bytes;
            space_left -= tag_bytes;
            bufs++;
            if (first_tag) {
                memcpy(tagp, journal->j_uuid, 16);
                tagp += 16;
                space_left -= 16;
                first_tag = 0;
            }
            // A descriptor is closed while a tag, the UUID slack and its
            // tail still fit.
            if (bufs == journal->j_wbufsize || commit_transaction->t_buffers == nullptr ||
                space_left < tag_bytes + 16 + csum_size) {
                if (jbd2_has_feature_csum3(journal))
                    reinterpret_cast<journal_block_tag3_t *>(tag)->t_flags |= cpu_to_be32(JBD2_FLAG_LAST_TAG);
                else
                    tag->t_flags |= cpu_to_be16(JBD2_FLAG_LAST_TAG);
                goto start_journal_io;
            }
        }
        continue;

    start_journal_io:
        if (descriptor)
            jbd2_descriptor_block_csum_set(journal, descriptor);
        for (int i = 0; i < bufs; i++) {
            struct buffer_head *bh = journal->j_wbuf[i];
            if (jbd2_has_feature_checksum(journal))
                crc32_sum = jbd2_checksum_data(crc32_sum, bh);
            lock_buffer(bh);
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
            bh->b_end_io = journal_end_buffer_io_sync;
            submit_bh(REQ_OP_WRITE | JBD2_JOURNAL_REQ_FLAGS, bh);
        }
        descriptor = nullptr;
        bufs = 0;
    }

    // 13. Wait for the ordered data.
    err = journal_finish_inode_data_buffers(journal, commit_transaction);
    if (err) {
        pr_warn("JBD2: Detected IO errors while flushing file data on %s\n", journal->j_devname);
        if (journal->j_flags & JBD2_ABORT_ON_SYNCDATA_ERR)
            jbd2_journal_abort(journal, err);
        err = 0;
    }

    // 14. Where the log will start once this transaction is durable.
    update_tail = jbd2_journal_get_log_tail(journal, &first_tid, &first_block);
    write_lock(&journal->j_state_lock);
    if (update_tail) {
        long freed = first_block - journal->j_tail;
        if (first_block < journal->j_tail)
            freed += journal->j_last - journal->j_first;
        // Superblock writes are worth it only for a transaction's worth.
        if (freed < journal->j_max_transaction_buffers)
            update_tail = 0;
    }
    J_ASSERT(commit_transaction->t_state == T_COMMIT);
    commit_transaction->t_state = T_COMMIT_DFLUSH;
    write_unlock(&journal->j_state_lock);

    // 15. A separate log device: the data device must hold the file data
    // before the commit record says it does.
    if (commit_transaction->t_need_data_flush && journal->j_fs_dev != journal->j_dev &&
        (journal->j_flags & JBD2_BARRIER))
        blkdev_issue_flush(journal->j_fs_dev);

    // 16. Async commit: checksums let replay judge the record alone.
    if (jbd2_has_feature_async_commit(journal)) {
        int ret = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (ret)
            jbd2_journal_abort(journal, ret);
    }
    blk_finish_plug(&plug);

    // 18. Wait for the log copies, newest first.
    while (!list_empty(&io_bufs)) {
        struct buffer_head *bh = list_entry(io_bufs.prev, struct buffer_head, b_assoc_buffers);
        wait_on_buffer(bh);
        if (unlikely(!buffer_uptodate(bh)))
            err = -EIO;
        list_del_init(&bh->b_assoc_buffers);
        stats.run.rs_blocks_logged++;
        // The temporary head is ours alone now.
        put_bh(bh);
        J_ASSERT(atomic_read(&bh->b_count) == 0);
        bh->b_private = nullptr;
        free_buffer_head(bh);

        jh = commit_transaction->t_shadow_list->b_tprev;
        bh = jh2bh(jh);
        clear_buffer_jwrite(bh);
        J_ASSERT(buffer_jbddirty(bh));
        J_ASSERT(!buffer_shadow(bh));
        jbd2_journal_file_buffer(jh, commit_transaction, BJ_Forget);
        __brelse(bh);
    }
    J_ASSERT(commit_transaction->t_shadow_list == nullptr);

    // 19. Descriptor and revoke blocks.
    while (!list_empty(&log_bufs)) {
        struct buffer_head *bh = list_entry(log_bufs.prev, struct buffer_head, b_assoc_buffers);
        wait_on_buffer(bh);
        if (unlikely(!buffer_uptodate(bh)))
            err = -EIO;
        clear_buffer_jwrite(bh);
        list_del_init(&bh->b_assoc_buffers);
        stats.run.rs_blocks_logged++;
        put_bh(bh);
    }
    if (err)
        jbd2_journal_abort(journal, err);

    write_lock(&journal->j_state_lock);
    J_ASSERT(commit_transaction->t_state == T_COMMIT_DFLUSH);
    commit_transaction->t_state = T_COMMIT_JFLUSH;
    write_unlock(&journal->j_state_lock);

    // 21. The commit record, after everything it vouches for.
    if (!jbd2_has_feature_async_commit(journal)) {
        int ret = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (ret)
            jbd2_journal_abort(journal, ret);
    }
    if (cbh)
        err = journal_wait_on_commit_record(journal, cbh);
    stats.run.rs_blocks_logged++;
    if (jbd2_has_feature_async_commit(journal) && (journal->j_flags & JBD2_BARRIER))
        blkdev_issue_flush(journal->j_dev);
    if (err)
        jbd2_journal_abort(journal, err);
    WARN_ON_ONCE(atomic_read(&commit_transaction->t_outstanding_credits) < 0);

    // 22. The commit record's pre-flush (or the data flush) made the
    // checkpointed blocks durable: the log may forget them.
    if (update_tail)
        jbd2_update_log_tail(journal, first_tid, first_block);

    // 23. Post-commit processing of the logged and forgotten buffers.
    J_ASSERT(list_empty(&commit_transaction->t_inode_list));
    J_ASSERT(commit_transaction->t_buffers == nullptr);
    J_ASSERT(commit_transaction->t_checkpoint_list == nullptr);
    J_ASSERT(commit_transaction->t_shadow_list == nullptr);
restart_loop:
    spin_lock(&journal->j_list_lock);
    while (commit_transaction->t_forget) {
        transaction_t *cp_transaction;
        struct buffer_head *bh;
        bool try_to_free = false, drop_ref;

        jh = commit_transaction->t_forget;
        spin_unlock(&journal->j_list_lock);
        bh = jh2bh(jh);
        get_bh(bh);
        spin_lock(&jh->b_state_lock);
        J_ASSERT(jh->b_transaction == commit_transaction);

        // The next committed state is the frozen one, if any.
        if (jh->b_committed_data) {
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            if (jh->b_frozen_data) {
                jh->b_committed_data = jh->b_frozen_data;
                jh->b_frozen_data = nullptr;
                jh->b_frozen_triggers = nullptr;
            }
        } else if (jh->b_frozen_data) {
            jbd2_free(jh->b_frozen_data, bh->b_size);
            jh->b_frozen_data = nullptr;
            jh->b_frozen_triggers = nullptr;
        }

        spin_lock(&journal->j_list_lock);
        cp_transaction = jh->b_cp_transaction;
        if (cp_transaction) {
            cp_transaction->t_chp_stats.cs_dropped++;
            __jbd2_journal_remove_checkpoint(jh);
        }
        if (buffer_freed(bh) && !jh->b_next_transaction) {
            clear_buffer_freed(bh);
            clear_buffer_jbddirty(bh);
            // A truncated file page, not the device's own cache.
            if (bh->b_folio && bh->b_folio->mapping && bh->b_bdev &&
                bh->b_folio->mapping != bh->b_bdev->bd_inode->i_mapping) {
                clear_buffer_mapped(bh);
                clear_buffer_new(bh);
                clear_buffer_req(bh);
                bh->b_bdev = nullptr;
            }
        }
        if (buffer_jbddirty(bh)) {
            __jbd2_journal_insert_checkpoint(jh, commit_transaction);
            if (is_journal_aborted(journal))
                clear_buffer_jbddirty(bh);
        } else {
            J_ASSERT(!buffer_dirty(bh));
            if (!jh->b_next_transaction)
                try_to_free = true;
        }
        drop_ref = __jbd2_journal_refile_buffer(jh);
        spin_unlock(&jh->b_state_lock);
        if (drop_ref)
            jbd2_journal_put_journal_head(jh);
        if (try_to_free)
            release_buffer_page(bh);
        else
            __brelse(bh);
        __cond_resched_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);
    // Truncation may have added buffers meanwhile.
    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    if (commit_transaction->t_forget) {
        spin_unlock(&journal->j_list_lock);
        write_unlock(&journal->j_state_lock);
        goto restart_loop;
    }

    // 24. Queue for checkpoint.
    if (journal->j_checkpoint_transactions == nullptr) {
        journal->j_checkpoint_transactions = commit_transaction;
        commit_transaction->t_cpnext = commit_transaction;
        commit_transaction->t_cpprev = commit_transaction;
    } else {
        commit_transaction->t_cpnext = journal->j_checkpoint_transactions;
        commit_transaction->t_cpprev = commit_transaction->t_cpnext->t_cpprev;
        commit_transaction->t_cpnext->t_cpprev = commit_transaction;
        commit_transaction->t_cpprev->t_cpnext = commit_transaction;
    }
    spin_unlock(&journal->j_list_lock);

    // 25. Close.
    J_ASSERT(commit_transaction->t_state == T_COMMIT_JFLUSH);
    commit_transaction->t_start = jiffies;
    stats.run.rs_logging = jiffies_delta(stats.run.rs_logging, commit_transaction->t_start);
    stats.ts_tid = commit_transaction->t_tid;
    stats.run.rs_handle_count = atomic_read(&commit_transaction->t_handle_count);
    stats.ts_requested = commit_transaction->t_requested ? 1 : 0;
    commit_transaction->t_state = T_COMMIT_CALLBACK;
    J_ASSERT(commit_transaction == journal->j_committing_transaction);
    journal->j_commit_sequence = commit_transaction->t_tid;
    journal->j_committing_transaction = nullptr;
    commit_time = ktime_to_ns(ktime_sub(ktime_get(), start_time));
    if (likely(journal->j_average_commit_time))
        journal->j_average_commit_time = (commit_time + journal->j_average_commit_time * 3) / 4;
    else
        journal->j_average_commit_time = commit_time;
    write_unlock(&journal->j_state_lock);

    // 26. Callbacks.
    if (journal->j_commit_callback)
        journal->j_commit_callback(journal, commit_transaction);
    if (journal->j_fc_cleanup_callback)
        journal->j_fc_cleanup_callback(journal, 1, commit_transaction->t_tid);

    // 27. Finish.
    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    journal->j_flags &= ~(JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING);
    commit_transaction->t_state = T_FINISHED;
    if (commit_transaction->t_checkpoint_list == nullptr) {
        __jbd2_journal_drop_transaction(journal, commit_transaction);
        jbd2_journal_free_transaction(commit_transaction);
    }
    spin_unlock(&journal->j_list_lock);
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_wait_done_commit);
    wake_up(&journal->j_fc_wait);

    // 28.
    jbd2_add_stats(journal, &stats);
}
