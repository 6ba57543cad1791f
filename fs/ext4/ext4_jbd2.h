#pragma once
// ext4's journalling: handles (real, or counted pseudo-handles on a volume
// without a journal), buffer access and dirtying through the journal,
// forgetting and revoking freed blocks, writing inodes through a handle.
#include "ext4.h"
#include <norix/jbd2.h>

// Handle types, for diagnostics only.
#define EXT4_HT_MISC 0
#define EXT4_HT_INODE 1
#define EXT4_HT_WRITE_PAGE 2
#define EXT4_HT_MAP_BLOCKS 3
#define EXT4_HT_DIR 4
#define EXT4_HT_TRUNCATE 5
#define EXT4_HT_QUOTA 6
#define EXT4_HT_RESIZE 7
#define EXT4_HT_MIGRATE 8
#define EXT4_HT_MOVE_EXTENTS 9
#define EXT4_HT_XATTR 10
#define EXT4_HT_EXT_CONVERT 11
#define EXT4_HT_MAX 12

// Values of the task's journal slot below this are pseudo-handle counts.
#define EXT4_NOJOURNAL_MAX_REF_COUNT ((unsigned long)4096)

#define EXT4_INODE_JOURNAL_DATA_MODE 0x01
#define EXT4_INODE_ORDERED_DATA_MODE 0x02
#define EXT4_INODE_WRITEBACK_DATA_MODE 0x04

// Journal trigger types.
enum ext4_journal_trigger_type { EXT4_JTR_ORPHAN_FILE, EXT4_JTR_NONE };
#define EXT4_JOURNAL_TRIGGER_COUNT EXT4_JTR_NONE
struct ext4_journal_trigger {
    struct jbd2_buffer_trigger_type tr_triggers;
    struct super_block *sb;
};

// Work run after the transaction it was queued on commits.
struct ext4_journal_cb_entry {
    struct list_head jce_list;
    void (*jce_func)(struct super_block *sb, struct ext4_journal_cb_entry *jce, int error);
};

static inline bool ext4_handle_valid(handle_t *handle)
{
    return (unsigned long)handle >= EXT4_NOJOURNAL_MAX_REF_COUNT;
}
static inline int ext4_handle_is_aborted(handle_t *handle)
{
    return ext4_handle_valid(handle) ? is_handle_aborted(handle) : 0;
}
static inline void ext4_handle_sync(handle_t *handle)
{
    if (ext4_handle_valid(handle))
        handle->h_sync = 1;
}
static inline int ext4_handle_has_enough_credits(handle_t *handle, int needed)
{
    return !ext4_handle_valid(handle) || jbd2_handle_buffer_credits(handle) >= needed;
}
static inline journal_t *ext4_journal_current_journal(handle_t *handle)
{
    return handle->h_transaction->t_journal;
}

int ext4_journal_check_start(struct super_block *sb);
handle_t *__ext4_journal_start_sb(struct inode *inode, struct super_block *sb, unsigned int line, int type,
                                  int blocks, int rsv_blocks, int revoke_creds);
handle_t *__ext4_journal_start_reserved(handle_t *handle, unsigned int line, int type);
int __ext4_journal_stop(const char *where, unsigned int line, handle_t *handle);
int __ext4_journal_ensure_credits(handle_t *handle, int check_cred, int extend_cred, int revoke_cred);
int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
                                    struct buffer_head *bh, enum ext4_journal_trigger_type trigger_type);
int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
                                     struct buffer_head *bh, enum ext4_journal_trigger_type trigger_type);
int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                                 struct buffer_head *bh);
int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
                  struct buffer_head *bh, ext4_fsblk_t blocknr);
void ext4_journal_abort_handle(const char *caller, unsigned int line, const char *err_fn, struct buffer_head *bh,
                               handle_t *handle, int err);
int ext4_inode_journal_mode(struct inode *inode);
void ext4_journal_commit_callback(journal_t *journal, transaction_t *txn);
int ext4_journal_submit_inode_data_buffers(struct jbd2_inode *jinode);
int ext4_journal_finish_inode_data_buffers(struct jbd2_inode *jinode);

#define ext4_journal_start_sb(sb, type, nblocks) __ext4_journal_start_sb(nullptr, (sb), __LINE__, (type), (nblocks), 0, 0)
#define ext4_journal_start(inode, type, nblocks) \
    __ext4_journal_start_sb((inode), (inode)->i_sb, __LINE__, (type), (nblocks), 0, 0)
