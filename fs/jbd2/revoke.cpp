// Revoke tables: the blocks whose older logged copies must never be
// replayed. A running journal alternates two tables between the running
// and the committing transaction; recovery uses one, keeping the newest
// revoking transaction per block.
#include "internal.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/log2.h>

struct jbd2_revoke_record_s {
    struct list_head hash;
    tid_t sequence;
    unsigned long long blocknr;
};

struct jbd2_revoke_table_s {
    int hash_size;
    int hash_shift;
    struct list_head *hash_table;
};

static struct kmem_cache *jbd2_revoke_record_cache;
static struct kmem_cache *jbd2_revoke_table_cache;

#define GOLDEN_RATIO_32 0x61C88647U

static inline int hash(journal_t *journal, unsigned long long block)
{
    int shift = journal->j_revoke->hash_shift;
    if (!shift)
        return 0;
    u32 lo = (u32)block, hi = (u32)(block >> 32);
    u32 val = lo ^ (hi * GOLDEN_RATIO_32);
    return (val * GOLDEN_RATIO_32) >> (32 - shift);
}

static int insert_revoke_hash(journal_t *journal, unsigned long long blocknr, tid_t seq)
{
    auto *record = static_cast<struct jbd2_revoke_record_s *>(
        kmem_cache_alloc(jbd2_revoke_record_cache, GFP_NOFS | __GFP_NOFAIL));
    if (!record)
        return -ENOMEM;
    record->sequence = seq;
    record->blocknr = blocknr;
    struct list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
    spin_lock(&journal->j_revoke_lock);
    list_add(&record->hash, hash_list);
    spin_unlock(&journal->j_revoke_lock);
    return 0;
}

static struct jbd2_revoke_record_s *find_revoke_record(journal_t *journal, unsigned long long blocknr)
{
    struct list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
    struct jbd2_revoke_record_s *record;
    spin_lock(&journal->j_revoke_lock);
    list_for_each_entry(record, hash_list, hash) {
        if (record->blocknr == blocknr) {
            spin_unlock(&journal->j_revoke_lock);
            return record;
        }
    }
    spin_unlock(&journal->j_revoke_lock);
    return nullptr;
}

void jbd2_journal_destroy_revoke_record_cache(void)
{
    kmem_cache_destroy(jbd2_revoke_record_cache);
    jbd2_revoke_record_cache = nullptr;
}

void jbd2_journal_destroy_revoke_table_cache(void)
{
    kmem_cache_destroy(jbd2_revoke_table_cache);
    jbd2_revoke_table_cache = nullptr;
}

int jbd2_journal_init_revoke_record_cache(void)
{
    J_ASSERT(!jbd2_revoke_record_cache);
    jbd2_revoke_record_cache = kmem_cache_create("jbd2_revoke_record_s", sizeof(struct jbd2_revoke_record_s), 0,
                                                 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_revoke_record_cache) {
        pr_emerg("JBD2: failed to create revoke_record cache\n");
        return -ENOMEM;
    }
    return 0;
}

int jbd2_journal_init_revoke_table_cache(void)
{
    J_ASSERT(!jbd2_revoke_table_cache);
    jbd2_revoke_table_cache = kmem_cache_create("jbd2_revoke_table_s", sizeof(struct jbd2_revoke_table_s), 0,
                                                SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_revoke_table_cache) {
        pr_emerg("JBD2: failed to create revoke_table cache\n");
        return -ENOMEM;
    }
    return 0;
}

static struct jbd2_revoke_table_s *jbd2_journal_init_revoke_table(int hash_size)
{
    auto *table = static_cast<struct jbd2_revoke_table_s *>(kmem_cache_alloc(jbd2_revoke_table_cache, GFP_KERNEL));
    if (!table)
        return nullptr;
    int shift = 0, tmp = hash_size;
    while ((tmp >>= 1UL) != 0UL)
        shift++;
    table->hash_size = hash_size;
    table->hash_shift = shift;
    table->hash_table = static_cast<struct list_head *>(kmalloc_array(hash_size, sizeof(struct list_head), GFP_KERNEL));
    if (!table->hash_table) {
        kmem_cache_free(jbd2_revoke_table_cache, table);
        return nullptr;
    }
    for (tmp = 0; tmp < hash_size; tmp++)
        INIT_LIST_HEAD(&table->hash_table[tmp]);
    return table;
}

