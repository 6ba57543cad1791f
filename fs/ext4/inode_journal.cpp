// Writing inodes through the journal: the record's block is put under
// write access, the in-memory inode is encoded into it and the block is
// dirtied in the handle; the extra area grows towards the wanted size on
// the way. Also the VFS write_inode and dirty_inode hooks.
#include "ext4_jbd2.h"
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/writeback.h>
#include <norix/rwsem.h>
#include <norix/user_namespace.h>

static __le32 ext4_encode_extra_time(const struct timespec64 &ts)
{
    u32 extra = ((ts.tv_sec - (s32)ts.tv_sec) >> 32) & 3;
    return cpu_to_le32(extra | ((u32)ts.tv_nsec << 2));
}

#define EXT4_INODE_SET_TIME(xtime, ts, ei, raw)                                      \
    do {                                                                             \
        (raw)->xtime = cpu_to_le32((u32)(ts).tv_sec);                                \
        if (EXT4_INODE_FITS(xtime##_extra, (ei)->i_extra_isize))                     \
            (raw)->xtime##_extra = ext4_encode_extra_time(ts);                       \
    } while (0)

static int ext4_inode_blocks_set(struct ext4_inode *raw_inode, struct ext4_inode_info *ei)
{
    struct inode *inode = &ei->vfs_inode;
    struct super_block *sb = inode->i_sb;
    u64 i_blocks = inode->i_blocks;

    if (i_blocks <= ~0U) {
        raw_inode->i_blocks_lo = cpu_to_le32(i_blocks);
        raw_inode->l_i_blocks_high = 0;
        clear_bit(EXT4_INODE_HUGE_FILE, &ei->i_flags);
        return 0;
    }
    // More than 32 bits of sectors need the huge_file feature.
    if (!ext4_has_feature_huge_file(sb))
        return -EFBIG;
    if (i_blocks <= 0xffffffffffffULL) {
        raw_inode->i_blocks_lo = cpu_to_le32(i_blocks);
        raw_inode->l_i_blocks_high = cpu_to_le16(i_blocks >> 32);
        clear_bit(EXT4_INODE_HUGE_FILE, &ei->i_flags);
    } else {
        set_bit(EXT4_INODE_HUGE_FILE, &ei->i_flags);
        i_blocks >>= (inode->i_blkbits - 9);
        raw_inode->i_blocks_lo = cpu_to_le32(i_blocks);
        raw_inode->l_i_blocks_high = cpu_to_le16(i_blocks >> 32);
    }
    return 0;
}

// Encodes the in-memory inode into its on-disk record, checksum included.
// Caller holds i_raw_lock.
int ext4_fill_raw_inode(struct inode *inode, struct ext4_inode *raw_inode)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct super_block *sb = inode->i_sb;
    uid_t i_uid = from_kuid(sb->s_user_ns, inode->i_uid);
    gid_t i_gid = from_kgid(sb->s_user_ns, inode->i_gid);

    int err = ext4_inode_blocks_set(raw_inode, ei);
    raw_inode->i_mode = cpu_to_le16(inode->i_mode);
    if (!test_opt(sb, EXT4_MOUNT_NO_UID32)) {
        raw_inode->i_uid = cpu_to_le16(i_uid & 0xffff);
        raw_inode->i_gid = cpu_to_le16(i_gid & 0xffff);
        raw_inode->l_i_uid_high = cpu_to_le16(i_uid >> 16);
        raw_inode->l_i_gid_high = cpu_to_le16(i_gid >> 16);
    } else {
        raw_inode->i_uid = cpu_to_le16(i_uid);
        raw_inode->i_gid = cpu_to_le16(i_gid);
        raw_inode->l_i_uid_high = 0;
        raw_inode->l_i_gid_high = 0;
    }
    raw_inode->i_links_count = cpu_to_le16(inode->i_nlink);

    struct timespec64 ctime = inode_get_ctime(inode);
    EXT4_INODE_SET_TIME(i_ctime, ctime, ei, raw_inode);
    EXT4_INODE_SET_TIME(i_mtime, inode->i_mtime, ei, raw_inode);
    EXT4_INODE_SET_TIME(i_atime, inode->i_atime, ei, raw_inode);
    if (EXT4_INODE_FITS(i_crtime, ei->i_extra_isize))
        EXT4_INODE_SET_TIME(i_crtime, ei->i_crtime, ei, raw_inode);

    raw_inode->i_dtime = cpu_to_le32(ei->i_dtime);
    raw_inode->i_flags = cpu_to_le32((u32)ei->i_flags);
    raw_inode->i_file_acl_lo = cpu_to_le32((u32)ei->i_file_acl);
    raw_inode->l_i_file_acl_high = cpu_to_le16((u16)(ei->i_file_acl >> 32));
    if (READ_ONCE(ei->i_disksize) != (loff_t)(le32_to_cpu(raw_inode->i_size_lo) |
                                              ((u64)le32_to_cpu(raw_inode->i_size_high) << 32))) {
        raw_inode->i_size_lo = cpu_to_le32((u32)ei->i_disksize);
        raw_inode->i_size_high = cpu_to_le32((u32)((u64)ei->i_disksize >> 32));
    }
    raw_inode->i_generation = cpu_to_le32(inode->i_generation);
    // Device numbers live in i_block as the read side decodes them; other
    // inodes carry their block map or extent root.
    for (int block = 0; block < EXT4_N_BLOCKS; block++)
        raw_inode->i_block[block] = ei->i_data[block];
    u64 ivers = (u64)atomic64_read(&inode->i_version);
    if (!(ei->i_flags & EXT4_EA_INODE_FL))
        ivers >>= 1;
    raw_inode->l_i_version = cpu_to_le32((u32)ivers);
    if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE) {
        if (EXT4_INODE_FITS(i_version_hi, ei->i_extra_isize))
            raw_inode->i_version_hi = cpu_to_le32((u32)(ivers >> 32));
        raw_inode->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
    }
    if (ei->i_projid.val != 0 && !ext4_has_feature_project(sb))
        err = err ?: -EUCLEAN;
    if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE && EXT4_INODE_FITS(i_projid, ei->i_extra_isize))
        raw_inode->i_projid = cpu_to_le32(ei->i_projid.val);
    ext4_inode_csum_set(inode, raw_inode, ei);
    return err;
}

