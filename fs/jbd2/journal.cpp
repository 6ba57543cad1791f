// The journal object: creation on a device or in an inode, the journal
// superblock with its checks and later updates, aborts and features.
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
#include <norix/sprintf.h>

#define BDEVNAME_SIZE 32

u32 jbd2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length)
{
    alignas(8) u8 buf[sizeof(struct shash_desc) + sizeof(u32)];
    auto *desc = reinterpret_cast<struct shash_desc *>(buf);
    BUG_ON(crypto_shash_descsize(journal->j_chksum_driver) != sizeof(u32));
    desc->tfm = journal->j_chksum_driver;
    *static_cast<u32 *>(shash_desc_ctx(desc)) = crc;
    int err = crypto_shash_update(desc, static_cast<const u8 *>(address), length);
    BUG_ON(err);
    return *static_cast<u32 *>(shash_desc_ctx(desc));
}

static u32 jbd2_superblock_csum(journal_t *j, journal_superblock_t *jsb)
{
    __be32 old_csum = jsb->s_checksum;
    jsb->s_checksum = 0;
    u32 csum = jbd2_chksum(j, ~0U, jsb, sizeof(journal_superblock_t));
    jsb->s_checksum = old_csum;
    return csum;
}

bool jbd2_superblock_csum_verify(journal_t *j, journal_superblock_t *jsb)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    return jsb->s_checksum == cpu_to_be32(jbd2_superblock_csum(j, jsb));
}

size_t journal_tag_bytes(journal_t *journal)
{
    size_t sz;
    if (jbd2_has_feature_csum3(journal))
        return sizeof(journal_block_tag3_t);
    sz = sizeof(journal_block_tag_t);
    if (jbd2_has_feature_csum2(journal))
        sz += sizeof(u16);
    if (jbd2_has_feature_64bit(journal))
        return sz;
    return sz - sizeof(u32);
}

static int jbd2_journal_get_num_fc_blks_if_on(journal_t *journal)
{
    return jbd2_has_feature_fast_commit(journal) ? jbd2_journal_get_num_fc_blks(journal->j_superblock) : 0;
}

static int jbd2_revoke_records_per_block(journal_t *journal)
{
    int record_size = jbd2_has_feature_64bit(journal) ? 8 : 4;
    int space = journal->j_blocksize - sizeof(jbd2_journal_revoke_header_t);
    if (jbd2_journal_has_csum_v2or3(journal))
        space -= sizeof(struct jbd2_journal_block_tail);
    return space / record_size;
}

static int jbd2_descriptor_blocks_per_trans(journal_t *journal)
{
    int tag_space = journal->j_blocksize - sizeof(journal_header_t);
    tag_space -= 16; // the UUID after the first tag
    if (jbd2_journal_has_csum_v2or3(journal))
        tag_space -= sizeof(struct jbd2_journal_block_tail);
    tag_space -= 16; // slack left free at the end of a descriptor
    int tags_per_block = tag_space / journal_tag_bytes(journal);
    return 1 + DIV_ROUND_UP(journal->j_max_transaction_buffers, tags_per_block);
}

void jbd2_journal_init_transaction_limits(journal_t *journal)
{
    journal->j_revoke_records_per_block = jbd2_revoke_records_per_block(journal);
    journal->j_max_transaction_buffers = jbd2_journal_get_max_txn_bufs(journal);
    journal->j_transaction_overhead_buffers = jbd2_descriptor_blocks_per_trans(journal);
}

