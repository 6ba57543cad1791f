#pragma once
// The journal: its on-disk format (every field big-endian), the journal
// object, recovery of a log left by a crash, the revoke tables, and loading
// and destroying a journal.
#include <norix/types.h>
#include <norix/buffer_head.h>
#include <norix/blk_types.h>
#include <norix/byteorder.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/rwlock.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <norix/timer.h>
#include <norix/err.h>
#include <norix/atomic.h>
#include <norix/ktime.h>
#include <norix/kernel.h>
#include <norix/sched.h>
#include <norix/journal-head.h>

#define JBD2_MAGIC_NUMBER 0xc03b3998U
#define JBD2_MIN_JOURNAL_BLOCKS 1024
#define JBD2_DEFAULT_FAST_COMMIT_BLOCKS 256
#define JBD2_DEFAULT_MAX_COMMIT_AGE 5

// Block types.
#define JBD2_DESCRIPTOR_BLOCK 1
#define JBD2_COMMIT_BLOCK 2
#define JBD2_SUPERBLOCK_V1 3
#define JBD2_SUPERBLOCK_V2 4
#define JBD2_REVOKE_BLOCK 5

typedef struct journal_header_s {
    __be32 h_magic;
    __be32 h_blocktype;
    __be32 h_sequence;
} journal_header_t;

#define JBD2_CRC32_CHKSUM 1
#define JBD2_MD5_CHKSUM 2
#define JBD2_SHA1_CHKSUM 3
#define JBD2_CRC32C_CHKSUM 4
#define JBD2_CRC32_CHKSUM_SIZE 4
#define JBD2_CHECKSUM_BYTES (32 / sizeof(u32))

struct commit_header {
    __be32 h_magic;
    __be32 h_blocktype;
    __be32 h_sequence;
    unsigned char h_chksum_type;
    unsigned char h_chksum_size;
    unsigned char h_padding[2];
    __be32 h_chksum[JBD2_CHECKSUM_BYTES];
    __be64 h_commit_sec;
    __be32 h_commit_nsec;
};

typedef struct journal_block_tag3_s {
    __be32 t_blocknr;
    __be32 t_flags;
    __be32 t_blocknr_high;
    __be32 t_checksum;
} journal_block_tag3_t;

typedef struct journal_block_tag_s {
    __be32 t_blocknr;
    __be16 t_checksum;
    __be16 t_flags;
    __be32 t_blocknr_high;
} journal_block_tag_t;

struct jbd2_journal_block_tail {
    __be32 t_checksum;
};

typedef struct jbd2_journal_revoke_header_s {
    journal_header_t r_header;
    __be32 r_count;
} jbd2_journal_revoke_header_t;

#define JBD2_FLAG_ESCAPE 1
#define JBD2_FLAG_SAME_UUID 2
#define JBD2_FLAG_DELETED 4
#define JBD2_FLAG_LAST_TAG 8

#define JBD2_USERS_MAX 48
#define JBD2_UUID_SIZE 16

typedef struct journal_superblock_s {
    journal_header_t s_header;
    __be32 s_blocksize;
    __be32 s_maxlen;
    __be32 s_first;
    __be32 s_sequence;
    __be32 s_start;
    __be32 s_errno;
    __be32 s_feature_compat;
    __be32 s_feature_incompat;
    __be32 s_feature_ro_compat;
    u8 s_uuid[16];
    __be32 s_nr_users;
    __be32 s_dynsuper;
    __be32 s_max_transaction;
    __be32 s_max_trans_data;
    u8 s_checksum_type;
    u8 s_padding2[3];
    __be32 s_num_fc_blks;
    __be32 s_head;
    __be32 s_padding[40];
    __be32 s_checksum;
    u8 s_users[16 * 48];
} journal_superblock_t;
static_assert(sizeof(journal_superblock_t) == 1024);

#define JBD2_FEATURE_COMPAT_CHECKSUM 0x00000001
#define JBD2_FEATURE_INCOMPAT_REVOKE 0x00000001
#define JBD2_FEATURE_INCOMPAT_64BIT 0x00000002
#define JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT 0x00000004
#define JBD2_FEATURE_INCOMPAT_CSUM_V2 0x00000008
#define JBD2_FEATURE_INCOMPAT_CSUM_V3 0x00000010
#define JBD2_FEATURE_INCOMPAT_FAST_COMMIT 0x00000020
#define JBD2_KNOWN_COMPAT_FEATURES JBD2_FEATURE_COMPAT_CHECKSUM
#define JBD2_KNOWN_ROCOMPAT_FEATURES 0
#define JBD2_KNOWN_INCOMPAT_FEATURES 0x3f

