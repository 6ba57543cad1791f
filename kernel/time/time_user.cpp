// Time values to and from user space: the 64-bit timespec and the old
// 32-bit one.
#include <norix/time64.h>
#include <norix/uaccess.h>
#include <norix/errno.h>

int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec *uts)
{
    struct __kernel_timespec kts;
    if (copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    // The upper half of the nanoseconds of a 32-bit caller is padding.
    ts->tv_nsec = (long)kts.tv_nsec;
    return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts)
{
    struct __kernel_timespec kts = { ts->tv_sec, ts->tv_nsec };
    return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts)
{
    struct old_timespec32 t;
    if (copy_from_user(&t, uts, sizeof(t)))
        return -EFAULT;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts)
{
    struct old_timespec32 t = { (s32)ts->tv_sec, (s32)ts->tv_nsec };
    return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}
