// POSIX clocks: the operations behind every clock id and the calls that
// read, set and sleep on them. Alarm clocks, clocks reached through a
// descriptor and per-process timers are not part of this kernel yet: their
// ids have no table.
#include <norix/time64.h>
#include <norix/timekeeping.h>
#include <norix/hrtimer.h>
#include <norix/restart_block.h>
#include <norix/kernel_stat.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/jiffies.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/errno.h>
#include <norix/capability.h>

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11
#define MAX_CLOCKS 12
#define TIMER_ABSTIME 0x01

struct k_clock {
    int (*clock_getres)(clockid_t which_clock, struct timespec64 *tp);
    int (*clock_set)(clockid_t which_clock, const struct timespec64 *tp);
    int (*clock_get_timespec)(clockid_t which_clock, struct timespec64 *tp);
    ktime_t (*clock_get_ktime)(clockid_t which_clock);
    int (*nsleep)(clockid_t which_clock, int flags, const struct timespec64 *tp);
};

static int posix_get_hrtimer_res(clockid_t, struct timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = hrtimer_resolution;
    return 0;
}

static int posix_get_coarse_res(clockid_t, struct timespec64 *tp)
{
    *tp = ns_to_timespec64(TICK_NSEC);
    return 0;
}

static int posix_get_realtime_timespec(clockid_t, struct timespec64 *tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}
static ktime_t posix_get_realtime_ktime(clockid_t) { return ktime_get_real(); }

static int posix_clock_realtime_set(clockid_t, const struct timespec64 *tp)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    if (!timespec64_valid(tp))
        return -EINVAL;
    return do_settimeofday64(tp);
}

static int posix_get_monotonic_timespec(clockid_t, struct timespec64 *tp)
{
    ktime_get_ts64(tp);
    return 0;
}
static ktime_t posix_get_monotonic_ktime(clockid_t) { return ktime_get(); }

static int posix_get_monotonic_raw(clockid_t, struct timespec64 *tp)
{
    ktime_get_raw_ts64(tp);
    return 0;
}

static int posix_get_realtime_coarse(clockid_t, struct timespec64 *tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

static int posix_get_monotonic_coarse(clockid_t, struct timespec64 *tp)
{
    ktime_get_coarse_ts64(tp);
    return 0;
}

static int posix_get_boottime_timespec(clockid_t, struct timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_boottime());
    return 0;
}
static ktime_t posix_get_boottime_ktime(clockid_t) { return ktime_get_boottime(); }

static int posix_get_tai_timespec(clockid_t, struct timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_with_offset(TK_OFFS_TAI));
    return 0;
}
static ktime_t posix_get_tai_ktime(clockid_t) { return ktime_get_with_offset(TK_OFFS_TAI); }

static int common_nsleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
    return hrtimer_nanosleep(timespec64_to_ktime(*rqtp), (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                             which_clock);
}

// CPU-time clocks of the caller: its own run time, or its process's.
static int posix_cpu_clock_getres(clockid_t, struct timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = 1;
    return 0;
}

static int posix_process_cpu_get(clockid_t, struct timespec64 *tp)
{
    struct task_cputime times;
    thread_group_cputime(current, &times);
    *tp = ns_to_timespec64(times.sum_exec_runtime);
    return 0;
}

static int posix_thread_cpu_get(clockid_t, struct timespec64 *tp)
{
    *tp = ns_to_timespec64(task_sched_runtime(current));
    return 0;
}

static const struct k_clock clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get_timespec = posix_get_realtime_timespec,
    .clock_get_ktime = posix_get_realtime_ktime,
    .nsleep = common_nsleep,
};
static const struct k_clock clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_timespec,
    .clock_get_ktime = posix_get_monotonic_ktime,
    .nsleep = common_nsleep,
};
static const struct k_clock clock_process = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_get_timespec = posix_process_cpu_get,
};
static const struct k_clock clock_thread = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_get_timespec = posix_thread_cpu_get,
};
static const struct k_clock clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_raw,
};
static const struct k_clock clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_realtime_coarse,
};
static const struct k_clock clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_monotonic_coarse,
};
static const struct k_clock clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_boottime_timespec,
    .clock_get_ktime = posix_get_boottime_ktime,
    .nsleep = common_nsleep,
};
static const struct k_clock clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_tai_timespec,
    .clock_get_ktime = posix_get_tai_ktime,
    .nsleep = common_nsleep,
};