// j_flags.
#define JBD2_UNMOUNT 0x001
#define JBD2_ABORT 0x002
#define JBD2_ACK_ERR 0x004
#define JBD2_FLUSHED 0x008
#define JBD2_LOADED 0x010
#define JBD2_BARRIER 0x020
#define JBD2_ABORT_ON_SYNCDATA_ERR 0x040
#define JBD2_CYCLE_RECORD 0x080
#define JBD2_FAST_COMMIT_ONGOING 0x100
#define JBD2_FULL_COMMIT_ONGOING 0x200
// j_atomic_flags bit.
#define JBD2_CHECKPOINT_IO_ERROR 0x1

#define JBD2_JOURNAL_FLUSH_DISCARD 0x0001
#define JBD2_JOURNAL_FLUSH_ZEROOUT 0x0002
#define JBD2_JOURNAL_FLUSH_VALID (JBD2_JOURNAL_FLUSH_DISCARD | JBD2_JOURNAL_FLUSH_ZEROOUT)

// Buffer state bits owned by the journal.
enum jbd_state_bits {
    BH_JBD = 16,
    BH_JWrite,
    BH_Freed,
    BH_Revoked,
    BH_RevokeValid,
    BH_JBDDirty,
    BH_JournalHead,
    BH_Shadow,
    BH_Verified,
};

BUFFER_FNS(JBD, jbd)
BUFFER_FNS(JWrite, jwrite)
BUFFER_FNS(JBDDirty, jbddirty)
TAS_BUFFER_FNS(JBDDirty, jbddirty)
BUFFER_FNS(Revoked, revoked)
TAS_BUFFER_FNS(Revoked, revoked)
BUFFER_FNS(RevokeValid, revokevalid)
TAS_BUFFER_FNS(RevokeValid, revokevalid)
BUFFER_FNS(Freed, freed)
BUFFER_FNS(Shadow, shadow)
BUFFER_FNS(Verified, verified)

typedef unsigned int tid_t;

#define J_ASSERT(assert) BUG_ON(!(assert))

static inline bool tid_gt(tid_t x, tid_t y) { return (int)(x - y) > 0; }
static inline bool tid_geq(tid_t x, tid_t y) { return (int)(x - y) >= 0; }

struct crypto_shash;
struct proc_dir_entry;
struct task_struct;
struct inode;
struct block_device;
struct super_block;
struct jbd2_revoke_table_s;
struct jbd2_inode;

struct transaction_run_stats_s {
    unsigned long rs_wait;
    unsigned long rs_request_delay;
    unsigned long rs_running;
    unsigned long rs_locked;
    unsigned long rs_flushing;
    unsigned long rs_logging;
    u32 rs_handle_count;
    u32 rs_blocks;
    u32 rs_blocks_logged;
};

struct transaction_stats_s {
    unsigned long ts_tid;
    unsigned long ts_requested;
    struct transaction_run_stats_s run;
};

struct transaction_chp_stats_s {
    unsigned long cs_chp_time;
    u32 cs_forced_to_close;
    u32 cs_written;
    u32 cs_dropped;
};

struct journal_head;

// Transaction states, in the order a commit moves through them.
enum transaction_state {
    T_RUNNING,
    T_LOCKED,
    T_SWITCH,
    T_FLUSH,
    T_COMMIT,
    T_COMMIT_DFLUSH,
    T_COMMIT_JFLUSH,
    T_COMMIT_CALLBACK,
    T_FINISHED,
};

typedef struct transaction_s {
    struct journal_s *t_journal;
    tid_t t_tid;
    enum transaction_state t_state;
    unsigned long t_log_start;
    int t_nr_buffers;
    struct journal_head *t_reserved_list;
    struct journal_head *t_buffers;
    struct journal_head *t_forget;
    struct journal_head *t_checkpoint_list;
    struct journal_head *t_shadow_list;
    struct list_head t_inode_list;
    unsigned long t_max_wait;
    unsigned long t_start;
    unsigned long t_requested;
    struct transaction_chp_stats_s t_chp_stats;
    atomic_t t_updates;
    atomic_t t_outstanding_credits;
    atomic_t t_outstanding_revokes;
    atomic_t t_handle_count;
    struct transaction_s *t_cpnext, *t_cpprev;
    unsigned long t_expires;
    ktime_t t_start_time;
    unsigned int t_synchronous_commit : 1;
    int t_need_data_flush;
    struct list_head t_private_list;
} transaction_t;

