// Journal heads and their reference counts, allocation of log blocks and
// descriptor-type blocks, the log copy of a metadata buffer (frozen copies
// and escaping), and moving the log tail.
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/string.h>
#include <norix/preempt.h>
#include <norix/bitops.h>
#include <norix/ratelimit.h>
#include <norix/highmem.h>
#include <norix/mm.h>

// The BH_JournalHead bit of the buffer state guards attach and detach.
static void jbd_lock_bh_journal_head(struct buffer_head *bh)
{
    preempt_disable();
    while (test_and_set_bit_lock(BH_JournalHead, &bh->b_state))
        cpu_relax();
}
static void jbd_unlock_bh_journal_head(struct buffer_head *bh)
{
    clear_bit_unlock(BH_JournalHead, &bh->b_state);
    preempt_enable();
}

static struct journal_head *journal_alloc_journal_head(void)
{
    auto *ret = static_cast<struct journal_head *>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS));
    if (!ret) {
        if (printk_ratelimit())
            pr_notice("ENOMEM in %s, retrying.\n", __func__);
        ret = static_cast<struct journal_head *>(
            kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL));
    }
    if (ret)
        spin_lock_init(&ret->b_state_lock);
    return ret;
}

struct journal_head *jbd2_journal_add_journal_head(struct buffer_head *bh)
{
    struct journal_head *jh, *new_jh = nullptr;
    if (!buffer_jbd(bh))
        new_jh = journal_alloc_journal_head();
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
    } else {
        J_ASSERT(atomic_read(&bh->b_count) > 0 || (bh->b_folio && bh->b_folio->mapping));
        if (!new_jh) {
            jbd_unlock_bh_journal_head(bh);
            return jbd2_journal_add_journal_head(bh);
        }
        jh = new_jh;
        new_jh = nullptr;
        set_buffer_jbd(bh);
        bh->b_private = jh;
        jh->b_bh = bh;
        get_bh(bh);
    }
    jh->b_jcount++;
    jbd_unlock_bh_journal_head(bh);
    if (new_jh)
        kmem_cache_free(jbd2_journal_head_cache, new_jh);
    return bh2jh(bh);
}

struct journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh)
{
    struct journal_head *jh = nullptr;
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
        jh->b_jcount++;
    }
    jbd_unlock_bh_journal_head(bh);
    return jh;
}

static void journal_release_journal_head(struct journal_head *jh, size_t b_size)
{
    if (jh->b_frozen_data) {
        pr_warn("%s: freeing b_frozen_data\n", __func__);
        jbd2_free(jh->b_frozen_data, b_size);
    }
    if (jh->b_committed_data) {
        pr_warn("%s: freeing b_committed_data\n", __func__);
        jbd2_free(jh->b_committed_data, b_size);
    }
    kmem_cache_free(jbd2_journal_head_cache, jh);
}

void jbd2_journal_put_journal_head(struct journal_head *jh)
{
    struct buffer_head *bh = jh2bh(jh);
    jbd_lock_bh_journal_head(bh);
    J_ASSERT(jh->b_jcount > 0);
    --jh->b_jcount;
    if (!jh->b_jcount) {
        J_ASSERT(jh->b_transaction == nullptr && jh->b_next_transaction == nullptr &&
                 jh->b_cp_transaction == nullptr && jh->b_jlist == BJ_None);
        clear_buffer_jbd(bh);
        bh->b_private = nullptr;
        jh->b_bh = nullptr;
        jbd_unlock_bh_journal_head(bh);
        journal_release_journal_head(jh, bh->b_size);
        __brelse(bh);
    } else {
        jbd_unlock_bh_journal_head(bh);
    }
}

int jbd2_journal_next_log_block(journal_t *journal, unsigned long long *retp)
{
    write_lock(&journal->j_state_lock);
    J_ASSERT(journal->j_free > 1);
    unsigned long blocknr = journal->j_head;
    journal->j_head++;
    journal->j_free--;
    if (journal->j_head == journal->j_last)
        journal->j_head = journal->j_first;
    write_unlock(&journal->j_state_lock);
    return jbd2_journal_bmap(journal, blocknr, retp);
}

struct buffer_head *jbd2_journal_get_descriptor_buffer(transaction_t *transaction, int type)
{
    journal_t *journal = transaction->t_journal;
    unsigned long long blocknr;
    if (jbd2_journal_next_log_block(journal, &blocknr))
        return nullptr;
    struct buffer_head *bh = __getblk_gfp(journal->j_dev, blocknr, journal->j_blocksize, __GFP_MOVABLE);
    if (!bh)
        return nullptr;
    atomic_dec(&transaction->t_outstanding_credits);
    lock_buffer(bh);
    memset(bh->b_data, 0, journal->j_blocksize);
    auto *header = reinterpret_cast<journal_header_t *>(bh->b_data);
    header->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
    header->h_blocktype = cpu_to_be32(type);
    header->h_sequence = cpu_to_be32(transaction->t_tid);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return bh;
}

