// Dirty throttling: a task that dirties page-cache memory pauses so that
// dirty plus writeback memory settles between the background and the dirty
// thresholds, and each writeback context is dirtied no faster than it
// writes. The pause follows from the context's estimated write bandwidth,
// a balanced dirtying rate and the position ratio: a factor (1024 = 1.0)
// that falls as the dirty count rises past the set point.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/jiffies.h>
#include <norix/math64.h>
#include <norix/log2.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/bug.h>

// Bandwidth is re-estimated at most this often.
static constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;
// Samples shorter than this average into the estimate.
static constexpr unsigned long BW_PERIOD_SHIFT = 9;
static constexpr long MAX_PAUSE = HZ / 5; // 200 ms
// A pause pays for about this many pages.
static constexpr long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);
static constexpr int RATELIMIT_CALC_SHIFT = 10;

// The worst error of a context counter read without summing the CPUs.
static unsigned long wb_stat_error(void)
{
    unsigned int cpus = nr_cpu_ids;
    unsigned long batch = 8 * (unsigned long)(ilog2(cpus) + 1);
    return batch * cpus;
}

static DEFINE_PER_CPU(int, bdp_ratelimits);
static DEFINE_PER_CPU(int, dirty_throttle_leaks);

// ---- shares and limits of a context ----

static unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh)
{
    return max(thresh, dom->dirty_limit);
}

void __wb_calc_thresh(struct dirty_throttle_control *dtc)
{
    struct bdi_writeback *wb = dtc->wb;
    struct backing_dev_info *bdi = wb->bdi;
    unsigned long thresh = dtc->thresh;
    unsigned long numerator, denominator;
    unsigned long min_ratio = bdi->min_ratio, max_ratio = bdi->max_ratio;

    fprop_fraction_percpu(&dtc->dom->completions, dtc->wb_completions, &numerator, &denominator);

    u64 wb_thresh = (u64)thresh * (100 * BDI_RATIO_SCALE - bdi_min_ratio) / (100 * BDI_RATIO_SCALE);
    wb_thresh = div64_u64(wb_thresh * numerator, denominator);

    // The device's reserved and maximum shares, scaled by this context's
    // part of its bandwidth.
    unsigned long this_bw = wb->avg_write_bandwidth;
    unsigned long tot_bw = (unsigned long)atomic_long_read(&bdi->tot_write_bandwidth);
    if (this_bw < tot_bw) {
        if (min_ratio)
            min_ratio = (unsigned long)div64_u64((u64)min_ratio * this_bw, tot_bw);
        if (max_ratio < 100 * BDI_RATIO_SCALE)
            max_ratio = (unsigned long)div64_u64((u64)max_ratio * this_bw, tot_bw);
    }
    wb_thresh += div64_u64((u64)thresh * min_ratio, 100 * BDI_RATIO_SCALE);
    u64 cap = div64_u64((u64)thresh * max_ratio, 100 * BDI_RATIO_SCALE);
    if (wb_thresh > cap)
        wb_thresh = cap;
    dtc->wb_thresh = (unsigned long)wb_thresh;
}

static struct dirty_throttle_control gdtc_init(struct bdi_writeback *wb)
{
    struct dirty_throttle_control dtc = {};
    dtc.dom = &global_wb_domain;
    dtc.wb = wb;
    dtc.wb_completions = &wb->completions;
    return dtc;
}

unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
    struct dirty_throttle_control gdtc = gdtc_init(wb);
    gdtc.thresh = thresh;
    __wb_calc_thresh(&gdtc);
    return gdtc.wb_thresh;
}

// The context's share of both thresholds and its dirty count; exact sums
// when the share is so small that the counters' error would matter.
static void wb_dirty_limits(struct dirty_throttle_control *dtc)
{
    struct bdi_writeback *wb = dtc->wb;

    __wb_calc_thresh(dtc);
    dtc->wb_bg_thresh = dtc->thresh ? (unsigned long)div64_u64((u64)dtc->wb_thresh * dtc->bg_thresh, dtc->thresh) : 0;
    if (dtc->wb_thresh < 2 * wb_stat_error())
        dtc->wb_dirty = (unsigned long)(wb_stat_sum(wb, WB_RECLAIMABLE) + wb_stat_sum(wb, WB_WRITEBACK));
    else
        dtc->wb_dirty = (unsigned long)(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
    struct dirty_throttle_control gdtc = gdtc_init(wb);

    // Writeback pages do not count here: they are on their way.
    gdtc.avail = global_dirtyable_memory();
    gdtc.dirty = global_node_page_state(NR_FILE_DIRTY);
    domain_dirty_limits(&gdtc);
    if (gdtc.dirty > gdtc.bg_thresh)
        return true;

    unsigned long thresh = wb_calc_thresh(wb, gdtc.bg_thresh);
    unsigned long reclaimable = thresh < 2 * wb_stat_error() ? (unsigned long)wb_stat_sum(wb, WB_RECLAIMABLE)
                                                             : (unsigned long)wb_stat(wb, WB_RECLAIMABLE);
    return reclaimable > thresh;
}

// ---- the position ratio ----

// A cubic through (setpoint, 1.0), flat there, 2.0 at the free-run end
// and 0 at the limit.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    long long x = div64_s64(((long long)setpoint - (long long)dirty) << RATELIMIT_CALC_SHIFT,
                            (long long)((limit - setpoint) | 1));
    long long pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
    return clamp(pos_ratio, 0LL, 2LL << RATELIMIT_CALC_SHIFT);
}