typedef struct jbd2_journal_handle handle_t;
struct jbd2_journal_handle {
    union {
        transaction_t *h_transaction;
        struct journal_s *h_journal; // a reserved handle not yet started
    };
    handle_t *h_rsv_handle;
    int h_total_credits;
    int h_revoke_credits;
    int h_revoke_credits_requested;
    int h_ref;
    int h_err;
    unsigned int h_sync : 1;
    unsigned int h_jdata : 1;
    unsigned int h_reserved : 1;
    unsigned int h_aborted : 1;
    unsigned int h_type : 8;
    unsigned int h_line_no : 16;
    unsigned long h_start_jiffies;
    unsigned int h_requested_credits;
    unsigned int saved_alloc_context;
};

// Callbacks on a journalled buffer: t_frozen just before its contents are
// frozen or logged (checksums are set here), t_abort when an aborted commit
// drops it.
struct jbd2_buffer_trigger_type {
    void (*t_frozen)(struct jbd2_buffer_trigger_type *type, struct buffer_head *bh, void *mapped_data, size_t size);
    void (*t_abort)(struct jbd2_buffer_trigger_type *type, struct buffer_head *bh);
};

// Ordered-data inode: file data the commit writes (and waits for) before
// the transaction that refers to it.
#define __JI_COMMIT_RUNNING 0
#define __JI_WRITE_DATA 1
#define __JI_WAIT_DATA 2
#define JI_COMMIT_RUNNING (1 << __JI_COMMIT_RUNNING)
#define JI_WRITE_DATA (1 << __JI_WRITE_DATA)
#define JI_WAIT_DATA (1 << __JI_WAIT_DATA)

struct jbd2_inode {
    transaction_t *i_transaction;
    transaction_t *i_next_transaction;
    struct list_head i_list;
    struct inode *i_vfs_inode;
    unsigned long i_flags;
    loff_t i_dirty_start;
    loff_t i_dirty_end;
};

typedef struct journal_s journal_t;

struct journal_s {
    unsigned long j_flags;
    unsigned long j_atomic_flags;
    int j_errno;
    struct mutex j_abort_mutex;
    struct buffer_head *j_sb_buffer;
    journal_superblock_t *j_superblock;
    rwlock_t j_state_lock;
    int j_barrier_count;
    struct mutex j_barrier;
    transaction_t *j_running_transaction;
    transaction_t *j_committing_transaction;
    transaction_t *j_checkpoint_transactions;
    wait_queue_head_t j_wait_transaction_locked;
    wait_queue_head_t j_wait_done_commit;
    wait_queue_head_t j_wait_commit;
    wait_queue_head_t j_wait_updates;
    wait_queue_head_t j_wait_reserved;
    wait_queue_head_t j_fc_wait;
    struct mutex j_checkpoint_mutex;
    unsigned long j_head;
    unsigned long j_tail;
    unsigned long j_free;
    unsigned long j_first;
    unsigned long j_last;
    unsigned long j_fc_first;
    unsigned long j_fc_off;
    unsigned long j_fc_last;
    struct block_device *j_dev;
    int j_blocksize;
    unsigned long long j_blk_offset;
    char j_devname[56];
    struct block_device *j_fs_dev;
    unsigned int j_total_len;
    atomic_t j_reserved_credits;
    spinlock_t j_list_lock;
    struct inode *j_inode;
    tid_t j_tail_sequence;
    tid_t j_transaction_sequence;
    tid_t j_commit_sequence;
    tid_t j_commit_request;
    u8 j_uuid[16];
    struct task_struct *j_task;
    int j_max_transaction_buffers;
    int j_revoke_records_per_block;
    int j_transaction_overhead_buffers;
    unsigned long j_commit_interval;
    struct timer_list j_commit_timer;
    spinlock_t j_revoke_lock;
    struct jbd2_revoke_table_s *j_revoke;
    struct jbd2_revoke_table_s *j_revoke_table[2];
    struct buffer_head **j_wbuf;
    struct buffer_head **j_fc_wbuf;
    int j_wbufsize;
    int j_fc_wbufsize;
    pid_t j_last_sync_writer;
    u64 j_average_commit_time;
    u32 j_min_batch_time;
    u32 j_max_batch_time;
    void (*j_commit_callback)(journal_t *journal, transaction_t *transaction);
    int (*j_submit_inode_data_buffers)(struct jbd2_inode *jinode);
    int (*j_finish_inode_data_buffers)(struct jbd2_inode *jinode);
    spinlock_t j_history_lock;
    struct proc_dir_entry *j_proc_entry;
    struct transaction_stats_s j_stats;
    unsigned int j_failed_commit;
    void *j_private;
    struct crypto_shash *j_chksum_driver;
    u32 j_csum_seed;
    void (*j_fc_cleanup_callback)(journal_t *journal, int full, tid_t tid);
    int (*j_fc_replay_callback)(journal_t *journal, struct buffer_head *bh, int pass, int off, tid_t expected_tid);
    int (*j_bmap)(journal_t *journal, sector_t *block);
    // The write side: checkpointed buffers, the checkpoint batch and the
    // shrinker's resume point.
    long j_checkpoint_jh_count;
    transaction_t *j_shrink_transaction;
    struct buffer_head *j_chkpt_bhs[64];
};

