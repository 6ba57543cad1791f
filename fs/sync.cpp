// Making written data durable: sync (everything), syncfs (one file
// system), fsync and fdatasync (one file), sync_file_range (a byte range of
// one file's cache, no metadata), and the emergency sync. Writeback errors
// reach user space only through the error sequences of the mapping and the
// super block: sync itself always succeeds.
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/genhd.h>
#include <norix/blkdev.h>
#include <norix/syscalls.h>
#include <norix/workqueue.h>
#include <norix/slab.h>
#include <norix/errseq.h>
#include <norix/printk.h>
#include "internal.h"

// File systems whose sync_fs sync must not call.
#define SB_I_SKIP_SYNC 0x100ul

// 32-bit page indices reach this far into a file.
static constexpr loff_t max_pagecache_bytes = (loff_t)1 << (32 + PAGE_SHIFT);

#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
#define VALID_FLAGS (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)

int sync_filesystem(struct super_block *sb)
{
    int ret;

    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb_rdonly(sb))
        return 0;

    // Start with what is cheap to start, then write it all and wait: a
    // simple file system's inodes only dirty buffers the first time.
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 0);
        if (ret)
            return ret;
    }
    ret = sync_blockdev_nowait(sb->s_bdev);
    if (ret)
        return ret;

    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 1);
        if (ret)
            return ret;
    }
    return sync_blockdev(sb->s_bdev);
}

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
    if (!sb_rdonly(sb))
        sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
    if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *(int *)arg);
}

void ksys_sync(void)
{
    int nowait = 0, wait = 1;

    wakeup_flusher_threads(WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    sync_bdevs(false);
    sync_bdevs(true);
    if (unlikely(laptop_mode))
        laptop_sync_completion();
}

long sys_sync(void)
{
    ksys_sync();
    return 0;
}

static void do_sync_work(struct work_struct *work)
{
    int nowait = 0;

    // Twice: what was locked the first time is caught the second.
    for (int pass = 0; pass < 2; pass++) {
        iterate_supers(sync_inodes_one_sb, &nowait);
        iterate_supers(sync_fs_one_sb, &nowait);
        sync_bdevs(false);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

void emergency_sync(void)
{
    auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_sync_work);
        schedule_work(work);
    }
}

long sys_syncfs(unsigned int fd)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    struct super_block *sb = file->f_path.dentry->d_sb;

    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);

    // Each open file sees a writeback error of its file system once.
    int ret2 = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
    fdput(f);
    return ret ? ret : ret2;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;

    if (!file->f_op->fsync)
        return -EINVAL;
    // A full fsync writes pending timestamps too.
    if (!datasync && (inode->i_state & I_DIRTY_TIME))
        mark_inode_dirty_sync(inode);
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

static long do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int ret = vfs_fsync(fd_file(f), datasync);
    fdput(f);
    return ret;
}

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
    int ret;
    struct address_space *mapping;
    loff_t endbyte;
    umode_t i_mode;

    if (flags & ~VALID_FLAGS)
        return -EINVAL;

    endbyte = (loff_t)((u64)offset + (u64)nbytes);
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;

    // Past what the page cache can index: nothing to do, or to the end.
    if (offset >= max_pagecache_bytes)
        return 0;
    if (endbyte >= max_pagecache_bytes)
        nbytes = 0;

    if (nbytes == 0)
        endbyte = LLONG_MAX;
    else
        endbyte--; // inclusive

    i_mode = file_inode(file)->i_mode;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
        return -ESPIPE;

    mapping = file->f_mapping;
    ret = 0;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(file, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        int sync_mode = WB_SYNC_NONE;
        if ((flags & VALID_FLAGS) == VALID_FLAGS)
            sync_mode = WB_SYNC_ALL;
        ret = __filemap_fdatawrite_range(mapping, offset, endbyte, sync_mode);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(file, offset, endbyte);
    return ret;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int ret = sync_file_range(fd_file(f), offset, nbytes, flags);
    fdput(f);
    return ret;
}

// The flags come second so that the 64-bit arguments fall on even
// register pairs.
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes)
{
    return ksys_sync_file_range(fd, offset, nbytes, flags);
}
