// ext4's journalling wrappers: every metadata change of ext4 goes through
// these. They refuse work on a shut-down, read-only or aborted volume, hand
// out counted pseudo-handles where there is no journal, route journal
// errors into ext4's error policy, and decide per freed block between a
// revoke record and a plain forget. The journal's callbacks into ext4 are
// here too.
#include "ext4_jbd2.h"
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include <norix/writeback.h>
#include <norix/workqueue.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/errseq.h>
#include <norix/timekeeping.h>

static bool ext4_forced_shutdown(struct super_block *sb)
{
    return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags);
}

// Pseudo-handles: the task's journal slot counts their nesting.
static handle_t *ext4_get_nojournal(void)
{
    unsigned long ref_cnt = (unsigned long)current->journal_info;
    BUG_ON(ref_cnt >= EXT4_NOJOURNAL_MAX_REF_COUNT);
    ref_cnt++;
    handle_t *handle = reinterpret_cast<handle_t *>(ref_cnt);
    current->journal_info = handle;
    return handle;
}

static void ext4_put_nojournal(handle_t *handle)
{
    unsigned long ref_cnt = (unsigned long)handle;
    BUG_ON(ref_cnt == 0);
    ref_cnt--;
    current->journal_info = reinterpret_cast<void *>(ref_cnt);
}

int ext4_journal_check_start(struct super_block *sb)
{
    if (ext4_forced_shutdown(sb))
        return -EIO;
    if (WARN_ON_ONCE(sb_rdonly(sb)))
        return -EROFS;
    WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
    journal_t *journal = EXT4_SB(sb)->s_journal;
    // A journal that aborted underneath takes the volume read-only.
    if (journal && is_journal_aborted(journal)) {
        __ext4_error(sb, __func__, __LINE__, true, journal->j_errno, 0, "Detected aborted journal");
        return -EROFS;
    }
    return 0;
}

handle_t *__ext4_journal_start_sb(struct inode *inode, struct super_block *sb, unsigned int line, int type,
                                  int blocks, int rsv_blocks, int revoke_creds)
{
    int err = ext4_journal_check_start(sb);
    if (err < 0)
        return static_cast<handle_t *>(ERR_PTR(err));
    journal_t *journal = EXT4_SB(sb)->s_journal;
    if (!journal || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY))
        return ext4_get_nojournal();
    return jbd2__journal_start(journal, blocks, rsv_blocks, revoke_creds, GFP_NOFS, type, line);
}

handle_t *__ext4_journal_start_reserved(handle_t *handle, unsigned int line, int type)
{
    if (!ext4_handle_valid(handle))
        return ext4_get_nojournal();
    struct super_block *sb = static_cast<struct super_block *>(handle->h_journal->j_private);
    int err = ext4_journal_check_start(sb);
    if (err < 0) {
        jbd2_journal_free_reserved(handle);
        return static_cast<handle_t *>(ERR_PTR(err));
    }
    err = jbd2_journal_start_reserved(handle, type, line);
    if (err < 0)
        return static_cast<handle_t *>(ERR_PTR(err));
    return handle;
}

int __ext4_journal_stop(const char *where, unsigned int line, handle_t *handle)
{
    if (!ext4_handle_valid(handle)) {
        ext4_put_nojournal(handle);
        return 0;
    }
    int err = handle->h_err;
    if (!handle->h_transaction) {
        int rc = jbd2_journal_stop(handle);
        return err ? err : rc;
    }
    struct super_block *sb = static_cast<struct super_block *>(handle->h_transaction->t_journal->j_private);
    int rc = jbd2_journal_stop(handle);
    if (!err)
        err = rc;
    if (err)
        __ext4_std_error(sb, where, line, err);
    return err;
}

int __ext4_journal_ensure_credits(handle_t *handle, int check_cred, int extend_cred, int revoke_cred)
{
    if (!ext4_handle_valid(handle))
        return 0;
    if (is_handle_aborted(handle))
        return -EROFS;
    if (jbd2_handle_buffer_credits(handle) >= check_cred && handle->h_revoke_credits >= revoke_cred)
        return 0;
    extend_cred = max(0, extend_cred - jbd2_handle_buffer_credits(handle));
    revoke_cred = max(0, revoke_cred - handle->h_revoke_credits);
    return jbd2_journal_extend(handle, extend_cred, revoke_cred);
}

