// Loading a journal (recovery, reset, the commit thread), flushing, wiping
// and destroying it; block copies, the global caches and the statistics
// file under /proc/fs/jbd2.
#include "internal.h"
#include <norix/crypto/hash.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/fs.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/jiffies.h>
#include <norix/log2.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/init.h>
#include <norix/pagemap.h>

struct proc_dir_entry *proc_jbd2_stats;

#define JBD2_MAX_SLABS 8
static struct kmem_cache *jbd2_slab[JBD2_MAX_SLABS];
static const char *jbd2_slab_names[JBD2_MAX_SLABS] = {"jbd2_1k",  "jbd2_2k",  "jbd2_4k",  "jbd2_8k",
                                                      "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
static DEFINE_MUTEX(jbd2_slab_create_mutex);

struct kmem_cache *jbd2_journal_head_cache;
struct kmem_cache *jbd2_handle_cache;
struct kmem_cache *jbd2_inode_cache;
struct kmem_cache *transaction_cache;

static int get_slab_index(size_t size)
{
    int i = order_base_2(size) - 10;
    return i < 0 ? 0 : i;
}

void jbd2_journal_destroy_slabs(void)
{
    for (int i = 0; i < JBD2_MAX_SLABS; i++) {
        kmem_cache_destroy(jbd2_slab[i]);
        jbd2_slab[i] = nullptr;
    }
}

int jbd2_journal_create_slab(size_t size)
{
    int i = get_slab_index(size);
    if (size == PAGE_SIZE)
        return 0;
    if (i >= JBD2_MAX_SLABS)
        return -EINVAL;
    if (unlikely(i < 0))
        i = 0;
    guard<struct mutex> g(&jbd2_slab_create_mutex);
    if (jbd2_slab[i])
        return 0;
    size_t slab_size = 1 << (i + 10);
    jbd2_slab[i] = kmem_cache_create(jbd2_slab_names[i], slab_size, slab_size, 0, nullptr);
    if (!jbd2_slab[i]) {
        pr_emerg("JBD2: no memory for jbd2_slab cache\n");
        return -ENOMEM;
    }
    return 0;
}

void *jbd2_alloc(size_t size, gfp_t flags)
{
    BUG_ON(size & (size - 1));
    if (size < PAGE_SIZE) {
        struct kmem_cache *cache = jbd2_slab[get_slab_index(size)];
        BUG_ON(!cache);
        return kmem_cache_alloc(cache, flags);
    }
    return reinterpret_cast<void *>(__get_free_pages(flags, order_base_2(DIV_ROUND_UP(size, PAGE_SIZE))));
}

void jbd2_free(void *ptr, size_t size)
{
    if (size < PAGE_SIZE)
        kmem_cache_free(jbd2_slab[get_slab_index(size)], ptr);
    else
        free_pages(reinterpret_cast<unsigned long>(ptr), order_base_2(DIV_ROUND_UP(size, PAGE_SIZE)));
}

static int journal_reset(journal_t *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    unsigned long long first = be32_to_cpu(sb->s_first);
    unsigned long long last = be32_to_cpu(sb->s_maxlen);

    if (first + JBD2_MIN_JOURNAL_BLOCKS > last + 1) {
        pr_err("JBD2: Journal too short (blocks %llu-%llu).\n", first, last);
        return -EINVAL;
    }
    journal->j_first = first;
    journal->j_last = last;

    if (journal->j_head != 0 && (journal->j_flags & JBD2_CYCLE_RECORD)) {
        if (journal->j_head < first || journal->j_head >= last) {
            pr_warn("JBD2: Incorrect Journal head block %lu, disable journal_cycle_record\n", journal->j_head);
            journal->j_head = journal->j_first;
        }
    } else {
        journal->j_head = journal->j_first;
    }
    journal->j_tail = journal->j_head;
    journal->j_free = journal->j_last - journal->j_first;
    journal->j_tail_sequence = journal->j_transaction_sequence;
    journal->j_commit_sequence = journal->j_transaction_sequence - 1;
    journal->j_commit_request = journal->j_commit_sequence;

    // The owner turns fast commits on again if it still wants them.
    jbd2_journal_clear_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);

    // An empty log needs no superblock write (the device may be read-only):
    // the first commit records the tail.
    if (sb->s_start == 0) {
        journal->j_flags |= JBD2_FLUSHED;
    } else {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, REQ_FUA);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    return jbd2_journal_start_thread(journal);
}