#define ext4_journal_start_with_reserve(inode, type, blocks, rsv_blocks) \
    __ext4_journal_start_sb((inode), (inode)->i_sb, __LINE__, (type), (blocks), (rsv_blocks), 0)
#define ext4_journal_start_with_revoke(inode, type, blocks, revoke_creds) \
    __ext4_journal_start_sb((inode), (inode)->i_sb, __LINE__, (type), (blocks), 0, (revoke_creds))
#define ext4_journal_start_reserved(handle, type) __ext4_journal_start_reserved((handle), __LINE__, (type))
#define ext4_journal_stop(handle) __ext4_journal_stop(__func__, __LINE__, (handle))
#define ext4_journal_ensure_credits_fn(handle, check, extend_cred, revoke_cred, fn) \
    __ext4_journal_ensure_credits((handle), (check), (extend_cred), (revoke_cred))
#define ext4_journal_get_write_access(handle, sb, bh, trigger_type) \
    __ext4_journal_get_write_access(__func__, __LINE__, (handle), (sb), (bh), (trigger_type))
#define ext4_journal_get_create_access(handle, sb, bh, trigger_type) \
    __ext4_journal_get_create_access(__func__, __LINE__, (handle), (sb), (bh), (trigger_type))
#define ext4_handle_dirty_metadata(handle, inode, bh) \
    __ext4_handle_dirty_metadata(__func__, __LINE__, (handle), (inode), (bh))
#define ext4_forget(handle, is_metadata, inode, bh, block_nr) \
    __ext4_forget(__func__, __LINE__, (handle), (is_metadata), (inode), (bh), (block_nr))

// Enough credits for check_cred buffers and revoke_cred revokes, extending
// the handle if needed: 0, 1 (restart needed) or a negative error.
static inline int ext4_journal_ensure_credits(handle_t *handle, int credits, int revoke_creds)
{
    return __ext4_journal_ensure_credits(handle, credits, credits, revoke_creds);
}

static inline int ext4_should_journal_data(struct inode *inode)
{
    return ext4_inode_journal_mode(inode) & EXT4_INODE_JOURNAL_DATA_MODE;
}
static inline int ext4_should_order_data(struct inode *inode)
{
    return ext4_inode_journal_mode(inode) & EXT4_INODE_ORDERED_DATA_MODE;
}
static inline int ext4_should_writeback_data(struct inode *inode)
{
    return ext4_inode_journal_mode(inode) & EXT4_INODE_WRITEBACK_DATA_MODE;
}

// Queues work to run once the handle's transaction has committed.
static inline void ext4_journal_callback_add(handle_t *handle,
                                             void (*func)(struct super_block *sb, struct ext4_journal_cb_entry *jce,
                                                          int rc),
                                             struct ext4_journal_cb_entry *jce)
{
    struct ext4_sb_info *sbi = EXT4_SB(static_cast<struct super_block *>(handle->h_transaction->t_journal->j_private));
    jce->jce_func = func;
    spin_lock(&sbi->s_md_lock);
    list_add_tail(&jce->jce_list, &handle->h_transaction->t_private_list);
    spin_unlock(&sbi->s_md_lock);
}

// Writing inodes through a handle (inode_journal.cpp).
int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
int ext4_mark_iloc_dirty(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
int __ext4_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line);
#define ext4_mark_inode_dirty(handle, inode) __ext4_mark_inode_dirty((handle), (inode), __func__, __LINE__)
int ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_iloc *iloc);
int ext4_fill_raw_inode(struct inode *inode, struct ext4_inode *raw_inode);
int ext4_write_inode(struct inode *inode, struct writeback_control *wbc);
void ext4_dirty_inode(struct inode *inode, int flags);

// Opening and closing the journal (super_journal.cpp).
int ext4_load_and_init_journal(struct super_block *sb, struct ext4_super_block *es, dev_t journal_devnum);
int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_super_block *es);
void ext4_init_journal_params(struct super_block *sb, journal_t *journal);
struct inode *ext4_get_journal_inode(struct super_block *sb, unsigned int journal_inum);
int ext4_commit_super(struct super_block *sb);
void ext4_update_super_errors(struct super_block *sb);

// fsync (fsync.cpp).
int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync);
int ext4_force_commit(struct super_block *sb);