void wb_position_ratio(struct dirty_throttle_control *dtc)
{
    struct bdi_writeback *wb = dtc->wb;
    unsigned long write_bw = wb->avg_write_bandwidth;
    unsigned long freerun = (dtc->thresh + dtc->bg_thresh) / 2;
    unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
    unsigned long wb_thresh = dtc->wb_thresh;

    dtc->pos_ratio = 0;
    if (unlikely(dtc->dirty >= limit))
        return;

    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

    if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICT_LIMIT)) {
        // The context's own share is the limit.
        if (dtc->wb_dirty < 8) {
            dtc->pos_ratio = (unsigned long)min(pos_ratio * 2, 2LL << RATELIMIT_CALC_SHIFT);
            return;
        }
        if (dtc->wb_dirty >= wb_thresh)
            return;
        unsigned long wb_setpoint = (wb_thresh + dtc->wb_bg_thresh) / 2;
        if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
            return;
        long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
        dtc->pos_ratio = (unsigned long)min(pos_ratio, wb_pos_ratio);
        return;
    }

    // Scale the global set point to this context's share, and pull the
    // context towards it along a line that reaches 0 at x_intercept.
    wb_thresh = min(wb_thresh, dtc->thresh);
    wb_thresh = max(wb_thresh, (limit - dtc->dirty) / 8);
    u64 x = div_u64((u64)wb_thresh << 16, dtc->thresh | 1);
    unsigned long wb_setpoint = (unsigned long)((u64)setpoint * x >> 16);
    unsigned long span = (unsigned long)((u64)(dtc->thresh - wb_thresh + 8 * write_bw) * x >> 16);
    unsigned long x_intercept = wb_setpoint + span;

    if (dtc->wb_dirty < x_intercept - span / 4)
        pos_ratio = (long long)div64_u64((u64)pos_ratio * (x_intercept - dtc->wb_dirty),
                                         (x_intercept - wb_setpoint) | 1);
    else
        pos_ratio /= 4;

    // A context far below its share is pushed up, so that a fresh device
    // builds enough dirty pages to be written efficiently.
    x_intercept = wb_thresh / 2;
    if (dtc->wb_dirty < x_intercept) {
        if (dtc->wb_dirty > x_intercept / 8)
            pos_ratio = (long long)div_u64((u64)pos_ratio * x_intercept, dtc->wb_dirty);
        else
            pos_ratio *= 8;
    }
    dtc->pos_ratio = (unsigned long)pos_ratio;
}

// ---- bandwidth and the balanced rate ----

void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
    const unsigned long period = 1UL << BW_PERIOD_SHIFT;
    unsigned long avg = wb->avg_write_bandwidth;
    unsigned long old = wb->write_bandwidth;
    u64 bw = (u64)(written - min(written, wb->written_stamp)) * HZ;

    if (elapsed > period) {
        bw = div64_u64(bw, elapsed);
        avg = (unsigned long)bw;
    } else {
        bw += (u64)old * (period - elapsed);
        bw >>= BW_PERIOD_SHIFT;
        // Smooth only when both samples point the same way.
        if (avg > old && old >= (unsigned long)bw)
            avg -= (avg - old) >> 3;
        if (avg < old && old <= (unsigned long)bw)
            avg += (old - avg) >> 3;
    }
    avg = max(avg, 1UL);
    if (wb_has_dirty_io(wb)) {
        long delta = (long)avg - (long)wb->avg_write_bandwidth;
        WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
    }
    wb->write_bandwidth = (unsigned long)bw;
    wb->avg_write_bandwidth = avg;
}

static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}