int jbd2_journal_load(journal_t *journal)
{
    journal_superblock_t *sb = journal->j_superblock;

    int err = jbd2_journal_create_slab(be32_to_cpu(sb->s_blocksize));
    if (err)
        return err;

    err = jbd2_journal_recover(journal);
    if (err) {
        pr_warn("JBD2: journal recovery failed\n");
        return err;
    }
    if (journal->j_failed_commit) {
        pr_err("JBD2: journal transaction %u on %s is corrupt.\n", journal->j_failed_commit,
               journal->j_devname);
        return -EUCLEAN;
    }

    journal->j_flags &= ~JBD2_ABORT;
    err = journal_reset(journal);
    if (err) {
        pr_warn("JBD2: journal reset failed\n");
        return err;
    }
    journal->j_flags |= JBD2_LOADED;
    return 0;
}

static int __jbd2_journal_erase(journal_t *journal, unsigned int flags)
{
    if ((flags & ~JBD2_JOURNAL_FLUSH_VALID) || (flags & JBD2_JOURNAL_FLUSH_VALID) == JBD2_JOURNAL_FLUSH_VALID ||
        !flags)
        return -EINVAL;
    if ((flags & JBD2_JOURNAL_FLUSH_DISCARD) && !bdev_max_discard_sectors(journal->j_dev))
        return -EOPNOTSUPP;

    unsigned long long phys_block, block_start = ~0ULL, block_stop;
    unsigned long block, log_offset = be32_to_cpu(journal->j_superblock->s_first);
    int err = 0;
    // Runs of physically consecutive journal blocks are erased at once.
    for (block = log_offset; block < journal->j_total_len; block++) {
        err = jbd2_journal_bmap(journal, block, &phys_block);
        if (err) {
            pr_err("JBD2: bad block at offset %lu\n", block);
            return err;
        }
        if (block_start == ~0ULL) {
            block_start = phys_block;
            block_stop = block_start - 1;
        }
        if (phys_block != block_stop + 1) {
            block--;
        } else {
            block_stop++;
            if (block != journal->j_total_len - 1)
                continue;
        }
        unsigned long long byte_start = block_start * journal->j_blocksize;
        unsigned long long byte_stop = block_stop * journal->j_blocksize;
        unsigned long long byte_count = (block_stop - block_start + 1) * journal->j_blocksize;
        truncate_inode_pages_range(journal->j_dev->bd_inode->i_mapping, byte_start, byte_stop);
        if (flags & JBD2_JOURNAL_FLUSH_DISCARD)
            err = blkdev_issue_discard(journal->j_dev, byte_start >> SECTOR_SHIFT, byte_count >> SECTOR_SHIFT,
                                       GFP_NOFS);
        else
            err = blkdev_issue_zeroout(journal->j_dev, byte_start >> SECTOR_SHIFT, byte_count >> SECTOR_SHIFT,
                                       GFP_NOFS, 0);
        if (unlikely(err != 0)) {
            pr_err("JBD2: (error %d) unable to wipe journal at physical blocks %llu - %llu", err, block_start,
                   block_stop);
            return err;
        }
        block_start = ~0ULL;
    }
    return blkdev_issue_flush(journal->j_dev);
}

int jbd2_journal_flush(journal_t *journal, unsigned int flags)
{
    int err = 0;
    transaction_t *transaction = nullptr;

    write_lock(&journal->j_state_lock);
    if (journal->j_running_transaction) {
        transaction = journal->j_running_transaction;
        __jbd2_log_start_commit(journal, transaction->t_tid);
    } else if (journal->j_committing_transaction) {
        transaction = journal->j_committing_transaction;
    }
    if (transaction) {
        tid_t tid = transaction->t_tid;
        write_unlock(&journal->j_state_lock);
        jbd2_log_wait_commit(journal, tid);
    } else {
        write_unlock(&journal->j_state_lock);
    }

    spin_lock(&journal->j_list_lock);
    while (!err && journal->j_checkpoint_transactions != nullptr) {
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        spin_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);

    if (is_journal_aborted(journal))
        return -EIO;

    mutex_lock(&journal->j_checkpoint_mutex);
    if (!err) {
        err = jbd2_cleanup_journal_tail(journal);
        if (err < 0) {
            mutex_unlock(&journal->j_checkpoint_mutex);
            return err;
        }
        err = 0;
    }
    // Nothing is left in the log: its superblock says so.
    jbd2_mark_journal_empty(journal, REQ_FUA);
    if (flags)
        err = __jbd2_journal_erase(journal, flags);
    mutex_unlock(&journal->j_checkpoint_mutex);

    write_lock(&journal->j_state_lock);
    J_ASSERT(!journal->j_running_transaction);
    J_ASSERT(!journal->j_committing_transaction);
    J_ASSERT(!journal->j_checkpoint_transactions);
    J_ASSERT(journal->j_head == journal->j_tail);
    J_ASSERT(journal->j_tail_sequence == journal->j_transaction_sequence);
    write_unlock(&journal->j_state_lock);
    return err;
}