static int journal_check_superblock(journal_t *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    int num_fc_blks;
    int err = -EINVAL;

    if (sb->s_header.h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) ||
        sb->s_blocksize != cpu_to_be32(journal->j_blocksize)) {
        pr_warn("JBD2: no valid journal superblock found\n");
        return err;
    }
    if (be32_to_cpu(sb->s_header.h_blocktype) != JBD2_SUPERBLOCK_V1 &&
        be32_to_cpu(sb->s_header.h_blocktype) != JBD2_SUPERBLOCK_V2) {
        pr_warn("JBD2: unrecognised superblock format ID\n");
        return err;
    }
    if (be32_to_cpu(sb->s_maxlen) > journal->j_total_len) {
        pr_warn("JBD2: journal file too short\n");
        return err;
    }
    if (be32_to_cpu(sb->s_first) == 0 || be32_to_cpu(sb->s_first) >= journal->j_total_len) {
        pr_warn("JBD2: Invalid start block of journal: %u\n", be32_to_cpu(sb->s_first));
        return err;
    }
    if (!jbd2_format_support_feature(journal))
        return 0;

    if (sb->s_feature_ro_compat || (sb->s_feature_incompat & ~cpu_to_be32(JBD2_KNOWN_INCOMPAT_FEATURES))) {
        pr_warn("JBD2: Unrecognised features on journal\n");
        return err;
    }
    num_fc_blks = jbd2_journal_get_num_fc_blks_if_on(journal);
    if (be32_to_cpu(sb->s_maxlen) < JBD2_MIN_JOURNAL_BLOCKS ||
        be32_to_cpu(sb->s_maxlen) - JBD2_MIN_JOURNAL_BLOCKS < (u32)num_fc_blks) {
        pr_err("JBD2: journal file too short %u,%d\n", be32_to_cpu(sb->s_maxlen), num_fc_blks);
        return err;
    }
    if (jbd2_has_feature_csum2(journal) && jbd2_has_feature_csum3(journal)) {
        pr_err("JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
        return err;
    }
    if (jbd2_journal_has_csum_v2or3_feature(journal) && jbd2_has_feature_checksum(journal)) {
        pr_err("JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
        return err;
    }
    if (jbd2_journal_has_csum_v2or3_feature(journal)) {
        if (sb->s_checksum_type != JBD2_CRC32C_CHKSUM) {
            pr_err("JBD2: Unknown checksum type\n");
            return err;
        }
        journal->j_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
        if (IS_ERR(journal->j_chksum_driver)) {
            pr_err("JBD2: Cannot load crc32c driver.\n");
            err = PTR_ERR(journal->j_chksum_driver);
            journal->j_chksum_driver = nullptr;
            return err;
        }
        if (!jbd2_superblock_csum_verify(journal, sb)) {
            pr_err("JBD2: journal checksum error\n");
            crypto_free_shash(journal->j_chksum_driver);
            journal->j_chksum_driver = nullptr;
            return -EBADMSG;
        }
    }
    return 0;
}

static int journal_load_superblock(journal_t *journal)
{
    struct buffer_head *bh = __getblk_gfp(journal->j_dev, journal->j_blk_offset, journal->j_blocksize, 0);
    if (bh && !bh_uptodate_or_lock(bh))
        __bh_read(bh, 0, true);
    if (!bh || !buffer_uptodate(bh)) {
        pr_err("%s: Cannot read journal superblock\n", __func__);
        brelse(bh);
        return -EIO;
    }
    journal->j_sb_buffer = bh;
    journal_superblock_t *sb = reinterpret_cast<journal_superblock_t *>(bh->b_data);
    journal->j_superblock = sb;
    int err = journal_check_superblock(journal);
    if (err) {
        brelse(bh);
        journal->j_sb_buffer = nullptr;
        journal->j_superblock = nullptr;
        return err;
    }

    journal->j_tail_sequence = be32_to_cpu(sb->s_sequence);
    journal->j_tail = be32_to_cpu(sb->s_start);
    journal->j_first = be32_to_cpu(sb->s_first);
    journal->j_errno = be32_to_cpu(sb->s_errno);
    journal->j_last = be32_to_cpu(sb->s_maxlen);
    if (be32_to_cpu(sb->s_maxlen) < journal->j_total_len)
        journal->j_total_len = be32_to_cpu(sb->s_maxlen);
    if (jbd2_journal_has_csum_v2or3(journal))
        journal->j_csum_seed = jbd2_chksum(journal, ~0U, sb->s_uuid, sizeof(sb->s_uuid));
    jbd2_journal_init_transaction_limits(journal);
    if (jbd2_has_feature_fast_commit(journal)) {
        journal->j_fc_last = be32_to_cpu(sb->s_maxlen);
        journal->j_last = journal->j_fc_last - jbd2_journal_get_num_fc_blks(sb);
        journal->j_fc_first = journal->j_last + 1;
        journal->j_fc_off = 0;
    }
    return 0;
}

static journal_t *journal_init_common(struct block_device *bdev, struct block_device *fs_dev,
                                      unsigned long long start, int len, int blocksize)
{
    auto *journal = static_cast<journal_t *>(kzalloc(sizeof(journal_t), GFP_KERNEL));
    if (!journal)
        return static_cast<journal_t *>(ERR_PTR(-ENOMEM));

    journal->j_blocksize = blocksize;
    journal->j_dev = bdev;
    journal->j_fs_dev = fs_dev;
    journal->j_blk_offset = start;
    journal->j_total_len = len;

    int err = journal_load_superblock(journal);
    if (err) {
        kfree(journal);
        return static_cast<journal_t *>(ERR_PTR(err));
    }

    init_waitqueue_head(&journal->j_wait_transaction_locked);
    init_waitqueue_head(&journal->j_wait_done_commit);
    init_waitqueue_head(&journal->j_wait_commit);
    init_waitqueue_head(&journal->j_wait_updates);
    init_waitqueue_head(&journal->j_wait_reserved);
    init_waitqueue_head(&journal->j_fc_wait);
    mutex_init(&journal->j_abort_mutex);
    mutex_init(&journal->j_barrier);
    mutex_init(&journal->j_checkpoint_mutex);
    spin_lock_init(&journal->j_revoke_lock);
    spin_lock_init(&journal->j_list_lock);
    spin_lock_init(&journal->j_history_lock);
    rwlock_init(&journal->j_state_lock);

    journal->j_commit_interval = HZ * JBD2_DEFAULT_MAX_COMMIT_AGE;
    journal->j_min_batch_time = 0;
    journal->j_max_batch_time = 15000;
    atomic_set(&journal->j_reserved_credits, 0);
    // Nothing may use the journal before it is loaded.
    journal->j_flags = JBD2_ABORT;

    err = jbd2_journal_init_revoke(journal, 256);
    if (err)
        goto err_cleanup;

    journal->j_wbufsize = journal->j_blocksize / sizeof(long long);
    journal->j_wbuf = static_cast<struct buffer_head **>(
        kcalloc(journal->j_wbufsize, sizeof(struct buffer_head *), GFP_KERNEL));
    if (!journal->j_wbuf) {
        err = -ENOMEM;
        goto err_cleanup;
    }
    return journal;

err_cleanup:
    jbd2_journal_destroy_revoke(journal);
    if (journal->j_chksum_driver)
        crypto_free_shash(journal->j_chksum_driver);
    brelse(journal->j_sb_buffer);
    kfree(journal);
    return static_cast<journal_t *>(ERR_PTR(err));
}

static void journal_set_name(journal_t *journal, const char *fmt_dev, unsigned long ino, bool with_ino)
{
    if (with_ino)
        snprintf(journal->j_devname, sizeof(journal->j_devname), "%s-%lu", fmt_dev, ino);
    else
        snprintf(journal->j_devname, sizeof(journal->j_devname), "%s", fmt_dev);
    for (char *p = journal->j_devname; *p; p++)
        if (*p == '/')
            *p = '!';
}

journal_t *jbd2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long long start,
                                 int len, int blocksize)
{
    journal_t *journal = journal_init_common(bdev, fs_dev, start, len, blocksize);
    if (IS_ERR(journal))
        return journal;
    char name[BDEVNAME_SIZE];
    snprintf(name, sizeof(name), "%pg", bdev);
    journal_set_name(journal, name, 0, false);
    jbd2_stats_proc_init(journal);
    return journal;
}

