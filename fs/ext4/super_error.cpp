// Messages, warnings and error reports of a volume, the error record, and
// the errors= policy applied after each report.
#include "ext4.h"
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/sched.h>
#include <norix/panic.h>
#include <norix/timekeeping.h>
#include <norix/reboot.h>
#include <norix/init.h>
#include <norix/genhd.h>
#include <norix/string.h>
#include <norix/d_path.h>
#include <norix/slab.h>

struct ext4_err_translation {
    int code;
    int errnum;
};
static const struct ext4_err_translation err_translation[] = {
    {2, EIO},      {3, ENOMEM},  {4, EBADMSG},  {5, EUCLEAN},    {6, ENOSPC},     {7, ENOKEY},
    {8, EROFS},    {9, EFBIG},   {10, EEXIST},  {11, ERANGE},    {12, EOVERFLOW}, {13, EBUSY},
    {14, ENOTDIR}, {15, ENOTEMPTY}, {16, ESHUTDOWN}, {17, EFAULT},
};

int ext4_errno_to_code(int errnum)
{
    for (const auto &t : err_translation)
        if (t.errnum == errnum)
            return t.code;
    return 1;
}

static bool ext4_is_shut_down(struct super_block *sb)
{
    return EXT4_SB(sb) && test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags);
}

static void save_error_info(struct super_block *sb, int error, u32 ino, u64 block, const char *func, unsigned int line)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!error)
        error = EUCLEAN;
    spin_lock(&sbi->s_error_lock);
    sbi->s_add_error_count++;
    sbi->s_last_error_code = error;
    sbi->s_last_error_line = line;
    sbi->s_last_error_ino = ino;
    sbi->s_last_error_block = block;
    sbi->s_last_error_func = func;
    sbi->s_last_error_time = ktime_get_real_seconds();
    if (!sbi->s_first_error_time) {
        sbi->s_first_error_code = error;
        sbi->s_first_error_line = line;
        sbi->s_first_error_ino = ino;
        sbi->s_first_error_block = block;
        sbi->s_first_error_func = func;
        sbi->s_first_error_time = sbi->s_last_error_time;
    }
    spin_unlock(&sbi->s_error_lock);
}

// Writes the in-memory error record into the superblock fields.
void ext4_update_super_errors(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    spin_lock(&sbi->s_error_lock);
    if (sbi->s_add_error_count > 0) {
        es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
        if (!es->s_first_error_time && !es->s_first_error_time_hi) {
            es->s_first_error_time = cpu_to_le32((u32)sbi->s_first_error_time);
            es->s_first_error_time_hi = (u8)(sbi->s_first_error_time >> 32);
            strncpy(reinterpret_cast<char *>(es->s_first_error_func), sbi->s_first_error_func,
                    sizeof(es->s_first_error_func));
            es->s_first_error_line = cpu_to_le32(sbi->s_first_error_line);
            es->s_first_error_ino = cpu_to_le32(sbi->s_first_error_ino);
            es->s_first_error_block = cpu_to_le64(sbi->s_first_error_block);
            es->s_first_error_errcode = (u8)ext4_errno_to_code(sbi->s_first_error_code);
        }
        es->s_last_error_time = cpu_to_le32((u32)sbi->s_last_error_time);
        es->s_last_error_time_hi = (u8)(sbi->s_last_error_time >> 32);
        strncpy(reinterpret_cast<char *>(es->s_last_error_func), sbi->s_last_error_func, sizeof(es->s_last_error_func));
        es->s_last_error_line = cpu_to_le32(sbi->s_last_error_line);
        es->s_last_error_ino = cpu_to_le32(sbi->s_last_error_ino);
        es->s_last_error_block = cpu_to_le64(sbi->s_last_error_block);
        es->s_last_error_errcode = (u8)ext4_errno_to_code(sbi->s_last_error_code);
        if (!es->s_error_count)
            mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
        es->s_error_count = cpu_to_le32(le32_to_cpu(es->s_error_count) + sbi->s_add_error_count);
        sbi->s_add_error_count = 0;
    }
    spin_unlock(&sbi->s_error_lock);
}

int ext4_commit_super(struct super_block *sb);

static void ext4_handle_error(struct super_block *sb, bool force_ro, int error, u32 ino, u64 block,
                              const char *func, unsigned int line)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const bool continue_fs = !force_ro && test_opt(sb, EXT4_MOUNT_ERRORS_CONT);

    sbi->s_mount_state |= EXT4_ERROR_FS;
    if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR))
        WARN_ON_ONCE(1);
    if (!continue_fs && !sb_rdonly(sb)) {
        set_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags);
        if (sbi->s_journal)
            jbd2_journal_abort(sbi->s_journal, -EIO);
    }
    if (!bdev_read_only(sb->s_bdev)) {
        save_error_info(sb, error, ino, block, func, line);
        // The caller may hold locks a journal handle needs: the journalled
        // superblock write goes to the work item.
        if (continue_fs && sbi->s_journal)
            schedule_work(&sbi->s_sb_upd_work);
        else
            ext4_commit_super(sb);
    }
    if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && system_state < SYSTEM_HALT)
        panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
    if (sb_rdonly(sb) || continue_fs)
        return;
    printk(KERN_CRIT "EXT4-fs (%s): Remounting filesystem read-only\n", sb->s_id);
    smp_wmb();
    sb->s_flags |= SB_RDONLY;
}

