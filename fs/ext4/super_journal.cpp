// Opening the journal at mount: the journal inode, replay with the error
// record kept, the journal features the options ask for, the data mode.
#include "ext4_jbd2.h"
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/genhd.h>
#include <norix/kdev_t.h>
#include <norix/errseq.h>

struct inode *ext4_get_journal_inode(struct super_block *sb, unsigned int journal_inum)
{
    struct inode *journal_inode = ext4_iget(sb, journal_inum, EXT4_IGET_SPECIAL);
    if (IS_ERR(journal_inode)) {
        ext4_msg(sb, KERN_ERR, "no journal found");
        return journal_inode;
    }
    if (!journal_inode->i_nlink) {
        make_bad_inode(journal_inode);
        iput(journal_inode);
        ext4_msg(sb, KERN_ERR, "journal inode is deleted");
        return static_cast<struct inode *>(ERR_PTR(-EUCLEAN));
    }
    if (!S_ISREG(journal_inode->i_mode) || (journal_inode->i_flags & S_ENCRYPTED)) {
        ext4_msg(sb, KERN_ERR, "invalid journal inode");
        iput(journal_inode);
        return static_cast<struct inode *>(ERR_PTR(-EUCLEAN));
    }
    return journal_inode;
}

// The journal inode's blocks, for the journal's own reads and writes.
static int ext4_journal_bmap(journal_t *journal, sector_t *block)
{
    struct inode *inode = journal->j_inode;
    if (!inode)
        return 0;
    struct ext4_map_blocks map;
    map.m_lblk = (ext4_lblk_t)*block;
    map.m_len = 1;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret <= 0) {
        ext4_msg(inode->i_sb, KERN_CRIT, "journal bmap failed: block %llu ret %d\n", (unsigned long long)*block,
                 ret);
        jbd2_journal_abort(journal, ret ? ret : -EIO);
        return ret ? ret : -EIO;
    }
    *block = map.m_pblk;
    return 0;
}

void ext4_init_journal_params(struct super_block *sb, journal_t *journal)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    journal->j_commit_interval = sbi->s_commit_interval;
    journal->j_min_batch_time = sbi->s_min_batch_time;
    journal->j_max_batch_time = sbi->s_max_batch_time;
    write_lock(&journal->j_state_lock);
    if (test_opt(sb, EXT4_MOUNT_BARRIER))
        journal->j_flags |= JBD2_BARRIER;
    else
        journal->j_flags &= ~JBD2_BARRIER;
    if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT))
        journal->j_flags |= JBD2_ABORT_ON_SYNCDATA_ERR;
    else
        journal->j_flags &= ~JBD2_ABORT_ON_SYNCDATA_ERR;
    journal->j_flags |= JBD2_CYCLE_RECORD;
    write_unlock(&journal->j_state_lock);
}

static journal_t *ext4_open_inode_journal(struct super_block *sb, unsigned int journal_inum)
{
    struct inode *journal_inode = ext4_get_journal_inode(sb, journal_inum);
    if (IS_ERR(journal_inode))
        return reinterpret_cast<journal_t *>(journal_inode);
    journal_t *journal = jbd2_journal_init_inode(journal_inode);
    if (IS_ERR_OR_NULL(journal)) {
        ext4_msg(sb, KERN_ERR, "Could not load journal inode");
        iput(journal_inode);
        return journal ? journal : static_cast<journal_t *>(ERR_PTR(-EINVAL));
    }
    journal->j_private = sb;
    journal->j_bmap = ext4_journal_bmap;
    journal->j_commit_callback = ext4_journal_commit_callback;
    journal->j_submit_inode_data_buffers = ext4_journal_submit_inode_data_buffers;
    journal->j_finish_inode_data_buffers = ext4_journal_finish_inode_data_buffers;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    spin_lock_init(&sbi->s_bdev_wb_lock);
    sbi->s_bdev_wb_err = errseq_sample(&sb->s_bdev->bd_inode->i_mapping->wb_err);
    ext4_init_journal_params(sb, journal);
    return journal;
}