static inline bool jbd2_format_support_feature(journal_t *j)
{
    return j->j_superblock->s_header.h_blocktype != cpu_to_be32(JBD2_SUPERBLOCK_V1);
}

static inline bool jbd2_has_feature_checksum(journal_t *j)
{
    return jbd2_format_support_feature(j) &&
           (j->j_superblock->s_feature_compat & cpu_to_be32(JBD2_FEATURE_COMPAT_CHECKSUM));
}

#define JBD2_INCOMPAT_FEATURE(name, bit)                                                                 \
    static inline bool jbd2_has_feature_##name(journal_t *j)                                           \
    {                                                                                                  \
        return jbd2_format_support_feature(j) && (j->j_superblock->s_feature_incompat & cpu_to_be32(bit)); \
    }
JBD2_INCOMPAT_FEATURE(revoke, JBD2_FEATURE_INCOMPAT_REVOKE)
JBD2_INCOMPAT_FEATURE(64bit, JBD2_FEATURE_INCOMPAT_64BIT)
JBD2_INCOMPAT_FEATURE(async_commit, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)
JBD2_INCOMPAT_FEATURE(csum2, JBD2_FEATURE_INCOMPAT_CSUM_V2)
JBD2_INCOMPAT_FEATURE(csum3, JBD2_FEATURE_INCOMPAT_CSUM_V3)
JBD2_INCOMPAT_FEATURE(fast_commit, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)
#undef JBD2_INCOMPAT_FEATURE

static inline bool jbd2_journal_has_csum_v2or3_feature(journal_t *j)
{
    return jbd2_has_feature_csum2(j) || jbd2_has_feature_csum3(j);
}
static inline bool jbd2_journal_has_csum_v2or3(journal_t *journal) { return journal->j_chksum_driver != nullptr; }

static inline int jbd2_journal_get_num_fc_blks(journal_superblock_t *jsb)
{
    int num_fc_blocks = be32_to_cpu(jsb->s_num_fc_blks);
    return num_fc_blocks ? num_fc_blocks : JBD2_DEFAULT_FAST_COMMIT_BLOCKS;
}

static inline int is_journal_aborted(journal_t *journal) { return journal->j_flags & JBD2_ABORT; }

// Size of a descriptor tag for the journal's features.
size_t journal_tag_bytes(journal_t *journal);
static inline int jbd2_journal_get_max_txn_bufs(journal_t *journal) { return (journal->j_total_len - journal->j_fc_wbufsize) / 4; }

u32 jbd2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length);

// Journal object (fs/jbd2/journal.cpp).
journal_t *jbd2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long long start,
                                 int len, int blocksize);
journal_t *jbd2_journal_init_inode(struct inode *inode);
[[nodiscard]] int jbd2_journal_load(journal_t *journal);
int jbd2_journal_destroy(journal_t *journal);
int jbd2_journal_flush(journal_t *journal, unsigned int flags);
int jbd2_journal_wipe(journal_t *journal, int write);
void jbd2_journal_abort(journal_t *journal, int errno_);
int jbd2_journal_errno(journal_t *journal);
int jbd2_journal_clear_err(journal_t *journal);
void jbd2_journal_ack_err(journal_t *journal);
void jbd2_journal_update_sb_errno(journal_t *journal);
int jbd2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                     unsigned long incompat);
int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                          unsigned long incompat);
int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
int jbd2_journal_blocks_per_page(struct inode *inode);
int jbd2_journal_update_sb_log_tail(journal_t *journal, tid_t tid, unsigned long tail_block, blk_opf_t write_flags);
void jbd2_mark_journal_empty(journal_t *journal, blk_opf_t write_flags);
int jbd2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp);
void jbd2_journal_init_transaction_limits(journal_t *journal);
bool jbd2_superblock_csum_verify(journal_t *j, journal_superblock_t *jsb);
void *jbd2_alloc(size_t size, gfp_t flags);
void jbd2_free(void *ptr, size_t size);

