// The clocksource registry: conversion factors, the list sorted by rating,
// the choice handed to timekeeping and the choice of a suspend clocksource.
#define pr_fmt(fmt) "clocksource: " fmt

#include <norix/clocksource.h>
#include <norix/tick.h>
#include <norix/timekeeping.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include <norix/log2.h>
#include <norix/bitops.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <asm/page.h>

static u32 clocksource_max_adjustment(struct clocksource *cs)
{
    // 11 % of mult, so that NTP can slew both ways without overflow.
    u64 ret = (u64)cs->mult * 11;
    do_div(ret, 100);
    return (u32)ret;
}

static void clocksource_update_max_deferment(struct clocksource *cs)
{
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    u64 sec;

    if (freq) {
        // The range of a wide counter is capped at ten minutes: a longer one
        // costs conversion precision, and the tick never sleeps that long.
        sec = cs->mask;
        do_div(sec, freq);
        do_div(sec, scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > UINT_MAX)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, sec * scale);
    }

    if (scale && freq && !cs->uncertainty_margin) {
        cs->uncertainty_margin = NSEC_PER_SEC / (scale * freq);
        if (cs->uncertainty_margin < 124000)
            cs->uncertainty_margin = 124000;
    } else if (!cs->uncertainty_margin) {
        cs->uncertainty_margin = 31250000;
    }
    WARN_ON_ONCE(cs->uncertainty_margin < 124000);

    cs->maxadj = clocksource_max_adjustment(cs);
    while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = clocksource_max_adjustment(cs);
    }

    WARN_ONCE(cs->mult + cs->maxadj < cs->mult, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
              cs->name);

    clocksource_update_max_deferment(cs);

    pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
            cs->max_idle_ns);
}

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static struct clocksource *curr_clocksource;
static struct clocksource *suspend_clocksource;
static char override_name[CS_NAME_LEN];
static int finished_booting;
static u64 suspend_start;

static void clocksource_enqueue(struct clocksource *cs)
{
    struct list_head *entry = &clocksource_list;
    struct clocksource *tmp;

    // Behind the last entry of equal or higher rating: among equals the
    // older one stays first.
    list_for_each_entry(tmp, &clocksource_list, list) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

static bool clocksource_is_suspend(struct clocksource *cs) { return cs == suspend_clocksource; }

static void __clocksource_suspend_select(struct clocksource *cs)
{
    if (!(cs->flags & CS_FLAG_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
    if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
        suspend_clocksource = cs;
}

static void clocksource_suspend_select(bool fallback)
{
    struct clocksource *cs, *old_suspend = suspend_clocksource;

    if (fallback)
        suspend_clocksource = nullptr;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (fallback && cs == old_suspend)
            continue;
        __clocksource_suspend_select(cs);
    }
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
    if (!suspend_clocksource)
        return;
    // Timekeeping already read its own counter: no second reading.
    if (clocksource_is_suspend(cs)) {
        suspend_start = start_cycles;
        return;
    }
    if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
        pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
        return;
    }
    suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
    u64 now, nsec = 0;

    if (!suspend_clocksource)
        return 0;
    if (clocksource_is_suspend(cs))
        now = cycle_now;
    else
        now = suspend_clocksource->read(suspend_clocksource);
    if (now > suspend_start)
        nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, now);
    if (!clocksource_is_suspend(cs) && suspend_clocksource->disable)
        suspend_clocksource->disable(suspend_clocksource);
    return nsec;
}

void clocksource_suspend(void)
{
    struct clocksource *cs;

    list_for_each_entry_reverse(cs, &clocksource_list, list)
        if (cs->suspend)
            cs->suspend(cs);
}

void clocksource_resume(void)
{
    struct clocksource *cs;

    list_for_each_entry(cs, &clocksource_list, list)
        if (cs->resume)
            cs->resume(cs);
}

// This build cross-checks no counter against another: nothing is ever found
// unstable.
void clocksource_mark_unstable(struct clocksource *cs) {}
void clocksource_touch_watchdog(void) {}

static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
    struct clocksource *cs;

    if (!finished_booting || list_empty(&clocksource_list))
        return nullptr;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CS_FLAG_HRES))
            continue;
        return cs;
    }
    return nullptr;
}