static void jbd2_journal_destroy_revoke_table(struct jbd2_revoke_table_s *table)
{
    for (int i = 0; i < table->hash_size; i++)
        J_ASSERT(list_empty(&table->hash_table[i]));
    kfree(table->hash_table);
    kmem_cache_free(jbd2_revoke_table_cache, table);
}

int jbd2_journal_init_revoke(journal_t *journal, int hash_size)
{
    J_ASSERT(journal->j_revoke_table[0] == nullptr);
    J_ASSERT(is_power_of_2(hash_size));

    journal->j_revoke_table[0] = jbd2_journal_init_revoke_table(hash_size);
    if (!journal->j_revoke_table[0])
        return -ENOMEM;
    journal->j_revoke_table[1] = jbd2_journal_init_revoke_table(hash_size);
    if (!journal->j_revoke_table[1]) {
        jbd2_journal_destroy_revoke_table(journal->j_revoke_table[0]);
        journal->j_revoke_table[0] = nullptr;
        return -ENOMEM;
    }
    journal->j_revoke = journal->j_revoke_table[1];
    spin_lock_init(&journal->j_revoke_lock);
    return 0;
}

void jbd2_journal_destroy_revoke(journal_t *journal)
{
    journal->j_revoke = nullptr;
    for (auto *&table : journal->j_revoke_table) {
        if (table)
            jbd2_journal_destroy_revoke_table(table);
        table = nullptr;
    }
}

// At commit, before the transaction switch: the bit describes the running
// transaction only.
void jbd2_clear_buffer_revoked_flags(journal_t *journal)
{
    struct jbd2_revoke_table_s *revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        struct jbd2_revoke_record_s *record;
        list_for_each_entry(record, &revoke->hash_table[i], hash) {
            struct buffer_head *bh = __find_get_block(journal->j_fs_dev, record->blocknr, journal->j_blocksize);
            if (bh) {
                clear_buffer_revoked(bh);
                __brelse(bh);
            }
        }
    }
}

void jbd2_journal_switch_revoke_table(journal_t *journal)
{
    if (journal->j_revoke == journal->j_revoke_table[0])
        journal->j_revoke = journal->j_revoke_table[1];
    else
        journal->j_revoke = journal->j_revoke_table[0];
    for (int i = 0; i < journal->j_revoke->hash_size; i++)
        INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}

int jbd2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
    struct jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
    if (record) {
        // Keep the newest revoking transaction of the block.
        if (tid_gt(sequence, record->sequence))
            record->sequence = sequence;
        return 0;
    }
    return insert_revoke_hash(journal, blocknr, sequence);
}

int jbd2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
    struct jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
    if (!record)
        return 0;
    if (tid_gt(sequence, record->sequence))
        return 0;
    return 1;
}

void jbd2_journal_clear_revoke(journal_t *journal)
{
    struct jbd2_revoke_table_s *revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        struct list_head *hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto *record = list_entry(hash_list->next, struct jbd2_revoke_record_s, hash);
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
}

// Revoking a freed metadata block: no logged copy of it from this
// transaction or an older one may be replayed over its next contents.
int jbd2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in)
{
    struct buffer_head *bh = nullptr;
    journal_t *journal = handle->h_transaction->t_journal;

    if (!jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE))
        return -EINVAL; // a version-1 journal cannot carry revoke records
    struct block_device *bdev = journal->j_fs_dev;
    bh = bh_in;
    if (!bh)
        bh = __find_get_block(bdev, blocknr, journal->j_blocksize);
    if (WARN_ON_ONCE(handle->h_revoke_credits <= 0)) {
        if (!bh_in && bh)
            __brelse(bh);
        return -EIO;
    }
    if (bh) {
        if (buffer_revoked(bh)) {
            pr_err("JBD2 unexpected failure: %s: %s;\n", __func__, "!buffer_revoked(bh)");
            pr_err("inconsistent data on disk\n");
            if (!bh_in)
                __brelse(bh);
            return -EIO;
        }
        set_buffer_revoked(bh);
        set_buffer_revokevalid(bh);
        if (bh_in)
            (void)jbd2_journal_forget(handle, bh_in);
        else
            __brelse(bh);
    }
    handle->h_revoke_credits--;
    return insert_revoke_hash(journal, blocknr, handle->h_transaction->t_tid);
}