static int ext4_load_journal(struct super_block *sb, struct ext4_super_block *es, dev_t journal_devnum)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned int journal_inum = le32_to_cpu(es->s_journal_inum);
    dev_t journal_dev;
    int err = 0;
    journal_t *journal;

    if (WARN_ON_ONCE(!ext4_has_feature_journal(sb)))
        return -EUCLEAN;
    if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
        ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
        journal_dev = journal_devnum;
    } else {
        journal_dev = new_decode_dev(le32_to_cpu(es->s_journal_dev));
    }
    if (journal_inum && journal_dev) {
        ext4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
        return -EINVAL;
    }
    if (!journal_inum) {
        // A journal on another device needs that device opened for writing,
        // which a read-only build never does.
        ext4_msg(sb, KERN_ERR, "failed to create device journal");
        return -EINVAL;
    }
    journal = ext4_open_inode_journal(sb, journal_inum);
    if (IS_ERR(journal))
        return (int)PTR_ERR(journal);

    const bool really_read_only = bdev_read_only(sb->s_bdev);
    if (ext4_has_feature_journal_needs_recovery(sb)) {
        if (sb_rdonly(sb)) {
            ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
            if (really_read_only) {
                ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
                err = -EROFS;
                goto err_out;
            }
            ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
        }
    }
    if (!test_opt(sb, EXT4_MOUNT_BARRIER))
        ext4_msg(sb, KERN_INFO, "barriers disabled");

    if (!ext4_has_feature_journal_needs_recovery(sb))
        err = jbd2_journal_wipe(journal, !really_read_only);
    if (!err) {
        // Replay may carry an older superblock image: keep the error record.
        constexpr size_t err_off = offsetof(struct ext4_super_block, s_error_count);
        constexpr size_t err_len = offsetof(struct ext4_super_block, s_mount_opts) - err_off;
        char save[err_len];
        memcpy(save, reinterpret_cast<char *>(es) + err_off, err_len);
        err = jbd2_journal_load(journal);
        if (memcmp(reinterpret_cast<char *>(es) + err_off, save, err_len))
            memcpy(reinterpret_cast<char *>(es) + err_off, save, err_len);
    }
    if (err) {
        ext4_msg(sb, KERN_ERR, "error loading journal");
        goto err_out;
    }
    sbi->s_journal = journal;
    {
        int j_errno = jbd2_journal_errno(journal);
        if (j_errno) {
            char nbuf[16];
            extern const char *ext4_decode_error(struct super_block *sb, int errno, char nbuf[16]);
            const char *errstr = ext4_decode_error(sb, j_errno, nbuf);
            ext4_warning(sb, "Filesystem error recorded from previous mount: %s", errstr);
            sbi->s_mount_state |= EXT4_ERROR_FS;
            es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
            ext4_warning(sb, "Marked fs in need of filesystem check.");
            jbd2_journal_clear_err(journal);
            jbd2_journal_update_sb_errno(journal);
        }
    }
    return 0;

err_out:
    jbd2_journal_destroy(journal);
    return err;
}

int ext4_load_and_init_journal(struct super_block *sb, struct ext4_super_block *es, dev_t journal_devnum)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int err = ext4_load_journal(sb, es, journal_devnum);
    if (err)
        return err;
    // The checksum and 64bit journal features are set only by a mount that
    // writes; here the journal is taken as it is.
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == 0) {
        if (jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
            sbi->s_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
            sbi->s_def_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
        } else {
            sbi->s_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
            sbi->s_def_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
        }
    } else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != EXT4_MOUNT_JOURNAL_DATA &&
               !jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
        ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
        goto out;
    }
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
        test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        goto out;
    }
    return 0;
out:
    jbd2_journal_destroy(sbi->s_journal);
    sbi->s_journal = nullptr;
    return -EINVAL;
}

int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_super_block *es)
{
    journal_t *journal = EXT4_SB(sb)->s_journal;
    if (!ext4_has_feature_journal(sb)) {
        if (journal != nullptr) {
            ext4_error(sb, "Journal got removed while the fs was mounted!");
            return -EUCLEAN;
        }
        return 0;
    }
    jbd2_journal_lock_updates(journal);
    int err = jbd2_journal_flush(journal, 0);
    if (err >= 0 && sb_rdonly(sb) &&
        (ext4_has_feature_journal_needs_recovery(sb) || ext4_has_feature_orphan_present(sb))) {
        // Replay brought every block home: the volume is clean on disk.
        ext4_clear_feature_journal_needs_recovery(sb);
        ext4_clear_feature_orphan_present(sb);
        ext4_commit_super(sb);
    }
    jbd2_journal_unlock_updates(journal);
    return err;
}