static const struct k_clock *const posix_clocks[MAX_CLOCKS] = {
    [CLOCK_REALTIME] = &clock_realtime,
    [CLOCK_MONOTONIC] = &clock_monotonic,
    [CLOCK_PROCESS_CPUTIME_ID] = &clock_process,
    [CLOCK_THREAD_CPUTIME_ID] = &clock_thread,
    [CLOCK_MONOTONIC_RAW] = &clock_monotonic_raw,
    [CLOCK_REALTIME_COARSE] = &clock_realtime_coarse,
    [CLOCK_MONOTONIC_COARSE] = &clock_monotonic_coarse,
    [CLOCK_BOOTTIME] = &clock_boottime,
    [8] = nullptr,
    [9] = nullptr,
    [10] = nullptr,
    [CLOCK_TAI] = &clock_tai,
};

static const struct k_clock *clockid_to_kclock(const clockid_t id)
{
    // Negative ids name per-process CPU clocks and descriptor clocks.
    if (id < 0 || (unsigned int)id >= MAX_CLOCKS)
        return nullptr;
    return posix_clocks[id];
}

// The 64-bit and the old 32-bit forms differ only in their copies.
template <typename UserTs> static int copy_ts_in(struct timespec64 *ts, const UserTs *uts);
template <> int copy_ts_in(struct timespec64 *ts, const struct __kernel_timespec *uts) { return get_timespec64(ts, uts); }
template <> int copy_ts_in(struct timespec64 *ts, const struct old_timespec32 *uts)
{
    return get_old_timespec32(ts, uts);
}
static int copy_ts_out(const struct timespec64 *ts, struct __kernel_timespec *uts) { return put_timespec64(ts, uts); }
static int copy_ts_out(const struct timespec64 *ts, struct old_timespec32 *uts) { return put_old_timespec32(ts, uts); }

template <typename UserTs> static long do_clock_gettime(clockid_t which_clock, UserTs *tp)
{
    const struct k_clock *kc = clockid_to_kclock(which_clock);
    struct timespec64 kernel_tp;
    if (!kc)
        return -EINVAL;
    int error = kc->clock_get_timespec(which_clock, &kernel_tp);
    if (!error && copy_ts_out(&kernel_tp, tp))
        error = -EFAULT;
    return error;
}

template <typename UserTs> static long do_clock_settime(clockid_t which_clock, const UserTs *tp)
{
    const struct k_clock *kc = clockid_to_kclock(which_clock);
    struct timespec64 new_tp;
    if (!kc || !kc->clock_set)
        return -EINVAL;
    if (copy_ts_in(&new_tp, tp))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

template <typename UserTs> static long do_clock_getres(clockid_t which_clock, UserTs *tp)
{
    const struct k_clock *kc = clockid_to_kclock(which_clock);
    struct timespec64 rtn_tp;
    if (!kc)
        return -EINVAL;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    if (!error && tp && copy_ts_out(&rtn_tp, tp))
        error = -EFAULT;
    return error;
}

template <typename UserTs>
static long do_clock_nanosleep(clockid_t which_clock, int flags, const UserTs *rqtp, UserTs *rmtp,
                               enum timespec_type type)
{
    const struct k_clock *kc = clockid_to_kclock(which_clock);
    struct timespec64 t;

    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    if (copy_ts_in(&t, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&t))
        return -EINVAL;
    // An absolute sleep has no time left to report.
    if (flags & TIMER_ABSTIME)
        rmtp = nullptr;
    current->restart_block.fn = do_no_restart_syscall;
    current->restart_block.nanosleep.type = rmtp ? type : TT_NONE;
    if (type == TT_COMPAT)
        current->restart_block.nanosleep.compat_rmtp = (struct old_timespec32 *)rmtp;
    else
        current->restart_block.nanosleep.rmtp = (struct __kernel_timespec *)rmtp;
    return kc->nsleep(which_clock, flags, &t);
}

long sys_clock_gettime(int which_clock, struct __kernel_timespec *tp) { return do_clock_gettime(which_clock, tp); }
long sys_clock_gettime32(int which_clock, struct old_timespec32 *tp) { return do_clock_gettime(which_clock, tp); }

long sys_clock_settime(int which_clock, const struct __kernel_timespec *tp)
{
    return do_clock_settime(which_clock, tp);
}
long sys_clock_settime32(int which_clock, const struct old_timespec32 *tp)
{
    return do_clock_settime(which_clock, tp);
}

long sys_clock_getres(int which_clock, struct __kernel_timespec *tp) { return do_clock_getres(which_clock, tp); }
long sys_clock_getres_time32(int which_clock, struct old_timespec32 *tp)
{
    return do_clock_getres(which_clock, tp);
}

long sys_clock_nanosleep(int which_clock, int flags, const struct __kernel_timespec *rqtp,
                         struct __kernel_timespec *rmtp)
{
    return do_clock_nanosleep(which_clock, flags, rqtp, rmtp, TT_NATIVE);
}
long sys_clock_nanosleep_time32(int which_clock, int flags, const struct old_timespec32 *rqtp,
                                struct old_timespec32 *rmtp)
{
    return do_clock_nanosleep(which_clock, flags, rqtp, rmtp, TT_COMPAT);
}