// Write or create access to a block cancels its revoke in the running
// transaction; the committing transaction's revoke stays in force for it.
int jbd2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh)
{
    journal_t *journal = handle->h_transaction->t_journal;
    struct buffer_head *bh = jh2bh(jh);
    int need_cancel, did_revoke = 0;

    if (test_set_buffer_revokevalid(bh))
        need_cancel = test_clear_buffer_revoked(bh);
    else {
        need_cancel = 1;
        clear_buffer_revoked(bh);
    }
    if (need_cancel) {
        struct jbd2_revoke_record_s *record = find_revoke_record(journal, bh->b_blocknr);
        if (record) {
            spin_lock(&journal->j_revoke_lock);
            list_del(&record->hash);
            spin_unlock(&journal->j_revoke_lock);
            kmem_cache_free(jbd2_revoke_record_cache, record);
            did_revoke = 1;
        }
    }
    if (need_cancel) {
        struct buffer_head *bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, bh->b_size);
        if (bh2) {
            if (bh2 != bh)
                clear_buffer_revoked(bh2);
            __brelse(bh2);
        }
    }
    return did_revoke;
}

// Closes a revoke block: the bytes used, its checksum, and its write.
static void flush_descriptor(journal_t *journal, struct buffer_head *descriptor, int offset)
{
    if (is_journal_aborted(journal))
        return;
    auto *header = reinterpret_cast<jbd2_journal_revoke_header_t *>(descriptor->b_data);
    header->r_count = cpu_to_be32(offset);
    jbd2_descriptor_block_csum_set(journal, descriptor);
    set_buffer_jwrite(descriptor);
    mark_buffer_dirty(descriptor);
    write_dirty_buffer(descriptor, REQ_SYNC);
}

static void write_one_revoke_record(transaction_t *transaction, struct list_head *log_bufs,
                                    struct buffer_head **descriptorp, int *offsetp,
                                    struct jbd2_revoke_record_s *record)
{
    journal_t *journal = transaction->t_journal;
    struct buffer_head *descriptor = *descriptorp;
    int offset = *offsetp;

    if (is_journal_aborted(journal))
        return;
    int sz = jbd2_has_feature_64bit(journal) ? 8 : 4;
    int csum_size = jbd2_journal_has_csum_v2or3(journal) ? sizeof(struct jbd2_journal_block_tail) : 0;
    if (descriptor && offset + sz > journal->j_blocksize - csum_size) {
        flush_descriptor(journal, descriptor, offset);
        descriptor = nullptr;
    }
    if (!descriptor) {
        descriptor = jbd2_journal_get_descriptor_buffer(transaction, JBD2_REVOKE_BLOCK);
        if (!descriptor) {
            // Committing without the record would let replay write an old
            // copy over a block reused since: the journal stops here.
            pr_err("JBD2: no buffer for a revoke block on %s\n", journal->j_devname);
            jbd2_journal_abort(journal, -EIO);
            *descriptorp = nullptr;
            return;
        }
        list_add_tail(&descriptor->b_assoc_buffers, log_bufs);
        offset = sizeof(jbd2_journal_revoke_header_t);
        *descriptorp = descriptor;
    }
    if (sz == 8)
        *reinterpret_cast<__be64 *>(&descriptor->b_data[offset]) = cpu_to_be64(record->blocknr);
    else
        *reinterpret_cast<__be32 *>(&descriptor->b_data[offset]) = cpu_to_be32((u32)record->blocknr);
    offset += sz;
    *descriptorp = descriptor;
    *offsetp = offset;
}

void jbd2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs)
{
    journal_t *journal = transaction->t_journal;
    struct buffer_head *descriptor = nullptr;
    int offset = 0;

    // The committing transaction's table is the one not receiving revokes.
    struct jbd2_revoke_table_s *revoke = journal->j_revoke == journal->j_revoke_table[0]
                                             ? journal->j_revoke_table[1]
                                             : journal->j_revoke_table[0];
    for (int i = 0; i < revoke->hash_size; i++) {
        struct list_head *hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto *record = list_entry(hash_list->next, struct jbd2_revoke_record_s, hash);
            write_one_revoke_record(transaction, log_bufs, &descriptor, &offset, record);
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
    if (descriptor)
        flush_descriptor(journal, descriptor, offset);
}