journal_t *jbd2_journal_init_inode(struct inode *inode)
{
    sector_t blocknr = 0;
    int err = bmap(inode, &blocknr);
    if (err || !blocknr) {
        pr_err("%s: Cannot locate journal superblock\n", __func__);
        return static_cast<journal_t *>(ERR_PTR(err ? err : -EINVAL));
    }
    journal_t *journal = journal_init_common(inode->i_sb->s_bdev, inode->i_sb->s_bdev, blocknr,
                                             inode->i_size >> inode->i_sb->s_blocksize_bits,
                                             inode->i_sb->s_blocksize);
    if (IS_ERR(journal))
        return journal;
    journal->j_inode = inode;
    char name[BDEVNAME_SIZE];
    snprintf(name, sizeof(name), "%pg", journal->j_dev);
    journal_set_name(journal, name, inode->i_ino, true);
    jbd2_stats_proc_init(journal);
    return journal;
}

int jbd2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp)
{
    int err = 0;
    sector_t block = blocknr;

    if (journal->j_bmap) {
        err = journal->j_bmap(journal, &block);
        if (!err)
            *retp = block;
        return err;
    }
    if (journal->j_inode) {
        err = bmap(journal->j_inode, &block);
        if (err || !block) {
            pr_alert("%s: journal block not found at offset %lu on %s\n", __func__, blocknr,
                     journal->j_devname);
            jbd2_journal_abort(journal, -EIO);
            return -EIO;
        }
        *retp = block;
        return 0;
    }
    *retp = blocknr;
    return 0;
}

