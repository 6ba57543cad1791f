// Clock-event devices: the registry, ns/tick conversion, state changes,
// programming with the minimum-delta retry rule, unbinding, suspend.
#include "tick-internal.h"

#include <norix/clockchips.h>
#include <norix/clocksource.h>
#include <norix/timekeeping.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/math64.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/page.h>

// The devices are 64-byte aligned and the list heads are not: walking by
// link never takes a head for a device.
#define for_each_ced(dev, pos, head)                                                                   \
    for (pos = (head)->next; pos != (head) && ((dev) = list_entry(pos, struct clock_event_device, list), true); \
         pos = pos->next)
#define for_each_ced_reverse(dev, pos, head)                                                           \
    for (pos = (head)->prev; pos != (head) && ((dev) = list_entry(pos, struct clock_event_device, list), true); \
         pos = pos->prev)
#define for_each_ced_safe(dev, pos, n, head)                                                           \
    for (pos = (head)->next, n = pos->next;                                                            \
         pos != (head) && ((dev) = list_entry(pos, struct clock_event_device, list), true); pos = n, n = pos->next)

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
static DEFINE_MUTEX(clockevents_mutex);

struct ce_unbind {
    struct clock_event_device *ce;
    int res;
};

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;
    u64 rnd;

    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    rnd = (u64)evt->mult - 1;

    // The shift overflowed: saturate.
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;

    // Round up, except the upper bound of a device faster than 1 GHz
    // (mult > 2^shift), which would then exceed the hardware's range.
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;

    do_div(clc, evt->mult);

    // Deltas below one microsecond make no sense.
    return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    return cev_delta2ns(latch, evt, false);
}

void clockevents_calc_mult_shift(struct clock_event_device *ce, u32 freq, u32 maxsec)
{
    clocks_calc_mult_shift(&ce->mult, &ce->shift, NSEC_PER_SEC, freq, maxsec);
}

int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (dev->features & CLOCK_EVT_F_DUMMY)
        return 0;

    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
        if (dev->set_state_shutdown)
            return dev->set_state_shutdown(dev);
        return 0;

    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_F_PERIODIC))
            return -ENOSYS;
        if (dev->set_state_periodic)
            return dev->set_state_periodic(dev);
        return 0;

    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_F_ONESHOT))
            return -ENOSYS;
        if (dev->set_state_oneshot)
            return dev->set_state_oneshot(dev);
        return 0;

    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
            return -EINVAL;
        if (dev->set_state_oneshot_stopped)
            return dev->set_state_oneshot_stopped(dev);
        return -ENOSYS;

    default:
        return -ENOSYS;
    }
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (clockevent_get_state(dev) == state)
        return;
    if (__clockevents_switch_state(dev, state))
        return;

    clockevent_set_state(dev, state);

    if (clockevent_state_oneshot(dev)) {
        if (WARN_ON(!dev->mult))
            dev->mult = 1;
    }
}

void clockevents_shutdown(struct clock_event_device *dev)
{
    clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
    int ret = 0;

    if (dev->tick_resume)
        ret = dev->tick_resume(dev);
    return ret;
}