void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
                  u64 block, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    if (ext4_is_shut_down(sb))
        return;
    if (__ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state)) {
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, line,
               current->comm, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, force_ro, error, 0, block, function, line);
}

void __ext4_error_inode(struct inode *inode, const char *function, unsigned int line, ext4_fsblk_t block, int error,
                        const char *fmt, ...)
{
    struct super_block *sb = inode->i_sb;
    struct va_format vaf;
    va_list args;
    if (ext4_is_shut_down(sb))
        return;
    if (__ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state)) {
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: %pV\n", sb->s_id,
                   function, line, inode->i_ino, (unsigned long long)block, current->comm, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: comm %s: %pV\n", sb->s_id, function,
                   line, inode->i_ino, current->comm, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, false, error, inode->i_ino, block, function, line);
}

const char *ext4_decode_error(struct super_block *sb, int errnum, char nbuf[16])
{
    switch (errnum) {
    case -EUCLEAN:
        return "Corrupt filesystem";
    case -EBADMSG:
        return "Filesystem failed CRC";
    case -EROFS:
        if (!sb || (EXT4_SB(sb)->s_journal && is_journal_aborted(EXT4_SB(sb)->s_journal)))
            return "Journal has aborted";
        return "Readonly filesystem";
    case -ENOMEM:
        return "Out of memory";
    case -EIO:
        return "IO failure";
    default:
        if (!nbuf)
            return nullptr;
        snprintf(nbuf, 16, "error %d", -errnum);
        return nbuf;
    }
}

void __ext4_std_error(struct super_block *sb, const char *function, unsigned int line, int errnum)
{
    char nbuf[16];
    if (ext4_is_shut_down(sb))
        return;
    // Nothing to act on: a read-only volume refuses writes by itself.
    if (errnum == -EROFS && sb_rdonly(sb))
        return;
    if (__ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state)) {
        const char *errstr = ext4_decode_error(sb, errnum, nbuf);
        printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, line, errstr);
    }
    ext4_handle_error(sb, false, -errnum, 0, 0, function, line);
}

void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    if (sb) {
        atomic_inc(&EXT4_SB(sb)->s_msg_count);
        if (!__ratelimit(&EXT4_SB(sb)->s_msg_ratelimit_state))
            return;
    }
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (sb)
        printk("%sEXT4-fs (%s): %pV\n", prefix, sb->s_id, &vaf);
    else
        printk("%sEXT4-fs: %pV\n", prefix, &vaf);
    va_end(args);
}

void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    atomic_inc(&EXT4_SB(sb)->s_warning_count);
    if (!__ratelimit(&EXT4_SB(sb)->s_warning_ratelimit_state))
        return;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb->s_id, function, line, &vaf);
    va_end(args);
}

void __ext4_warning_inode(const struct inode *inode, const char *function, unsigned int line, const char *fmt, ...)
{
    struct super_block *sb = inode->i_sb;
    struct va_format vaf;
    va_list args;
    atomic_inc(&EXT4_SB(sb)->s_warning_count);
    if (!__ratelimit(&EXT4_SB(sb)->s_warning_ratelimit_state))
        return;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: inode #%lu: comm %s: %pV\n", sb->s_id, function, line,
           inode->i_ino, current->comm, &vaf);
    va_end(args);
}

void __ext4_error_file(struct file *file, const char *function, unsigned int line, ext4_fsblk_t block,
                       const char *fmt, ...)
{
    struct inode *inode = file_inode(file);
    struct super_block *sb = inode->i_sb;
    struct va_format vaf;
    va_list args;
    if (ext4_is_shut_down(sb))
        return;
    if (__ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state)) {
        char pathname[80];
        char *path = file_path(file, pathname, sizeof(pathname));
        if (IS_ERR(path))
            path = const_cast<char *>("(unknown)");
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: path %s: %pV\n",
                   sb->s_id, function, line, inode->i_ino, (unsigned long long)block, current->comm, path, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: comm %s: path %s: %pV\n", sb->s_id,
                   function, line, inode->i_ino, current->comm, path, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, false, EUCLEAN, inode->i_ino, block, function, line);
}