int jbd2_write_superblock(journal_t *journal, blk_opf_t write_flags)
{
    struct buffer_head *bh = journal->j_sb_buffer;
    journal_superblock_t *sb = journal->j_superblock;
    int ret = 0;

    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    write_flags |= REQ_META | REQ_SYNC | REQ_IDLE;
    if (!(journal->j_flags & JBD2_BARRIER))
        write_flags &= ~(REQ_FUA | REQ_PREFLUSH);
    if (buffer_write_io_error(bh)) {
        pr_err("JBD2: previous I/O error detected for journal superblock update for %s.\n", journal->j_devname);
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
    }
    if (jbd2_journal_has_csum_v2or3(journal))
        sb->s_checksum = cpu_to_be32(jbd2_superblock_csum(journal, sb));
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(REQ_OP_WRITE | write_flags, bh);
    wait_on_buffer(bh);
    if (buffer_write_io_error(bh)) {
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
        ret = -EIO;
    }
    if (ret) {
        pr_err("JBD2: I/O error when updating journal superblock for %s.\n", journal->j_devname);
        if (!is_journal_aborted(journal))
            jbd2_journal_abort(journal, ret);
    }
    return ret;
}

int jbd2_journal_update_sb_log_tail(journal_t *journal, tid_t tail_tid, unsigned long tail_block,
                                    blk_opf_t write_flags)
{
    journal_superblock_t *sb = journal->j_superblock;
    if (is_journal_aborted(journal))
        return -EIO;
    if (journal->j_atomic_flags & JBD2_CHECKPOINT_IO_ERROR) {
        jbd2_journal_abort(journal, -EIO);
        return -EIO;
    }
    lock_buffer(journal->j_sb_buffer);
    sb->s_sequence = cpu_to_be32(tail_tid);
    sb->s_start = cpu_to_be32(tail_block);
    int ret = jbd2_write_superblock(journal, write_flags);
    unlock_buffer(journal->j_sb_buffer);
    if (ret)
        return ret;
    write_lock(&journal->j_state_lock);
    journal->j_flags &= ~JBD2_FLUSHED;
    write_unlock(&journal->j_state_lock);
    return 0;
}