// Commit requests (fs/jbd2/journal_thread.cpp).
int jbd2_log_start_commit(journal_t *journal, tid_t tid);
int __jbd2_log_start_commit(journal_t *journal, tid_t target);
int jbd2_log_wait_commit(journal_t *journal, tid_t tid);
int jbd2_journal_start_thread(journal_t *journal);
void jbd2_journal_kill_thread(journal_t *journal);
int jbd2_journal_force_commit_nested(journal_t *journal);
int jbd2_journal_force_commit(journal_t *journal);
int jbd2_complete_transaction(journal_t *journal, tid_t tid);
bool jbd2_transaction_committed(journal_t *journal, tid_t tid);

// Recovery (fs/jbd2/recovery.cpp).
int jbd2_journal_recover(journal_t *journal);
int jbd2_journal_skip_recovery(journal_t *journal);
bool jbd2_descriptor_block_csum_verify(journal_t *j, void *buf);

// Revoke tables (fs/jbd2/revoke.cpp).
int jbd2_journal_init_revoke(journal_t *journal, int hash_size);
void jbd2_journal_destroy_revoke(journal_t *journal);
int jbd2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
int jbd2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
void jbd2_journal_clear_revoke(journal_t *journal);
void jbd2_journal_switch_revoke_table(journal_t *journal);
void jbd2_clear_buffer_revoked_flags(journal_t *journal);
int jbd2_journal_init_revoke_record_cache(void);
int jbd2_journal_init_revoke_table_cache(void);
void jbd2_journal_destroy_revoke_record_cache(void);
void jbd2_journal_destroy_revoke_table_cache(void);

// ---- The write side: handles, journalled buffers, commit, checkpoint ----

struct folio;

// Lists of a transaction (journal_head.b_jlist).
#define BJ_None 0
#define BJ_Metadata 1
#define BJ_Forget 2
#define BJ_Shadow 3
#define BJ_Reserved 4
#define BJ_Types 5

#define JBD2_NR_BATCH 64
// Write hints of every log block.
#define JBD2_JOURNAL_REQ_FLAGS (REQ_META | REQ_SYNC | REQ_IDLE)

static inline struct journal_head *bh2jh(struct buffer_head *bh)
{
    return static_cast<struct journal_head *>(bh->b_private);
}
static inline struct buffer_head *jh2bh(struct journal_head *jh) { return jh->b_bh; }

static inline handle_t *journal_current_handle(void);

static inline bool is_handle_aborted(handle_t *handle)
{
    return handle->h_aborted || !handle->h_transaction || is_journal_aborted(handle->h_transaction->t_journal);
}
static inline void jbd2_journal_abort_handle(handle_t *handle) { handle->h_aborted = 1; }

static inline int jbd2_revoke_credits(journal_t *journal, int records)
{
    return DIV_ROUND_UP(records, journal->j_revoke_records_per_block);
}
static inline int jbd2_max_user_trans_buffers(journal_t *journal)
{
    return journal->j_max_transaction_buffers - journal->j_transaction_overhead_buffers;
}
// What a handle may still spend on buffers: its credits less the blocks its
// revoke records were promised.
static inline int jbd2_handle_buffer_credits(handle_t *handle)
{
    journal_t *journal = handle->h_reserved ? handle->h_journal : handle->h_transaction->t_journal;
    return handle->h_total_credits - jbd2_revoke_credits(journal, handle->h_revoke_credits_requested);
}
unsigned long jbd2_log_space_left(journal_t *journal);

// Handles (fs/jbd2/transaction.cpp).
handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp_mask,
                              unsigned int type, unsigned int line_no);
handle_t *jbd2_journal_start(journal_t *journal, int nblocks);
[[nodiscard]] int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no);
void jbd2_journal_free_reserved(handle_t *handle);
[[nodiscard]] int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records);
[[nodiscard]] int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask);
[[nodiscard]] int jbd2_journal_restart(handle_t *handle, int nblocks);
int jbd2_journal_stop(handle_t *handle);
void jbd2_journal_lock_updates(journal_t *journal);
void jbd2_journal_unlock_updates(journal_t *journal);
void jbd2_journal_wait_updates(journal_t *journal);
void __jbd2_journal_unreserve_handle(handle_t *handle, transaction_t *t);