void ext4_journal_abort_handle(const char *caller, unsigned int line, const char *err_fn, struct buffer_head *bh,
                               handle_t *handle, int err)
{
    char nbuf[16];
    const char *errstr = ext4_decode_error(nullptr, err, nbuf);
    BUG_ON(!ext4_handle_valid(handle));
    if (!handle->h_err)
        handle->h_err = err;
    if (is_handle_aborted(handle))
        return;
    pr_err("EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, line, errstr, err_fn);
    jbd2_journal_abort_handle(handle);
}

// Metadata written back in the background may have failed: the buffer may
// be re-read stale, which must not pass unnoticed.
static void ext4_check_bdev_write_error(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct address_space *mapping = sb->s_bdev->bd_inode->i_mapping;
    if (errseq_check(&mapping->wb_err, READ_ONCE(sbi->s_bdev_wb_err))) {
        spin_lock(&sbi->s_bdev_wb_lock);
        int err = errseq_check_and_advance(&mapping->wb_err, &sbi->s_bdev_wb_err);
        spin_unlock(&sbi->s_bdev_wb_lock);
        if (err)
            __ext4_error(sb, __func__, __LINE__, false, -err, 0, "Error while async write back metadata");
    }
}

static void ext4_attach_trigger(struct super_block *sb, struct buffer_head *bh,
                                enum ext4_journal_trigger_type trigger_type)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (trigger_type == EXT4_JTR_NONE || !ext4_has_metadata_csum(sb) || !sbi->s_journal_triggers)
        return;
    jbd2_journal_set_triggers(bh, &sbi->s_journal_triggers[trigger_type].tr_triggers);
}

int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
                                    struct buffer_head *bh, enum ext4_journal_trigger_type trigger_type)
{
    ext4_check_bdev_write_error(sb);
    if (ext4_handle_valid(handle)) {
        int err = jbd2_journal_get_write_access(handle, bh);
        if (err) {
            ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
            return err;
        }
    }
    ext4_attach_trigger(sb, bh, trigger_type);
    return 0;
}

int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
                                     struct buffer_head *bh, enum ext4_journal_trigger_type trigger_type)
{
    if (!ext4_handle_valid(handle))
        return 0;
    int err = jbd2_journal_get_create_access(handle, bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        return err;
    }
    ext4_attach_trigger(sb, bh, trigger_type);
    return 0;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                                 struct buffer_head *bh)
{
    int err = 0;
    set_buffer_meta(bh);
    set_buffer_prio(bh);
    set_buffer_uptodate(bh);
    if (ext4_handle_valid(handle)) {
        err = jbd2_journal_dirty_metadata(handle, bh);
        if (err && !is_handle_aborted(handle)) {
            WARN_ON_ONCE(1);
            ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
            if (inode == nullptr) {
                pr_err("EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, credits "
                       "%u/%u, errcode %d\n",
                       handle->h_type, handle->h_line_no, handle->h_requested_credits,
                       jbd2_handle_buffer_credits(handle), err);
                return err;
            }
            __ext4_error_inode(inode, where, line, bh->b_blocknr, 0,
                               "journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, "
                               "errcode %d",
                               handle->h_type, handle->h_line_no, handle->h_requested_credits,
                               jbd2_handle_buffer_credits(handle), err);
        }
        return err;
    }
    if (inode)
        mark_buffer_dirty_inode(bh, inode);
    else
        mark_buffer_dirty(bh);
    if (inode && inode_needs_sync(inode)) {
        sync_dirty_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            __ext4_error_inode(inode, where, line, bh->b_blocknr, EIO, "IO error syncing itable block");
            err = -EIO;
        }
    }
    return err;
}