void jbd2_mark_journal_empty(journal_t *journal, blk_opf_t write_flags)
{
    journal_superblock_t *sb = journal->j_superblock;
    bool had_fast_commit = false;

    lock_buffer(journal->j_sb_buffer);
    if (sb->s_start == 0) {
        unlock_buffer(journal->j_sb_buffer);
        return;
    }
    sb->s_sequence = cpu_to_be32(journal->j_tail_sequence);
    sb->s_start = 0;
    sb->s_head = cpu_to_be32(journal->j_head);
    // A clean journal never demands fast-commit support of its reader.
    if (jbd2_has_feature_fast_commit(journal)) {
        sb->s_feature_incompat &= ~cpu_to_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
        had_fast_commit = true;
    }
    jbd2_write_superblock(journal, write_flags);
    if (had_fast_commit)
        sb->s_feature_incompat |= cpu_to_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    unlock_buffer(journal->j_sb_buffer);

    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_FLUSHED;
    write_unlock(&journal->j_state_lock);
}

void jbd2_journal_update_sb_errno(journal_t *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    lock_buffer(journal->j_sb_buffer);
    int errcode = journal->j_errno;
    if (errcode == -ESHUTDOWN)
        errcode = 0;
    sb->s_errno = cpu_to_be32(errcode);
    jbd2_write_superblock(journal, REQ_FUA);
    unlock_buffer(journal->j_sb_buffer);
}

void jbd2_journal_abort(journal_t *journal, int errno_)
{
    mutex_lock(&journal->j_abort_mutex);
    write_lock(&journal->j_state_lock);
    if (journal->j_flags & JBD2_ABORT) {
        int old_errno = journal->j_errno;
        write_unlock(&journal->j_state_lock);
        if (old_errno != -ESHUTDOWN && errno_ == -ESHUTDOWN) {
            journal->j_errno = errno_;
            jbd2_journal_update_sb_errno(journal);
        }
        mutex_unlock(&journal->j_abort_mutex);
        return;
    }
    pr_err("Aborting journal on device %s.\n", journal->j_devname);
    journal->j_errno = errno_;
    journal->j_flags |= JBD2_ABORT;
    transaction_t *transaction = journal->j_running_transaction;
    if (transaction)
        __jbd2_log_start_commit(journal, transaction->t_tid);
    write_unlock(&journal->j_state_lock);
    // A journal aborted before it was loaded has nothing of its own on disk
    // worth recording.
    if (journal->j_flags & JBD2_LOADED)
        jbd2_journal_update_sb_errno(journal);
    mutex_unlock(&journal->j_abort_mutex);
}

int jbd2_journal_errno(journal_t *journal)
{
    read_lock(&journal->j_state_lock);
    int err = (journal->j_flags & JBD2_ABORT) ? -EROFS : journal->j_errno;
    read_unlock(&journal->j_state_lock);
    return err;
}

int jbd2_journal_clear_err(journal_t *journal)
{
    int err = 0;
    write_lock(&journal->j_state_lock);
    if (journal->j_flags & JBD2_ABORT)
        err = -EROFS;
    else
        journal->j_errno = 0;
    write_unlock(&journal->j_state_lock);
    return err;
}

void jbd2_journal_ack_err(journal_t *journal)
{
    write_lock(&journal->j_state_lock);
    if (journal->j_errno)
        journal->j_flags |= JBD2_ACK_ERR;
    write_unlock(&journal->j_state_lock);
}