// Journalled buffers (fs/jbd2/transaction_buffers.cpp).
[[nodiscard]] int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh);
[[nodiscard]] int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh);
[[nodiscard]] int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh);
[[nodiscard]] int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh);
void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_buffer_trigger_type *type);
void jbd2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct jbd2_buffer_trigger_type *triggers);
void jbd2_buffer_abort_trigger(struct journal_head *jh, struct jbd2_buffer_trigger_type *triggers);
int jbd2_journal_invalidate_folio(journal_t *journal, struct folio *folio, size_t offset, size_t length);
bool jbd2_journal_try_to_free_buffers(journal_t *journal, struct folio *folio);
void __jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
void jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
bool __jbd2_journal_refile_buffer(struct journal_head *jh);
void jbd2_journal_refile_buffer(journal_t *journal, struct journal_head *jh);
void __jbd2_journal_unfile_buffer(struct journal_head *jh);
void jbd2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh);

// Ordered-data inodes (fs/jbd2/transaction_inodes.cpp).
void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode);
[[nodiscard]] int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte,
                                                  loff_t length);
[[nodiscard]] int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte,
                                                 loff_t length);
int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size);
void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode);
int jbd2_submit_inode_data(journal_t *journal, struct jbd2_inode *jinode);
int jbd2_wait_inode_data(journal_t *journal, struct jbd2_inode *jinode);
int jbd2_journal_finish_inode_data_buffers(struct jbd2_inode *jinode);
struct jbd2_inode *jbd2_alloc_inode(gfp_t gfp_flags);
void jbd2_free_inode(struct jbd2_inode *jinode);

// Journal heads, log blocks and log copies (fs/jbd2/journal_head.cpp).
struct journal_head *jbd2_journal_add_journal_head(struct buffer_head *bh);
struct journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh);
void jbd2_journal_put_journal_head(struct journal_head *jh);
[[nodiscard]] int jbd2_journal_next_log_block(journal_t *journal, unsigned long long *retp);
struct buffer_head *jbd2_journal_get_descriptor_buffer(transaction_t *transaction, int type);
void jbd2_descriptor_block_csum_set(journal_t *journal, struct buffer_head *bh);
int jbd2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
                                       struct buffer_head **bh_out, sector_t blocknr);
int jbd2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block);
int __jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);
void jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);

// Commit (fs/jbd2/commit.cpp) and commit requests (journal_thread.cpp).
void jbd2_journal_commit_transaction(journal_t *journal);
int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid);
bool jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid);
unsigned long jbd2_journal_shrink_count(journal_t *journal);
unsigned long jbd2_journal_shrink_scan(journal_t *journal, unsigned long nr_to_scan);

// Fast commits (fs/jbd2/fast_commit.cpp).
int jbd2_fc_begin_commit(journal_t *journal, tid_t tid);
int jbd2_fc_end_commit(journal_t *journal);
int jbd2_fc_end_commit_fallback(journal_t *journal);
int jbd2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out);
int jbd2_fc_wait_bufs(journal_t *journal, int num_blks);
int jbd2_fc_release_bufs(journal_t *journal);

// Checkpoint (fs/jbd2/checkpoint.cpp).
void __jbd2_log_wait_for_space(journal_t *journal);
int jbd2_log_do_checkpoint(journal_t *journal);
int jbd2_cleanup_journal_tail(journal_t *journal);
void __jbd2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction);
int __jbd2_journal_remove_checkpoint(struct journal_head *jh);
int jbd2_journal_try_remove_checkpoint(struct journal_head *jh);
void __jbd2_journal_drop_transaction(journal_t *journal, transaction_t *transaction);
void __jbd2_journal_clean_checkpoint_list(journal_t *journal, bool destroy);
void jbd2_journal_destroy_checkpoint(journal_t *journal);
unsigned long jbd2_journal_shrink_checkpoint_list(journal_t *journal, unsigned long *nr_to_scan);

// Revokes written by a running journal (fs/jbd2/revoke.cpp).
[[nodiscard]] int jbd2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in);
int jbd2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh);
void jbd2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs);

static inline handle_t *journal_current_handle(void)
{
    return static_cast<handle_t *>(current->journal_info);
}
