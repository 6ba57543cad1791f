// Inode timestamps as the file system can store them, updated with as few
// writes as possible, and locking two inodes in a deadlock-free order.
#include <norix/fs.h>
#include <norix/timekeeping.h>
#include <norix/printk.h>
#include <norix/bug.h>

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    unsigned int gran = sb->s_time_gran;

    if (t.tv_sec < sb->s_time_min)
        t.tv_sec = sb->s_time_min;
    if (t.tv_sec > sb->s_time_max)
        t.tv_sec = sb->s_time_max;
    if (t.tv_sec == sb->s_time_max || t.tv_sec == sb->s_time_min)
        t.tv_nsec = 0;

    if (gran == 1)
        ; // nothing to do
    else if (gran == NSEC_PER_SEC)
        t.tv_nsec = 0;
    else if (gran > 1 && gran < NSEC_PER_SEC)
        t.tv_nsec -= t.tv_nsec % gran;
    else
        WARN(1, "invalid file time granularity: %u", gran);
    return t;
}

struct timespec64 current_time(struct inode *inode)
{
    struct timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode *inode)
{
    struct timespec64 now = current_time(inode);
    inode->__i_ctime = now;
    return now;
}

// The change counter's bit 0 says someone read it since it last moved.
#define I_VERSION_QUERIED 1ULL
#define I_VERSION_INCREMENT 2ULL

bool inode_maybe_inc_iversion(struct inode *inode, bool force)
{
    u64 cur = (u64)atomic64_read(&inode->i_version);
    u64 next;
    do {
        if (!force && !(cur & I_VERSION_QUERIED))
            return false;
        next = (cur & ~I_VERSION_QUERIED) + I_VERSION_INCREMENT;
    } while (!atomic64_try_cmpxchg(&inode->i_version, (s64 *)&cur, (s64)next));
    return true;
}

static inline bool inode_iversion_need_inc(struct inode *inode)
{
    return (u64)atomic64_read(&inode->i_version) & I_VERSION_QUERIED;
}

int inode_needs_update_time(struct inode *inode)
{
    int sync_it = 0;
    struct timespec64 now = current_time(inode);

    if (IS_NOCMTIME(inode))
        return 0;
    if (!timespec64_equal(&inode->i_mtime, &now))
        sync_it = S_MTIME;
    if (!timespec64_equal(&inode->__i_ctime, &now))
        sync_it |= S_CTIME;
    if (IS_I_VERSION(inode) && inode_iversion_need_inc(inode))
        sync_it |= S_VERSION;
    return sync_it;
}

int inode_update_timestamps(struct inode *inode, int flags)
{
    int updated = 0;
    struct timespec64 now;

    if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
        struct timespec64 ctime = inode->__i_ctime;
        now = inode_set_ctime_current(inode);
        if (!timespec64_equal(&now, &ctime))
            updated |= S_CTIME;
        if (!timespec64_equal(&now, &inode->i_mtime)) {
            inode->i_mtime = now;
            updated |= S_MTIME;
        }
        if (IS_I_VERSION(inode) && inode_maybe_inc_iversion(inode, updated))
            updated |= S_VERSION;
    } else {
        now = current_time(inode);
    }

    if (flags & S_ATIME) {
        if (!timespec64_equal(&now, &inode->i_atime)) {
            inode->i_atime = now;
            updated |= S_ATIME;
        }
    }
    return updated;
}

int generic_update_time(struct inode *inode, int flags)
{
    int updated = inode_update_timestamps(inode, flags);
    int dirty_flags = 0;

    if (updated & (S_ATIME | S_MTIME | S_CTIME))
        dirty_flags = (inode->i_sb->s_flags & SB_LAZYTIME) ? (int)I_DIRTY_TIME : (int)I_DIRTY_SYNC;
    if (updated & S_VERSION)
        dirty_flags |= (int)I_DIRTY_SYNC;
    __mark_inode_dirty(inode, dirty_flags);
    return updated;
}

int inode_update_time(struct inode *inode, int flags)
{
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, flags);
    generic_update_time(inode, flags);
    return 0;
}

void lock_two_inodes(struct inode *inode1, struct inode *inode2, unsigned subclass1, unsigned subclass2)
{
    if (!inode1 || !inode2) {
        // One of them is missing: lock the other.
        if (!inode1)
            inode1 = inode2;
        down_write_nested(&inode1->i_rwsem, subclass1);
        return;
    }

    // Same kind: by address. A directory goes first (the other may be
    // its child).
    if (S_ISDIR(inode2->i_mode) == S_ISDIR(inode1->i_mode)) {
        if (inode1 > inode2) {
            struct inode *tmp = inode1;
            inode1 = inode2;
            inode2 = tmp;
        }
    } else if (!S_ISDIR(inode1->i_mode)) {
        struct inode *tmp = inode1;
        inode1 = inode2;
        inode2 = tmp;
    }

    down_write_nested(&inode1->i_rwsem, subclass1);
    if (inode1 != inode2)
        down_write_nested(&inode2->i_rwsem, subclass2);
}

void lock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
    if (inode1)
        WARN_ON_ONCE(S_ISDIR(inode1->i_mode));
    if (inode2)
        WARN_ON_ONCE(S_ISDIR(inode2->i_mode));
    lock_two_inodes(inode1, inode2, 0, 1);
}

void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
    if (inode1) {
        WARN_ON_ONCE(S_ISDIR(inode1->i_mode));
        up_write(&inode1->i_rwsem);
    }
    if (inode2 && inode2 != inode1) {
        WARN_ON_ONCE(S_ISDIR(inode2->i_mode));
        up_write(&inode2->i_rwsem);
    }
}

