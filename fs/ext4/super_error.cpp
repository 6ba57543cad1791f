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

struct ext4_err_translation {
    int code;
    int errno;
};
static const struct ext4_err_translation err_translation[] = {
    {2, EIO},      {3, ENOMEM},  {4, EBADMSG},  {5, EUCLEAN},    {6, ENOSPC},     {7, ENOKEY},
    {8, EROFS},    {9, EFBIG},   {10, EEXIST},  {11, ERANGE},    {12, EOVERFLOW}, {13, EBUSY},
    {14, ENOTDIR}, {15, ENOTEMPTY}, {16, ESHUTDOWN}, {17, EFAULT},
};

int ext4_errno_to_code(int errno)
{
    for (const auto &t : err_translation)
        if (t.errno == errno)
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
    if (!continue_fs && !sb_rdonly(sb))
        set_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags);
    if (!bdev_read_only(sb->s_bdev)) {
        save_error_info(sb, error, ino, block, func, line);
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

const char *ext4_decode_error(struct super_block *sb, int errno, char nbuf[16])
{
    switch (errno) {
    case -EUCLEAN:
        return "Corrupt filesystem";
    case -EBADMSG:
        return "Filesystem failed CRC";
    case -EROFS:
        if (!sb || (EXT4_SB(sb)->s_journal && false))
            return "Journal has aborted";
        return "Readonly filesystem";
    case -ENOMEM:
        return "Out of memory";
    case -EIO:
        return "IO failure";
    default:
        if (!nbuf)
            return nullptr;
        snprintf(nbuf, 16, "error %d", -errno);
        return nbuf;
    }
}

void __ext4_std_error(struct super_block *sb, const char *function, unsigned int line, int errno)
{
    char nbuf[16];
    if (ext4_is_shut_down(sb))
        return;
    // Nothing to act on: a read-only volume refuses writes by itself.
    if (errno == -EROFS && sb_rdonly(sb))
        return;
    if (__ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state)) {
        const char *errstr = ext4_decode_error(sb, errno, nbuf);
        printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, line, errstr);
    }
    ext4_handle_error(sb, false, -errno, 0, 0, function, line);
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