void jbd2_descriptor_block_csum_set(journal_t *j, struct buffer_head *bh)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return;
    auto *tail = reinterpret_cast<struct jbd2_journal_block_tail *>(bh->b_data + j->j_blocksize -
                                                                    sizeof(struct jbd2_journal_block_tail));
    tail->t_checksum = 0;
    tail->t_checksum = cpu_to_be32(jbd2_chksum(j, j->j_csum_seed, bh->b_data, j->j_blocksize));
}

void jbd2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct jbd2_buffer_trigger_type *triggers)
{
    if (triggers && triggers->t_frozen)
        triggers->t_frozen(triggers, jh2bh(jh), mapped_data, jh2bh(jh)->b_size);
}

void jbd2_buffer_abort_trigger(struct journal_head *jh, struct jbd2_buffer_trigger_type *triggers)
{
    if (triggers && triggers->t_abort)
        triggers->t_abort(triggers, jh2bh(jh));
}

int jbd2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
                                       struct buffer_head **bh_out, sector_t blocknr)
{
    journal_t *journal = transaction->t_journal;
    struct buffer_head *bh_in = jh2bh(jh_in);
    int do_escape = 0, done_copy_out = 0;
    char *mapped_data, *tmp = nullptr;

    J_ASSERT(buffer_jbddirty(bh_in));
    struct buffer_head *new_bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
    atomic_set(&new_bh->b_count, 1);

repeat:
    spin_lock(&jh_in->b_state_lock);
    if (jh_in->b_frozen_data) {
        done_copy_out = 1;
        mapped_data = jh_in->b_frozen_data;
    } else {
        mapped_data = bh_in->b_data;
        // The owner may set checksums here, which can change the first word.
        jbd2_buffer_frozen_trigger(jh_in, mapped_data, jh_in->b_triggers);
    }
    if (*reinterpret_cast<__be32 *>(mapped_data) == cpu_to_be32(JBD2_MAGIC_NUMBER))
        do_escape = 1;
    if (do_escape && !done_copy_out) {
        spin_unlock(&jh_in->b_state_lock);
        tmp = static_cast<char *>(jbd2_alloc(bh_in->b_size, GFP_NOFS));
        if (!tmp) {
            free_buffer_head(new_bh);
            return -ENOMEM;
        }
        spin_lock(&jh_in->b_state_lock);
        if (jh_in->b_frozen_data) {
            jbd2_free(tmp, bh_in->b_size);
            tmp = nullptr;
            spin_unlock(&jh_in->b_state_lock);
            goto repeat;
        }
        memcpy(tmp, bh_in->b_data, bh_in->b_size);
        jh_in->b_frozen_data = tmp;
        jh_in->b_frozen_triggers = jh_in->b_triggers;
        mapped_data = tmp;
        done_copy_out = 1;
    }
    // The log copy must not look like a journal block: replay restores the
    // magic number from the escape flag of its tag.
    if (do_escape)
        *reinterpret_cast<u32 *>(mapped_data) = 0;

    new_bh->b_data = mapped_data;
    // The write is built from the page under b_data and its offset there.
    new_bh->b_page = done_copy_out ? virt_to_page(mapped_data) : bh_in->b_page;
    new_bh->b_size = bh_in->b_size;
    new_bh->b_bdev = journal->j_dev;
    new_bh->b_blocknr = blocknr;
    new_bh->b_private = bh_in;
    set_buffer_mapped(new_bh);
    set_buffer_dirty(new_bh);
    *bh_out = new_bh;

    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh_in, transaction, BJ_Shadow);
    spin_unlock(&journal->j_list_lock);
    set_buffer_shadow(bh_in);
    spin_unlock(&jh_in->b_state_lock);
    return do_escape | (done_copy_out << 1);
}

// The oldest transaction still needing log space and where its blocks
// begin; answers whether the tail would move.
int jbd2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block)
{
    read_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    transaction_t *transaction = journal->j_checkpoint_transactions;
    if (transaction) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_committing_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_running_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = journal->j_head;
    } else {
        *tid = journal->j_transaction_sequence;
        *block = journal->j_head;
    }
    bool ret = tid_gt(*tid, journal->j_tail_sequence);
    spin_unlock(&journal->j_list_lock);
    read_unlock(&journal->j_state_lock);
    return ret;
}

// Caller holds j_checkpoint_mutex. The superblock is written first: the
// log space is reused only once the disk no longer points into it.
int __jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
    int ret = jbd2_journal_update_sb_log_tail(journal, tid, block, REQ_SYNC | REQ_FUA);
    if (ret)
        return ret;
    write_lock(&journal->j_state_lock);
    unsigned long freed = block - journal->j_tail;
    if (block < journal->j_tail)
        freed += journal->j_last - journal->j_first;
    journal->j_free += freed;
    journal->j_tail_sequence = tid;
    journal->j_tail = block;
    write_unlock(&journal->j_state_lock);
    return 0;
}

void jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
    mutex_lock(&journal->j_checkpoint_mutex);
    if (tid_gt(tid, journal->j_tail_sequence))
        __jbd2_update_log_tail(journal, tid, block);
    mutex_unlock(&journal->j_checkpoint_mutex);
}