// Called with the group's lock held: with errors=continue only work is
// queued, otherwise the lock is dropped around the policy, which may sleep.
void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct va_format vaf;
    va_list args;
    if (ext4_is_shut_down(sb))
        return;
    if (__ratelimit(&sbi->s_err_ratelimit_state)) {
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: group %u, ", sb->s_id, function, line, grp);
        if (ino)
            printk(KERN_CONT "inode %lu: ", ino);
        if (block)
            printk(KERN_CONT "block %llu:", (unsigned long long)block);
        printk(KERN_CONT "%pV\n", &vaf);
        va_end(args);
    }
    if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT)) {
        if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR))
            WARN_ON_ONCE(1);
        sbi->s_mount_state |= EXT4_ERROR_FS;
        if (!bdev_read_only(sb->s_bdev)) {
            save_error_info(sb, EUCLEAN, (u32)ino, block, function, line);
            schedule_work(&sbi->s_sb_upd_work);
        }
        return;
    }
    ext4_unlock_group(sb, grp);
    ext4_handle_error(sb, false, EUCLEAN, (u32)ino, block, function, line);
    ext4_lock_group(sb, grp);
}

// A group whose bitmap cannot be trusted stops counting as free space.
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    struct ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
    if (!grp || !gdp)
        return;
    if ((flags & EXT4_GROUP_INFO_BBITMAP_CORRUPT) &&
        !test_and_set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state))
        percpu_counter_sub(&sbi->s_freeclusters_counter, grp->bb_free);
    if ((flags & EXT4_GROUP_INFO_IBITMAP_CORRUPT) &&
        !test_and_set_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->bb_state))
        percpu_counter_sub(&sbi->s_freeinodes_counter, ext4_free_inodes_count(sb, gdp));
}

int ext4_group_info_init(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    sbi->s_group_info = static_cast<struct ext4_group_info *>(
        kvzalloc(sizeof(struct ext4_group_info) * sbi->s_groups_count, GFP_KERNEL));
    if (!sbi->s_group_info)
        return -ENOMEM;
    for (ext4_group_t i = 0; i < sbi->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        struct ext4_group_info *grp = &sbi->s_group_info[i];
        set_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
        // A group never written has the free space of a fresh group,
        // whatever its descriptor says.
        if (gdp && ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT)))
            grp->bb_free = (ext4_grpblk_t)ext4_free_clusters_after_init(sb, i, gdp);
        else
            grp->bb_free = gdp ? (ext4_grpblk_t)ext4_free_group_clusters(sb, gdp) : 0;
        grp->bb_free_root = RB_ROOT;
        grp->bb_largest_free_order = -1;
        grp->bb_avg_fragment_size_order = -1;
        grp->bb_group = i;
        INIT_LIST_HEAD(&grp->bb_prealloc_list);
        INIT_LIST_HEAD(&grp->bb_avg_fragment_size_node);
        INIT_LIST_HEAD(&grp->bb_largest_free_order_node);
        init_rwsem(&grp->alloc_sem);
    }
    return 0;
}

void ext4_group_info_free(struct ext4_sb_info *sbi)
{
    kvfree(sbi->s_group_info);
    sbi->s_group_info = nullptr;
}

// Without a handle to join, the superblock goes straight to the disk.
void update_super_work(struct work_struct *work)
{
    struct ext4_sb_info *sbi = container_of(work, struct ext4_sb_info, s_sb_upd_work);
    ext4_commit_super(sbi->s_sb);
}

static void print_error_line(struct super_block *sb, const char *which, time64_t time, const char *func,
                             unsigned int line, u32 ino, u64 block)
{
    printk(KERN_NOTICE "EXT4-fs (%s): %s error at time %llu: %.*s:%d", sb->s_id, which, (unsigned long long)time,
           32, func, line);
    if (ino)
        printk(KERN_CONT ": inode %u", ino);
    if (block)
        printk(KERN_CONT ": block %llu", (unsigned long long)block);
    printk(KERN_CONT "\n");
}

// Repeats the error history of the volume once a day while it has one.
void print_daily_error_info(struct timer_list *t)
{
    struct ext4_sb_info *sbi = container_of(t, struct ext4_sb_info, s_err_report);
    struct super_block *sb = sbi->s_sb;
    struct ext4_super_block *es = sbi->s_es;
    char func[33];
    if (es->s_error_count)
        ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", le32_to_cpu(es->s_error_count));
    if (es->s_first_error_time) {
        memcpy(func, es->s_first_error_func, 32);
        func[32] = '\0';
        print_error_line(sb, "initial",
                         (time64_t)le32_to_cpu(es->s_first_error_time) + ((time64_t)es->s_first_error_time_hi << 32),
                         func, le32_to_cpu(es->s_first_error_line), le32_to_cpu(es->s_first_error_ino),
                         le64_to_cpu(es->s_first_error_block));
    }
    if (es->s_last_error_time) {
        memcpy(func, es->s_last_error_func, 32);
        func[32] = '\0';
        print_error_line(sb, "last",
                         (time64_t)le32_to_cpu(es->s_last_error_time) + ((time64_t)es->s_last_error_time_hi << 32),
                         func, le32_to_cpu(es->s_last_error_line), le32_to_cpu(es->s_last_error_ino),
                         le64_to_cpu(es->s_last_error_block));
    }
    mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
}