int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
                  struct buffer_head *bh, ext4_fsblk_t blocknr)
{
    int err;
    if (!ext4_handle_valid(handle)) {
        if (bh) {
            clear_buffer_dirty(bh);
            __brelse(bh);
        }
        return 0;
    }
    // Revoke records are never written in data=journal mode; a data block
    // of a file whose data is not journalled needs none either.
    if (test_opt(inode->i_sb, EXT4_MOUNT_JOURNAL_DATA) || (!is_metadata && !ext4_should_journal_data(inode))) {
        if (bh) {
            err = jbd2_journal_forget(handle, bh);
            if (err)
                ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
            return err;
        }
        return 0;
    }
    err = jbd2_journal_revoke(handle, blocknr, bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        __ext4_error(inode->i_sb, where, line, true, -err, 0, "error %d when attempting revoke", err);
    }
    return err;
}

int ext4_inode_journal_mode(struct inode *inode)
{
    if (EXT4_SB(inode->i_sb)->s_journal == nullptr)
        return EXT4_INODE_WRITEBACK_DATA_MODE;
    if (!S_ISREG(inode->i_mode) || ext4_test_inode_flag(inode, EXT4_INODE_EA_INODE) ||
        test_opt(inode->i_sb, EXT4_MOUNT_JOURNAL_DATA) ||
        (ext4_test_inode_flag(inode, EXT4_INODE_JOURNAL_DATA) && !test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC))) {
        // Encrypted regular files cannot journal their data.
        if (S_ISREG(inode->i_mode) && ext4_test_inode_flag(inode, EXT4_INODE_ENCRYPT))
            return EXT4_INODE_ORDERED_DATA_MODE;
        return EXT4_INODE_JOURNAL_DATA_MODE;
    }
    if (test_opt(inode->i_sb, EXT4_MOUNT_ORDERED_DATA))
        return EXT4_INODE_ORDERED_DATA_MODE;
    return EXT4_INODE_WRITEBACK_DATA_MODE;
}

void ext4_journal_commit_callback(journal_t *journal, transaction_t *txn)
{
    struct super_block *sb = static_cast<struct super_block *>(journal->j_private);
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int error = is_journal_aborted(journal);

    BUG_ON(txn->t_state == T_FINISHED);
    // The superblock's lifetime write count is refreshed now and then even
    // with no error to record.
    if (!sb_rdonly(sb) && (sb->s_flags & SB_ACTIVE) && !(journal->j_flags & JBD2_UNMOUNT)) {
        struct ext4_super_block *es = sbi->s_es;
        time64_t wtime = le32_to_cpu(es->s_wtime) | ((time64_t)es->s_wtime_hi << 32);
        u64 written = sbi->s_kbytes_written;
        if (ktime_get_real_seconds() - wtime >= 3600 &&
            written > le64_to_cpu(es->s_kbytes_written) + 16384)
            schedule_work(&sbi->s_sb_upd_work);
    }
    spin_lock(&sbi->s_md_lock);
    while (!list_empty(&txn->t_private_list)) {
        auto *jce = list_entry(txn->t_private_list.next, struct ext4_journal_cb_entry, jce_list);
        list_del_init(&jce->jce_list);
        spin_unlock(&sbi->s_md_lock);
        jce->jce_func(sb, jce, error);
        spin_lock(&sbi->s_md_lock);
    }
    spin_unlock(&sbi->s_md_lock);
}

int ext4_journal_submit_inode_data_buffers(struct jbd2_inode *jinode)
{
    // Journalled data is written by the log itself; nothing goes out here.
    if (ext4_should_journal_data(jinode->i_vfs_inode))
        return 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = LONG_MAX;
    wbc.range_start = jinode->i_dirty_start;
    wbc.range_end = jinode->i_dirty_end;
    return filemap_fdatawrite_wbc(jinode->i_vfs_inode->i_mapping, &wbc);
}

int ext4_journal_finish_inode_data_buffers(struct jbd2_inode *jinode)
{
    if (ext4_should_journal_data(jinode->i_vfs_inode))
        return 0;
    return jbd2_journal_finish_inode_data_buffers(jinode);
}