void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed)
{
    struct bdi_writeback *wb = dtc->wb;
    unsigned long dirty = dtc->dirty;
    unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
    unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = wb->avg_write_bandwidth;
    unsigned long dirty_ratelimit = wb->dirty_ratelimit;
    unsigned long step = 0, x;

    unsigned long dirty_rate = (unsigned long)div_u64((u64)(dirtied - wb->dirtied_stamp) * HZ, elapsed);
    unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * dtc->pos_ratio >> RATELIMIT_CALC_SHIFT);
    task_ratelimit++; // never 0
    unsigned long balanced = (unsigned long)div_u64((u64)task_ratelimit * write_bw, dirty_rate | 1);
    if (unlikely(balanced > write_bw))
        balanced = write_bw;

    if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICT_LIMIT)) {
        dirty = dtc->wb_dirty;
        if (dtc->wb_dirty < 8)
            setpoint = dtc->wb_dirty + 1;
        else
            setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
    }

    // Move towards the balanced rate only when all three estimates agree
    // on the direction; the step shrinks near the target.
    if (dirty < setpoint) {
        x = min(min(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        x = max(max(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }
    unsigned long shift = dirty_ratelimit / (2 * step + 1);
    if (shift < BITS_PER_LONG)
        step = DIV_ROUND_UP(step >> shift, 8);
    else
        step = 0;

    if (dirty_ratelimit < balanced)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
    wb->balanced_dirty_ratelimit = balanced;
}

void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
                           bool update_ratelimit)
{
    struct bdi_writeback *wb = gdtc->wb;
    unsigned long now = jiffies;

    spin_lock(&wb->list_lock);
    unsigned long elapsed = max(now - wb->bw_time_stamp, 1UL);
    unsigned long dirtied = (unsigned long)wb_stat(wb, WB_DIRTIED);
    unsigned long written = (unsigned long)wb_stat(wb, WB_WRITTEN);

    if (update_ratelimit) {
        domain_update_dirty_limit(gdtc, now);
        wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
        if (mdtc) {
            domain_update_dirty_limit(mdtc, now);
            wb_update_dirty_ratelimit(mdtc, dirtied, elapsed);
        }
    }
    wb_update_write_bandwidth(wb, elapsed, written);

    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    WRITE_ONCE(wb->bw_time_stamp, now);
    spin_unlock(&wb->list_lock);
}

void wb_update_bandwidth(struct bdi_writeback *wb)
{
    struct dirty_throttle_control gdtc = gdtc_init(wb);
    __wb_update_bandwidth(&gdtc, nullptr, false);
}

// ---- pauses ----

// Pages between two evaluations when dirty memory is below the free-run
// ceiling: the further below, the rarer the checks.
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    if (thresh > dirty)
        return 1UL << (ilog2(thresh - dirty) >> 1);
    return 1;
}

long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
    unsigned long bw = wb->avg_write_bandwidth;
    // Enough time to write the context's dirty pages at its bandwidth,
    // and no more than 200 ms; 1 jiffy at least.
    unsigned long t = wb_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
    t++;
    return (long)min(t, (unsigned long)MAX_PAUSE);
}

long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
                  unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
    long hi = ilog2(wb->avg_write_bandwidth);
    long lo = ilog2(dirty_ratelimit);
    long t = 1; // target pause
    long pause;
    int pages;

    // The more tasks share the device, the longer each pause, so that the
    // pauses stay worth their cost.
    if (hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min(t, 1 + max_pause / 2);
    pages = (int)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));

    if (pages < DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = (int)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));
        if (pages > DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = HZ * DIRTY_POLL_THRESH / (long)dirty_ratelimit;
        }
    }
    pause = HZ * pages / ((long)task_ratelimit + 1);
    if (pause > max_pause) {
        t = max_pause;
        pages = (int)(task_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));
    }
    *nr_dirtied_pause = pages;
    return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

// ---- the throttle loop ----

int balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags)
{
    struct dirty_throttle_control gdtc = gdtc_init(wb);
    struct dirty_throttle_control *sdtc;
    struct backing_dev_info *bdi = wb->bdi;
    bool strictlimit = bdi->capabilities & BDI_CAP_STRICT_LIMIT;
    unsigned long start_time = jiffies;
    long period, pause, max_pause, min_pause;
    int nr_dirtied_pause;
    int ret = 0;

    (void)start_time;
    for (;;) {
        unsigned long now = jiffies;
        unsigned long dirty, thresh, bg_thresh;

        unsigned long nr_reclaimable = global_node_page_state(NR_FILE_DIRTY);
        gdtc.avail = global_dirtyable_memory();
        gdtc.dirty = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
        domain_dirty_limits(&gdtc);

        if (unlikely(strictlimit)) {
            wb_dirty_limits(&gdtc);
            dirty = gdtc.wb_dirty;
            thresh = gdtc.wb_thresh;
            bg_thresh = gdtc.wb_bg_thresh;
        } else {
            dirty = gdtc.dirty;
            thresh = gdtc.thresh;
            bg_thresh = gdtc.bg_thresh;
        }

        // Above the background threshold the flusher should be at work.
        if (!laptop_mode && nr_reclaimable > gdtc.bg_thresh && !test_bit(WB_writeback_running, &wb->state))
            wb_start_background_writeback(wb);

        // Below the free-run ceiling: no pause; check again after a number
        // of pages that shrinks as the threshold comes nearer.
        if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
            current->dirty_paused_when = now;
            current->nr_dirtied = 0;
            current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
            break;
        }

        if (unlikely(!test_bit(WB_writeback_running, &wb->state)))
            wb_start_background_writeback(wb);

        if (!strictlimit) {
            wb_dirty_limits(&gdtc);
            if ((current->flags & PF_LOCAL_THROTTLE) &&
                gdtc.wb_dirty < dirty_freerun_ceiling(gdtc.wb_thresh, gdtc.wb_bg_thresh)) {
                current->dirty_paused_when = now;
                current->nr_dirtied = 0;
                current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
                break;
            }
        }
        bool dirty_exceeded = (gdtc.wb_dirty > gdtc.wb_thresh) && ((gdtc.dirty > gdtc.thresh) || strictlimit);
        wb_position_ratio(&gdtc);
        sdtc = &gdtc;

        if (dirty_exceeded != (bool)wb->dirty_exceeded)
            wb->dirty_exceeded = dirty_exceeded;
        if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
            __wb_update_bandwidth(&gdtc, nullptr, true);

        unsigned long dirty_ratelimit = READ_ONCE(wb->dirty_ratelimit);
        unsigned long task_ratelimit =
            (unsigned long)((u64)dirty_ratelimit * sdtc->pos_ratio >> RATELIMIT_CALC_SHIFT);
        max_pause = wb_max_pause(wb, sdtc->wb_dirty);
        min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
            goto pause;
        }
        period = (long)(HZ * pages_dirtied / task_ratelimit);
        pause = period;
        if (current->dirty_paused_when)
            pause -= (long)(now - current->dirty_paused_when);

        // Too short to sleep: carry it to the next evaluation.
        if (pause < min_pause) {
            if (pause < -HZ) {
                current->dirty_paused_when = now;
                current->nr_dirtied = 0;
            } else if (period) {
                current->dirty_paused_when += (unsigned long)period;
                current->nr_dirtied = 0;
            } else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
                current->nr_dirtied_pause += (int)pages_dirtied;
            }
            break;
        }
        if (unlikely(pause > max_pause)) {
            // For the accounting: what was not slept is not owed.
            now += (unsigned long)min(pause - max_pause, max_pause);
            pause = max_pause;
        }

    pause:
        if (flags & BDP_ASYNC) {
            ret = -EAGAIN;
            break;
        }
        __set_current_state(TASK_KILLABLE);
        bdi->last_bdp_sleep = jiffies;
        io_schedule_timeout(pause);

        current->dirty_paused_when = now + (unsigned long)pause;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;

        // One full pause per evaluation, unless the context is blocked
        // altogether (ratelimit 0) and still holds pages.
        if (task_ratelimit)
            break;
        if (sdtc->wb_dirty <= wb_stat_error())
            break;
        if (fatal_signal_pending(current))
            break;
    }
    return ret;
}

int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags)
{
    struct inode *inode = mapping->host;
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    struct bdi_writeback *wb = &bdi->wb;
    int ret = 0;

    if (!(bdi->capabilities & BDI_CAP_WRITEBACK))
        return ret;

    int ratelimit = current->nr_dirtied_pause;
    if (wb->dirty_exceeded)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

    // The per-CPU budget catches many tasks each dirtying a little.
    preempt_disable();
    int *p = this_cpu_ptr(&bdp_ratelimits);
    if (unlikely(current->nr_dirtied >= ratelimit)) {
        *p = 0;
    } else if (unlikely(*p >= ratelimit_pages)) {
        *p = 0;
        ratelimit = 0;
    }
    // Pages of tasks that exited before they paid are paid here.
    p = this_cpu_ptr(&dirty_throttle_leaks);
    if (*p > 0 && current->nr_dirtied < ratelimit) {
        int nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);
        *p -= nr_pages_dirtied;
        current->nr_dirtied += nr_pages_dirtied;
    }
    preempt_enable();

    if (unlikely(current->nr_dirtied >= ratelimit))
        ret = balance_dirty_pages(wb, (unsigned long)current->nr_dirtied, flags);
    return ret;
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    balance_dirty_pages_ratelimited_flags(mapping, 0);
}

// A page dirtied on this CPU: counts toward the per-CPU budget and the
// task's own.
void dirty_throttle_account_dirtied(long nr)
{
    current->nr_dirtied += (int)nr;
    this_cpu_add(bdp_ratelimits, (int)nr);
}

void dirty_throttle_task_exit(struct task_struct *tsk)
{
    if (tsk->nr_dirtied)
        this_cpu_add(dirty_throttle_leaks, tsk->nr_dirtied);
}