static int clockevents_program_min_delta(struct clock_event_device *dev)
{
    unsigned long long clc;
    s64 delta = 0;
    int i;

    // Growing steps of min_delta_ns until the hardware takes one.
    for (i = 0; i < 10; i++) {
        delta += dev->min_delta_ns;
        dev->next_event = ktime_add_ns(ktime_get(), delta);

        if (clockevent_state_shutdown(dev))
            return 0;

        dev->retries++;
        clc = ((unsigned long long)delta * dev->mult) >> dev->shift;
        if (dev->set_next_event((unsigned long)clc, dev) == 0)
            return 0;
    }
    return -ETIME;
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    unsigned long long clc;
    s64 delta;
    int rc;

    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;

    dev->next_event = expires;

    if (clockevent_state_shutdown(dev))
        return 0;

    WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

    if (dev->features & CLOCK_EVT_F_KTIME)
        return dev->set_next_ktime(expires, dev);

    delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;

    delta = min(delta, (s64)dev->max_delta_ns);
    delta = max(delta, (s64)dev->min_delta_ns);

    clc = ((unsigned long long)delta * dev->mult) >> dev->shift;
    rc = dev->set_next_event((unsigned long)clc, dev);

    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Offers the released devices again, oldest first, after a new one.
static void clockevents_notify_released(void)
{
    struct clock_event_device *dev;

    while (!list_empty(&clockevents_released)) {
        dev = list_entry(clockevents_released.next, struct clock_event_device, list);
        list_move(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

// Unbinds a device from this CPU (clockevents_lock held): a detached one
// goes away; the current tick device needs a replacement (-EAGAIN).
static int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
    if (clockevent_state_detached(ced)) {
        list_del_init(&ced->list);
        return 0;
    }
    return ced == per_cpu(tick_cpu_device, cpu).evtdev ? -EAGAIN : -EBUSY;
}

static int clockevents_replace(struct clock_event_device *ced)
{
    struct clock_event_device *dev, *newdev = nullptr;
    struct list_head *pos;

    for_each_ced(dev, pos, &clockevent_devices) {
        if (dev == ced || !clockevent_state_detached(dev))
            continue;
        if (!tick_check_replacement(newdev, dev))
            continue;
        newdev = dev;
    }

    if (newdev) {
        tick_install_replacement(newdev);
        list_del_init(&ced->list);
    }
    return newdev ? 0 : -EBUSY;
}

static void __clockevents_unbind(void *arg)
{
    struct ce_unbind *cu = static_cast<struct ce_unbind *>(arg);
    int res;

    raw_spin_lock(&clockevents_lock);
    res = __clockevents_try_unbind(cu->ce, smp_processor_id());
    if (res == -EAGAIN)
        res = clockevents_replace(cu->ce);
    cu->res = res;
    raw_spin_unlock(&clockevents_lock);
}

// The tick device of a CPU is replaced on that CPU.
static int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
    struct ce_unbind cu = { .ce = ced, .res = -ENODEV };

    smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
    return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
    int ret;

    mutex_lock(&clockevents_mutex);
    ret = clockevents_unbind(ced, cpu);
    mutex_unlock(&clockevents_mutex);
    return ret;
}

void clockevents_register_device(struct clock_event_device *dev)
{
    unsigned long flags;

    clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);

    if (!dev->cpumask) {
        WARN_ON(num_possible_cpus() > 1);
        dev->cpumask = cpumask_of(smp_processor_id());
    }

    if (dev->cpumask == cpu_all_mask) {
        WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
        dev->cpumask = cpu_possible_mask;
    }

    raw_spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

static void clockevents_config(struct clock_event_device *dev, u32 freq)
{
    u64 sec;

    if (!(dev->features & CLOCK_EVT_F_ONESHOT))
        return;

    // The range the device can be programmed for, at least a second.
    sec = dev->max_delta_ticks;
    do_div(sec, freq);
    if (!sec)
        sec = 1;
    else if (sec > 600 && dev->max_delta_ticks > UINT_MAX)
        sec = 600;

    clockevents_calc_mult_shift(dev, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    clockevents_config(dev, freq);

    if (clockevent_state_oneshot(dev))
        return clockevents_program_event(dev, dev->next_event, false);

    if (clockevent_state_periodic(dev))
        return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);

    return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    unsigned long flags;
    int ret;

    local_irq_save(flags);
    ret = tick_broadcast_update_freq(dev, freq);
    if (ret == -ENODEV)
        ret = __clockevents_update_freq(dev, freq);
    local_irq_restore(flags);
    return ret;
}

void clockevents_handle_noop(struct clock_event_device *dev) {}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
    // The old device waits on the released list to be offered again.
    if (old) {
        clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
        list_move(&old->list, &clockevents_released);
    }

    if (new_dev) {
        BUG_ON(!clockevent_state_detached(new_dev));
        clockevents_shutdown(new_dev);
    }
}

void clockevents_suspend(void)
{
    struct clock_event_device *dev;
    struct list_head *pos;

    for_each_ced_reverse(dev, pos, &clockevent_devices)
        if (dev->suspend && !clockevent_state_detached(dev))
            dev->suspend(dev);
}

void clockevents_resume(void)
{
    struct clock_event_device *dev;
    struct list_head *pos;

    for_each_ced(dev, pos, &clockevent_devices)
        if (dev->resume && !clockevent_state_detached(dev))
            dev->resume(dev);
}

void tick_offline_cpu(unsigned int cpu)
{
    raw_spin_lock(&clockevents_lock);
    tick_broadcast_offline(cpu);
    raw_spin_unlock(&clockevents_lock);
}

void tick_cleanup_dead_cpu(int cpu)
{
    struct clock_event_device *dev;
    struct list_head *pos, *n;
    unsigned long flags;

    raw_spin_lock_irqsave(&clockevents_lock, flags);

    tick_shutdown(cpu);
    // Released devices of the dead CPU are not offered again.
    for_each_ced_safe(dev, pos, n, &clockevents_released)
        list_del(&dev->list);
    for_each_ced_safe(dev, pos, n, &clockevent_devices) {
        if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
            !tick_is_broadcast_device(dev)) {
            BUG_ON(!clockevent_state_detached(dev));
            list_del(&dev->list);
        }
    }
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

ssize_t clockevents_current_device_show(int cpu, char *buf)
{
    struct tick_device *td = tick_get_device(cpu);
    ssize_t count = 0;

    raw_spin_lock_irq(&clockevents_lock);
    if (td && td->evtdev)
        count = snprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
    raw_spin_unlock_irq(&clockevents_lock);
    return count;
}

ssize_t clockevents_broadcast_device_show(char *buf)
{
    struct tick_device *td = tick_get_broadcast_device();
    ssize_t count = 0;

    raw_spin_lock_irq(&clockevents_lock);
    if (td && td->evtdev)
        count = snprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
    raw_spin_unlock_irq(&clockevents_lock);
    return count;
}

ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    struct clock_event_device *ce = nullptr, *iter;
    struct list_head *pos;

    if (ret < 0)
        return ret;

    ret = -ENODEV;
    mutex_lock(&clockevents_mutex);
    raw_spin_lock_irq(&clockevents_lock);
    for_each_ced(iter, pos, &clockevent_devices) {
        if (!strcmp(iter->name, name)) {
            ret = __clockevents_try_unbind(iter, cpu);
            ce = iter;
            break;
        }
    }
    raw_spin_unlock_irq(&clockevents_lock);
    // The tick device of the CPU is replaced on that CPU.
    if (ret == -EAGAIN)
        ret = clockevents_unbind(ce, cpu);
    mutex_unlock(&clockevents_mutex);
    return ret ? ret : (ssize_t)count;
}