static int ext4_do_update_inode(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
    struct ext4_inode *raw_inode = ext4_raw_inode(iloc);
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct buffer_head *bh = iloc->bh;
    struct super_block *sb = inode->i_sb;
    int err, need_datasync = 0, set_large_file = 0;

    spin_lock(&ei->i_raw_lock);
    // Bytes the in-memory inode does not describe are written as zeros.
    if (ext4_test_inode_state(inode, EXT4_STATE_NEW))
        memset(raw_inode, 0, EXT4_SB(sb)->s_inode_size);
    if (READ_ONCE(ei->i_disksize) != (loff_t)(le32_to_cpu(raw_inode->i_size_lo) |
                                              ((u64)le32_to_cpu(raw_inode->i_size_high) << 32)))
        need_datasync = 1;
    if (ei->i_disksize > 0x7fffffffULL) {
        if (!ext4_has_feature_large_file(sb) || EXT4_SB(sb)->s_es->s_rev_level == cpu_to_le32(EXT4_GOOD_OLD_REV))
            set_large_file = 1;
    }
    err = ext4_fill_raw_inode(inode, raw_inode);
    spin_unlock(&ei->i_raw_lock);
    if (err) {
        EXT4_ERROR_INODE(inode, "corrupted inode contents");
        goto out_brelse;
    }
    err = ext4_handle_dirty_metadata(handle, nullptr, bh);
    if (err)
        goto out_error;
    ext4_clear_inode_state(inode, EXT4_STATE_NEW);
    if (set_large_file) {
        struct buffer_head *sbh = EXT4_SB(sb)->s_sbh;
        err = ext4_journal_get_write_access(handle, sb, sbh, EXT4_JTR_NONE);
        if (err)
            goto out_error;
        lock_buffer(sbh);
        ext4_update_dynamic_rev(sb);
        ext4_set_feature_large_file(sb);
        ext4_superblock_csum_set(sb);
        unlock_buffer(sbh);
        ext4_handle_sync(handle);
        err = ext4_handle_dirty_metadata(handle, nullptr, sbh);
    }
    if (ext4_handle_valid(handle) && !is_handle_aborted(handle)) {
        ei->i_sync_tid = handle->h_transaction->t_tid;
        if (need_datasync)
            ei->i_datasync_tid = handle->h_transaction->t_tid;
    }
out_error:
    ext4_std_error(sb, err);
out_brelse:
    __brelse(bh);
    return err;
}