int jbd2_journal_wipe(journal_t *journal, int write)
{
    if (!journal->j_tail)
        return 0;
    pr_warn("JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    int err = jbd2_journal_skip_recovery(journal);
    if (write) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_mark_journal_empty(journal, REQ_FUA);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    return err;
}

struct jbd2_inode *jbd2_alloc_inode(gfp_t gfp_flags)
{
    return static_cast<struct jbd2_inode *>(kmem_cache_alloc(jbd2_inode_cache, gfp_flags));
}

void jbd2_free_inode(struct jbd2_inode *jinode) { kmem_cache_free(jbd2_inode_cache, jinode); }

int jbd2_journal_destroy(journal_t *journal)
{
    int err = 0;

    jbd2_journal_kill_thread(journal);

    // The thread is gone: the last transaction is committed here.
    if (journal->j_running_transaction)
        jbd2_journal_commit_transaction(journal);

    spin_lock(&journal->j_list_lock);
    while (journal->j_checkpoint_transactions != nullptr) {
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        // A failing pass would fail forever: drop what is left unwritten.
        if (err) {
            jbd2_journal_destroy_checkpoint(journal);
            spin_lock(&journal->j_list_lock);
            break;
        }
        spin_lock(&journal->j_list_lock);
    }
    J_ASSERT(journal->j_running_transaction == nullptr);
    J_ASSERT(journal->j_committing_transaction == nullptr);
    J_ASSERT(journal->j_checkpoint_transactions == nullptr);
    spin_unlock(&journal->j_list_lock);
    err = 0;

    if (!is_journal_aborted(journal) && (journal->j_atomic_flags & JBD2_CHECKPOINT_IO_ERROR))
        jbd2_journal_abort(journal, -EIO);

    if (journal->j_sb_buffer) {
        if (!is_journal_aborted(journal)) {
            mutex_lock(&journal->j_checkpoint_mutex);
            write_lock(&journal->j_state_lock);
            journal->j_tail_sequence = ++journal->j_transaction_sequence;
            write_unlock(&journal->j_state_lock);
            jbd2_mark_journal_empty(journal, REQ_PREFLUSH | REQ_FUA);
            mutex_unlock(&journal->j_checkpoint_mutex);
        } else {
            err = -EIO;
        }
        brelse(journal->j_sb_buffer);
    }

    if (journal->j_proc_entry)
        jbd2_stats_proc_exit(journal);
    if (journal->j_inode)
        iput(journal->j_inode);
    jbd2_journal_destroy_revoke(journal);
    if (journal->j_chksum_driver)
        crypto_free_shash(journal->j_chksum_driver);
    kfree(journal->j_fc_wbuf);
    kfree(journal->j_wbuf);
    kfree(journal);
    return err;
}

struct jbd2_stats_proc_session {
    journal_t *journal;
    struct transaction_stats_s *stats;
    int start;
    int max;
};

static unsigned int jbd2_msecs(unsigned long j) { return j * 1000 / HZ; }

static int jbd2_seq_info_show(struct seq_file *seq, void *v)
{
    auto *s = static_cast<struct jbd2_stats_proc_session *>(seq->private_);
    struct transaction_stats_s *st = s->stats;

    seq_printf(seq, "%lu transactions (%lu requested), each up to %u blocks\n", st->ts_tid, st->ts_requested,
               s->journal->j_max_transaction_buffers);
    if (st->ts_tid == 0)
        return 0;
    seq_printf(seq, "average: \n  %ums waiting for transaction\n", jbd2_msecs(st->run.rs_wait / st->ts_tid));
    seq_printf(seq, "  %ums request delay\n",
               (st->ts_requested == 0) ? 0 : jbd2_msecs(st->run.rs_request_delay / st->ts_requested));
    seq_printf(seq, "  %ums running transaction\n", jbd2_msecs(st->run.rs_running / st->ts_tid));
    seq_printf(seq, "  %ums transaction was being locked\n", jbd2_msecs(st->run.rs_locked / st->ts_tid));
    seq_printf(seq, "  %ums flushing data (in ordered mode)\n", jbd2_msecs(st->run.rs_flushing / st->ts_tid));
    seq_printf(seq, "  %ums logging transaction\n", jbd2_msecs(st->run.rs_logging / st->ts_tid));
    seq_printf(seq, "  %lluus average transaction commit time\n",
               (unsigned long long)(s->journal->j_average_commit_time / 1000));
    seq_printf(seq, "  %lu handles per transaction\n", (unsigned long)(st->run.rs_handle_count / st->ts_tid));
    seq_printf(seq, "  %lu blocks per transaction\n", (unsigned long)(st->run.rs_blocks / st->ts_tid));
    seq_printf(seq, "  %lu logged blocks per transaction\n", (unsigned long)(st->run.rs_blocks_logged / st->ts_tid));
    return 0;
}

static void *jbd2_seq_info_start(struct seq_file *seq, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *jbd2_seq_info_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
static void jbd2_seq_info_stop(struct seq_file *seq, void *v) {}

static const struct seq_operations jbd2_seq_info_ops = {
    .start = jbd2_seq_info_start,
    .stop = jbd2_seq_info_stop,
    .next = jbd2_seq_info_next,
    .show = jbd2_seq_info_show,
};

static int jbd2_seq_info_open(struct inode *inode, struct file *file)
{
    journal_t *journal = static_cast<journal_t *>(pde_data(inode));
    auto *s = static_cast<struct jbd2_stats_proc_session *>(kmalloc(sizeof(struct jbd2_stats_proc_session), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    s->stats = static_cast<struct transaction_stats_s *>(kmalloc(sizeof(*s->stats), GFP_KERNEL));
    if (!s->stats) {
        kfree(s);
        return -ENOMEM;
    }
    spin_lock(&journal->j_history_lock);
    memcpy(s->stats, &journal->j_stats, sizeof(journal->j_stats));
    s->journal = journal;
    spin_unlock(&journal->j_history_lock);

    int rc = seq_open(file, &jbd2_seq_info_ops);
    if (rc == 0) {
        static_cast<struct seq_file *>(file->private_data)->private_ = s;
    } else {
        kfree(s->stats);
        kfree(s);
    }
    return rc;
}

static int jbd2_seq_info_release(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    auto *s = static_cast<struct jbd2_stats_proc_session *>(seq->private_);
    kfree(s->stats);
    kfree(s);
    return seq_release(inode, file);
}

static const struct proc_ops jbd2_info_proc_ops = {
    .proc_open = jbd2_seq_info_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = jbd2_seq_info_release,
};

void jbd2_stats_proc_init(journal_t *journal)
{
    journal->j_proc_entry = proc_mkdir(journal->j_devname, proc_jbd2_stats);
    if (journal->j_proc_entry)
        proc_create_data("info", 0444, journal->j_proc_entry, &jbd2_info_proc_ops, journal);
}

void jbd2_stats_proc_exit(journal_t *journal)
{
    remove_proc_entry("info", journal->j_proc_entry);
    remove_proc_entry(journal->j_devname, proc_jbd2_stats);
}

static void jbd2_journal_destroy_caches(void)
{
    jbd2_journal_destroy_revoke_record_cache();
    jbd2_journal_destroy_revoke_table_cache();
    kmem_cache_destroy(jbd2_journal_head_cache);
    jbd2_journal_head_cache = nullptr;
    kmem_cache_destroy(jbd2_handle_cache);
    jbd2_handle_cache = nullptr;
    kmem_cache_destroy(jbd2_inode_cache);
    jbd2_inode_cache = nullptr;
    kmem_cache_destroy(transaction_cache);
    transaction_cache = nullptr;
    jbd2_journal_destroy_slabs();
}

#define JBD2_JOURNAL_HEAD_SIZE sizeof(struct journal_head)
#define JBD2_HANDLE_SIZE sizeof(handle_t)
#define JBD2_INODE_SIZE sizeof(struct jbd2_inode)

int __init journal_init(void)
{
    int ret = jbd2_journal_init_revoke_record_cache();
    if (!ret)
        ret = jbd2_journal_init_revoke_table_cache();
    if (!ret) {
        jbd2_journal_head_cache = kmem_cache_create("jbd2_journal_head", JBD2_JOURNAL_HEAD_SIZE, 0,
                                                    SLAB_RECLAIM_ACCOUNT | SLAB_TYPESAFE_BY_RCU, nullptr);
        if (!jbd2_journal_head_cache) {
            pr_emerg("JBD2: no memory for journal_head cache\n");
            ret = -ENOMEM;
        }
    }
    if (!ret) {
        jbd2_handle_cache = kmem_cache_create("jbd2_journal_handle", JBD2_HANDLE_SIZE, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
        if (!jbd2_handle_cache) {
            pr_emerg("JBD2: failed to create handle cache\n");
            ret = -ENOMEM;
        }
    }
    if (!ret) {
        jbd2_inode_cache = kmem_cache_create("jbd2_inode", JBD2_INODE_SIZE, 0, 0, nullptr);
        if (!jbd2_inode_cache) {
            pr_emerg("JBD2: failed to create inode cache\n");
            ret = -ENOMEM;
        }
    }
    if (!ret) {
        transaction_cache = kmem_cache_create("jbd2_transaction_s", sizeof(transaction_t), 64,
                                              SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
        if (!transaction_cache) {
            pr_emerg("JBD2: failed to create transaction cache\n");
            ret = -ENOMEM;
        }
    }
    if (ret) {
        jbd2_journal_destroy_caches();
        return ret;
    }
    proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
    return 0;
}
device_initcall(journal_init);