int jbd2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                     unsigned long incompat)
{
    if (!compat && !ro && !incompat)
        return 1;
    if (!jbd2_format_support_feature(journal))
        return 0;
    journal_superblock_t *sb = journal->j_superblock;
    return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
           (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
           (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}

int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                          unsigned long incompat)
{
    if (!compat && !ro && !incompat)
        return 1;
    if (!jbd2_format_support_feature(journal))
        return 0;
    return (compat & JBD2_KNOWN_COMPAT_FEATURES) == compat && (ro & JBD2_KNOWN_ROCOMPAT_FEATURES) == ro &&
           (incompat & JBD2_KNOWN_INCOMPAT_FEATURES) == incompat;
}

static int jbd2_journal_initialize_fast_commit(journal_t *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    unsigned long long num_fc_blks = jbd2_journal_get_num_fc_blks(sb);
    if (journal->j_last - num_fc_blks < JBD2_MIN_JOURNAL_BLOCKS)
        return -ENOSPC;
    WARN_ON(journal->j_fc_wbuf != nullptr);
    journal->j_fc_wbuf = static_cast<struct buffer_head **>(
        kcalloc(num_fc_blks, sizeof(struct buffer_head *), GFP_KERNEL));
    if (!journal->j_fc_wbuf)
        return -ENOMEM;
    journal->j_fc_wbufsize = num_fc_blks;
    journal->j_fc_last = journal->j_last;
    journal->j_last = journal->j_fc_last - num_fc_blks;
    journal->j_fc_first = journal->j_last + 1;
    journal->j_fc_off = 0;
    journal->j_free = journal->j_last - journal->j_first;
    return 0;
}

int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat)
{
#define INCOMPAT_FEATURE_ON(f) ((incompat & (f)) && !(sb->s_feature_incompat & cpu_to_be32(f)))
#define COMPAT_FEATURE_ON(f) ((compat & (f)) && !(sb->s_feature_compat & cpu_to_be32(f)))
    journal_superblock_t *sb = journal->j_superblock;

    if (jbd2_journal_check_used_features(journal, compat, ro, incompat))
        return 1;
    if (!jbd2_journal_check_available_features(journal, compat, ro, incompat))
        return 0;

    // Version 2 checksums are always written as version 3; version 3
    // excludes version 1.
    if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2)
        incompat = (incompat & ~JBD2_FEATURE_INCOMPAT_CSUM_V2) | JBD2_FEATURE_INCOMPAT_CSUM_V3;
    if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3)
        compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;

    if ((incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) && jbd2_journal_initialize_fast_commit(journal)) {
        pr_err("JBD2: Cannot enable fast commits.\n");
        return 0;
    }

    if (INCOMPAT_FEATURE_ON(JBD2_FEATURE_INCOMPAT_CSUM_V3) && !journal->j_chksum_driver) {
        journal->j_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
        if (IS_ERR(journal->j_chksum_driver)) {
            pr_err("JBD2: Cannot load crc32c driver.\n");
            journal->j_chksum_driver = nullptr;
            return 0;
        }
        journal->j_csum_seed = jbd2_chksum(journal, ~0U, sb->s_uuid, sizeof(sb->s_uuid));
    }

    lock_buffer(journal->j_sb_buffer);
    if (INCOMPAT_FEATURE_ON(JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
        sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
        sb->s_feature_compat &= ~cpu_to_be32(JBD2_FEATURE_COMPAT_CHECKSUM);
    }
    if (COMPAT_FEATURE_ON(JBD2_FEATURE_COMPAT_CHECKSUM))
        sb->s_feature_incompat &= ~cpu_to_be32(JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
    sb->s_feature_compat |= cpu_to_be32(compat);
    sb->s_feature_ro_compat |= cpu_to_be32(ro);
    sb->s_feature_incompat |= cpu_to_be32(incompat);
    unlock_buffer(journal->j_sb_buffer);
    jbd2_journal_init_transaction_limits(journal);
    return 1;
#undef COMPAT_FEATURE_ON
#undef INCOMPAT_FEATURE_ON
}

void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat)
{
    journal_superblock_t *sb = journal->j_superblock;
    sb->s_feature_compat &= ~cpu_to_be32(compat);
    sb->s_feature_ro_compat &= ~cpu_to_be32(ro);
    sb->s_feature_incompat &= ~cpu_to_be32(incompat);
    jbd2_journal_init_transaction_limits(journal);
}

int jbd2_journal_blocks_per_page(struct inode *inode) { return 1 << (PAGE_SHIFT - inode->i_sb->s_blocksize_bits); }