int ext4_mark_iloc_dirty(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->s_ext4_flags)) {
        __brelse(iloc->bh);
        return -EIO;
    }
    // The extra reference keeps the block while the record is written.
    get_bh(iloc->bh);
    int err = ext4_do_update_inode(handle, inode, iloc);
    __brelse(iloc->bh);
    return err;
}

int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->s_ext4_flags))
        return -EIO;
    int err = ext4_get_inode_loc(inode, iloc);
    if (!err) {
        err = ext4_journal_get_write_access(handle, inode->i_sb, iloc->bh, EXT4_JTR_NONE);
        if (err) {
            __brelse(iloc->bh);
            iloc->bh = nullptr;
        }
    }
    ext4_std_error(inode->i_sb, err);
    return err;
}

static int __ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_iloc *iloc,
                                     handle_t *handle, int *no_expand)
{
    unsigned int inode_size = EXT4_INODE_SIZE(inode->i_sb);
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct ext4_inode *raw_inode = ext4_raw_inode(iloc);

    if (ei->i_extra_isize < 4 || ei->i_extra_isize > inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
        EXT4_ERROR_INODE(inode, "bad extra_isize %u (inode size %u)", ei->i_extra_isize, inode_size);
        return -EUCLEAN;
    }
    if (new_extra_isize < ei->i_extra_isize || new_extra_isize < 4 ||
        new_extra_isize > inode_size - EXT4_GOOD_OLD_INODE_SIZE)
        return -EINVAL;
    auto *header = reinterpret_cast<__le32 *>(reinterpret_cast<char *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE +
                                              ei->i_extra_isize);
    if (!ext4_test_inode_state(inode, EXT4_STATE_XATTR) || *header != cpu_to_le32(0xEA020000)) {
        memset(reinterpret_cast<char *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 0,
               new_extra_isize - ei->i_extra_isize);
        ei->i_extra_isize = new_extra_isize;
        return 0;
    }
    // In-inode attributes would have to move out first: the attribute
    // writer does that; without it the inode stays as it is.
    *no_expand = 1;
    return -ENOSPC;
}

static int ext4_try_to_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_iloc iloc,
                                          handle_t *handle)
{
    int no_expand, error;
    if (ext4_test_inode_state(inode, EXT4_STATE_NO_EXPAND))
        return -EOVERFLOW;
    if (ext4_handle_valid(handle) &&
        jbd2_journal_extend(handle, ext4_has_feature_extents(inode->i_sb) ? 24 : 12, 0) != 0)
        return -ENOSPC;
    if (!down_write_trylock(&EXT4_I(inode)->xattr_sem))
        return -EBUSY;
    no_expand = ext4_test_inode_state(inode, EXT4_STATE_NO_EXPAND);
    ext4_set_inode_state(inode, EXT4_STATE_NO_EXPAND);
    error = __ext4_expand_extra_isize(inode, new_extra_isize, &iloc, handle, &no_expand);
    if (!no_expand)
        ext4_clear_inode_state(inode, EXT4_STATE_NO_EXPAND);
    up_write(&EXT4_I(inode)->xattr_sem);
    return error;
}

int ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_iloc *iloc)
{
    int no_expand, error, rc;
    if (ext4_test_inode_state(inode, EXT4_STATE_NO_EXPAND)) {
        __brelse(iloc->bh);
        return -EOVERFLOW;
    }
    handle_t *handle =
        ext4_journal_start(inode, EXT4_HT_INODE, ext4_has_feature_extents(inode->i_sb) ? 24 : 12);
    if (IS_ERR(handle)) {
        __brelse(iloc->bh);
        return PTR_ERR(handle);
    }
    down_write(&EXT4_I(inode)->xattr_sem);
    no_expand = ext4_test_inode_state(inode, EXT4_STATE_NO_EXPAND);
    ext4_set_inode_state(inode, EXT4_STATE_NO_EXPAND);
    error = ext4_journal_get_write_access(handle, inode->i_sb, iloc->bh, EXT4_JTR_NONE);
    if (error) {
        __brelse(iloc->bh);
        goto out_unlock;
    }
    error = __ext4_expand_extra_isize(inode, new_extra_isize, iloc, handle, &no_expand);
    rc = ext4_mark_iloc_dirty(handle, inode, iloc);
    if (!error)
        error = rc;
out_unlock:
    if (!no_expand)
        ext4_clear_inode_state(inode, EXT4_STATE_NO_EXPAND);
    up_write(&EXT4_I(inode)->xattr_sem);
    ext4_journal_stop(handle);
    return error;
}

int __ext4_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line)
{
    struct ext4_iloc iloc;
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int err = ext4_reserve_inode_write(handle, inode, &iloc);
    if (err)
        goto out;
    if (EXT4_I(inode)->i_extra_isize < sbi->s_want_extra_isize)
        ext4_try_to_expand_extra_isize(inode, sbi->s_want_extra_isize, iloc, handle);
    err = ext4_mark_iloc_dirty(handle, inode, &iloc);
out:
    if (unlikely(err))
        ext4_error_inode_err(inode, func, line, 0, err, "mark_inode_dirty error");
    return err;
}

int ext4_write_inode(struct inode *inode, struct writeback_control *wbc)
{
    if (WARN_ON_ONCE(current->flags & PF_MEMALLOC))
        return 0;
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->s_ext4_flags))
        return -EIO;
    if (EXT4_SB(inode->i_sb)->s_journal) {
        if (journal_current_handle()) {
            pr_err("EXT4-fs: ext4_write_inode: called from inside a running handle\n");
            dump_stack();
            return -EIO;
        }
        // Every change already sits in a transaction: syncing an inode is
        // committing the last one that touched it.
        if (wbc->sync_mode != WB_SYNC_ALL || wbc->for_sync)
            return 0;
        return jbd2_complete_transaction(EXT4_SB(inode->i_sb)->s_journal, EXT4_I(inode)->i_sync_tid);
    }
    struct ext4_iloc iloc;
    int err = __ext4_get_inode_loc_noinmem(inode, &iloc);
    if (err)
        return err;
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync)
        sync_dirty_buffer(iloc.bh);
    if (buffer_req(iloc.bh) && !buffer_uptodate(iloc.bh)) {
        ext4_error_inode_err(inode, __func__, __LINE__, iloc.bh->b_blocknr, EIO, "IO error syncing inode");
        err = -EIO;
    }
    __brelse(iloc.bh);
    return err;
}

void ext4_dirty_inode(struct inode *inode, int flags)
{
    handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
    if (IS_ERR(handle))
        return;
    ext4_mark_inode_dirty(handle, inode);
    ext4_journal_stop(handle);
}