static void __clocksource_select(bool skipcur)
{
    bool oneshot = tick_oneshot_mode_active();
    struct clocksource *best, *cs;

    best = clocksource_find_best(oneshot, skipcur);
    if (!best)
        return;

    if (strlen(override_name)) {
        list_for_each_entry(cs, &clocksource_list, list) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (!oneshot || (cs->flags & CS_FLAG_HRES)) {
                best = cs;
            } else if (cs->flags & CS_FLAG_UNSTABLE) {
                pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
                        cs->name);
                override_name[0] = 0;
            } else {
                pr_info("Override clocksource %s is not currently HRT compatible - deferring\n", cs->name);
            }
            break;
        }
    }

    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

static void clocksource_select(void) { __clocksource_select(false); }
static void clocksource_select_fallback(void) { __clocksource_select(true); }

// Until booting has finished the registrations only fill the list: the
// first switch away from jiffies happens here, at fs initcall level.
int __init clocksource_done_booting(void)
{
    mutex_lock(&clocksource_mutex);
    curr_clocksource = clocksource_default_clock();
    finished_booting = 1;
    clocksource_select();
    mutex_unlock(&clocksource_mutex);
    return 0;
}
fs_initcall(clocksource_done_booting);

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    if (WARN_ON_ONCE((unsigned)cs->id >= CSID_MAX))
        cs->id = CSID_GENERIC;
    if ((unsigned)cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
        pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
                cs->vdso_clock_mode);
        cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
    }

    __clocksource_update_freq_scale(cs, scale, freq);

    mutex_lock(&clocksource_mutex);
    clocksource_enqueue(cs);
    if (cs->flags & CS_FLAG_CONTINUOUS)
        cs->flags |= CS_FLAG_HRES;
    clocksource_select();
    __clocksource_suspend_select(cs);
    mutex_unlock(&clocksource_mutex);
    return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
    mutex_lock(&clocksource_mutex);
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_select();
    clocksource_suspend_select(false);
    mutex_unlock(&clocksource_mutex);
}

static int clocksource_unbind(struct clocksource *cs)
{
    if (cs == curr_clocksource) {
        clocksource_select_fallback();
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    if (clocksource_is_suspend(cs))
        clocksource_suspend_select(true);
    list_del_init(&cs->list);
    return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
    int ret = 0;

    mutex_lock(&clocksource_mutex);
    if (!list_empty(&cs->list) && cs->list.next)
        ret = clocksource_unbind(cs);
    mutex_unlock(&clocksource_mutex);
    return ret;
}

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    size_t ret = cnt;

    if (!cnt || cnt >= CS_NAME_LEN)
        return -EINVAL;
    if (buf[cnt - 1] == '\n')
        cnt--;
    if (cnt > 0)
        memcpy(dst, buf, cnt);
    dst[cnt] = 0;
    return ret;
}

ssize_t current_clocksource_show(char *buf)
{
    ssize_t count;

    mutex_lock(&clocksource_mutex);
    count = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
    mutex_unlock(&clocksource_mutex);
    return count;
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
    ssize_t ret;

    mutex_lock(&clocksource_mutex);
    ret = sysfs_get_uname(buf, override_name, count);
    if (ret >= 0)
        clocksource_select();
    mutex_unlock(&clocksource_mutex);
    return ret;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
    struct clocksource *cs;
    char name[CS_NAME_LEN];
    ssize_t ret;

    ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;

    ret = -ENODEV;
    mutex_lock(&clocksource_mutex);
    list_for_each_entry(cs, &clocksource_list, list) {
        if (strcmp(cs->name, name))
            continue;
        ret = clocksource_unbind(cs);
        break;
    }
    mutex_unlock(&clocksource_mutex);
    return ret ? ret : (ssize_t)count;
}

ssize_t available_clocksource_show(char *buf)
{
    struct clocksource *src;
    ssize_t count = 0;
    const ssize_t max = PAGE_SIZE;

    mutex_lock(&clocksource_mutex);
    list_for_each_entry(src, &clocksource_list, list) {
        // In one-shot mode only the clocksources that can serve it.
        if (!tick_oneshot_mode_active() || (src->flags & CS_FLAG_HRES))
            count += snprintf(buf + count, max - count - 2 > 0 ? max - count - 2 : 0, "%s ", src->name);
    }
    mutex_unlock(&clocksource_mutex);
    count += snprintf(buf + count, max - count > 0 ? max - count : 0, "\n");
    return count;
}

static int __init boot_override_clocksource(char *str)
{
    mutex_lock(&clocksource_mutex);
    if (str) {
        // Truncated to what the name buffer holds.
        size_t len = strnlen(str, sizeof(override_name) - 1);
        memcpy(override_name, str, len);
        override_name[len] = 0;
    }
    mutex_unlock(&clocksource_mutex);
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
    if (!strcmp(str, "pmtmr")) {
        pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
