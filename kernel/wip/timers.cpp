// Weak placeholders for what the timer code calls of work landing in
// parallel; each is replaced by the real definition named in its comment.
#include <norix/types.h>
#include <norix/ktime.h>
#include <norix/jiffies.h>
#include <norix/errno.h>
#include "../time/timer_internal.h"

// Timekeeping (time): time stands still until the timekeeper exists.
__weak ktime_t ktime_get(void) { return 0; }
__weak ktime_t ktime_get_with_offset(enum tk_offsets offs) { return 0; }
__weak ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                            ktime_t *offs_tai)
{
    return 0;
}

// The tick (time).
__weak unsigned long tick_nohz_active;
__weak int tick_program_event(ktime_t expires, int force) { return 0; }
__weak int tick_init_highres(void) { return -1; }
__weak int tick_check_oneshot_change(int allow_nohz) { return 0; }
__weak void tick_setup_sched_timer(void) {}
__weak void tick_cancel_sched_timer(int cpu) {}

// Time conversions (time).
__weak unsigned long __msecs_to_jiffies(const unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
__weak unsigned int jiffies_to_msecs(const unsigned long j) { return j * (1000 / HZ); }
__weak struct timespec64 ns_to_timespec64(s64 nsec)
{
    return { nsec / NSEC_PER_SEC, (long)(nsec % NSEC_PER_SEC) };
}
__weak int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts) { return -EFAULT; }
__weak int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts) { return -EFAULT; }
__weak int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts) { return -EFAULT; }
