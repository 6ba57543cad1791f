// Tick broadcast: one system-wide device ticks the CPUs whose own timer is a
// placeholder or stops in deep idle, periodically or (once the CPUs run
// one-shot) for the earliest event of the CPUs sleeping deeply. A per-CPU
// wake-up device that survives deep idle is preferred where one exists.
#include "tick-internal.h"

#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/timekeeping.h>

static struct tick_device tick_broadcast_device;
static struct cpumask tick_broadcast_mask;
static struct cpumask tick_broadcast_on;
static struct cpumask tick_broadcast_oneshot_mask;
static struct cpumask tick_broadcast_pending_mask;
static struct cpumask tick_broadcast_force_mask;
static struct cpumask tmpmask;
static int tick_broadcast_forced;
static DEFINE_RAW_SPINLOCK(tick_broadcast_lock);
static DEFINE_PER_CPU(struct clock_event_device *, tick_oneshot_wakeup_device);

static void tick_broadcast_setup_oneshot(struct clock_event_device *bc, bool from_periodic);
static void tick_broadcast_clear_oneshot(int cpu);
static void tick_resume_broadcast_oneshot(struct clock_event_device *bc);

void tick_broadcast_init(void)
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&tick_broadcast_on);
    cpumask_clear(&tmpmask);
    cpumask_clear(&tick_broadcast_oneshot_mask);
    cpumask_clear(&tick_broadcast_pending_mask);
    cpumask_clear(&tick_broadcast_force_mask);
}

struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }
struct clock_event_device *tick_get_wakeup_device(int cpu) { return per_cpu(tick_oneshot_wakeup_device, cpu); }

static void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
    if (bc)
        tick_setup_periodic(bc, 1);
}

static bool tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if ((newdev->features & CLOCK_EVT_F_DUMMY) || (newdev->features & CLOCK_EVT_F_PER_CPU) ||
        (newdev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
        return false;
    if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CLOCK_EVT_F_ONESHOT))
        return false;
    return !curdev || newdev->rating > curdev->rating;
}

static void tick_oneshot_wakeup_handler(struct clock_event_device *wd)
{
    // The wake-up device fired: run this CPU's tick as the broadcast would.
    wd->next_event = KTIME_MAX;
    clockevents_switch_state(wd, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    tick_receive_broadcast();
}

static bool tick_set_oneshot_wakeup_device(struct clock_event_device *newdev, int cpu)
{
    struct clock_event_device *curdev = tick_get_wakeup_device(cpu);

    if ((newdev->features & CLOCK_EVT_F_DUMMY) || (newdev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
        return false;
    if (!(newdev->features & CLOCK_EVT_F_PER_CPU) || !(newdev->features & CLOCK_EVT_F_ONESHOT))
        return false;
    if (!cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        return false;
    if (curdev && newdev->rating <= curdev->rating)
        return false;

    newdev->event_handler = tick_oneshot_wakeup_handler;
    clockevents_exchange_device(curdev, newdev);
    per_cpu(tick_oneshot_wakeup_device, cpu) = newdev;
    return true;
}

void tick_install_broadcast_device(struct clock_event_device *dev, int cpu)
{
    struct clock_event_device *cur = tick_broadcast_device.evtdev;

    if (tick_set_oneshot_wakeup_device(dev, cpu))
        return;
    if (!tick_check_broadcast_device(cur, dev))
        return;

    clockevents_exchange_device(cur, dev);
    if (cur)
        cur->event_handler = clockevents_handle_noop;
    tick_broadcast_device.evtdev = dev;
    if (!cpumask_empty(&tick_broadcast_mask))
        tick_broadcast_start_periodic(dev);

    if (!(dev->features & CLOCK_EVT_F_ONESHOT))
        return;
    // A one-shot-capable broadcast device may let the CPUs go one-shot.
    if (tick_broadcast_oneshot_active()) {
        tick_broadcast_switch_to_oneshot();
        return;
    }
    tick_clock_notify();
}

bool tick_is_broadcast_device(struct clock_event_device *dev)
{
    return dev && tick_broadcast_device.evtdev == dev;
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
    int ret = -ENODEV;

    if (tick_is_broadcast_device(dev)) {
        raw_spin_lock(&tick_broadcast_lock);
        ret = __clockevents_update_freq(dev, freq);
        raw_spin_unlock(&tick_broadcast_lock);
    }
    return ret;
}

static void err_broadcast(const struct cpumask *mask)
{
    printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

static void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
    if (!dev->broadcast)
        dev->broadcast = tick_broadcast;
    if (!dev->broadcast) {
        pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
        dev->broadcast = err_broadcast;
    }
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    unsigned long flags;
    int ret = 0;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);

    if (!tick_device_is_functional(dev)) {
        // A placeholder: the broadcast device ticks this CPU.
        dev->event_handler = tick_handle_periodic;
        tick_device_setup_broadcast_func(dev);
        cpumask_set_cpu(cpu, &tick_broadcast_mask);
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            tick_broadcast_start_periodic(bc);
        else
            tick_broadcast_setup_oneshot(bc, false);
        ret = 1;
    } else {
        if (!(dev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);
        else
            tick_device_setup_broadcast_func(dev);

        if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);

        switch (tick_broadcast_device.mode) {
        case TICKDEV_MODE_ONESHOT:
            tick_broadcast_clear_oneshot(cpu);
            ret = 0;
            break;
        case TICKDEV_MODE_PERIODIC:
            if (cpumask_empty(&tick_broadcast_mask) && bc)
                clockevents_shutdown(bc);
            ret = cpumask_test_cpu(cpu, &tick_broadcast_mask);
            // An hrtimer broadcast runs on a CPU whose own device ticks.
            if (bc && (bc->features & CLOCK_EVT_F_HRTIMER))
                ret = 0;
            if (!bc)
                ret = 0;
            break;
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
    return ret;
}

int tick_receive_broadcast(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    struct clock_event_device *evt = td->evtdev;

    if (!evt)
        return -ENODEV;
    if (!evt->event_handler)
        return -EINVAL;
    evt->event_handler(evt);
    return 0;
}

static bool tick_do_broadcast(struct cpumask *mask)
{
    int cpu = smp_processor_id();
    struct tick_device *td;
    bool local = false;

    if (cpumask_test_cpu(cpu, mask)) {
        struct clock_event_device *bc = tick_broadcast_device.evtdev;

        cpumask_clear_cpu(cpu, mask);
        // The hrtimer broadcast runs in the CPU's own hrtimer interrupt,
        // which handles the local tick itself.
        local = !(bc->features & CLOCK_EVT_F_HRTIMER);
    }

    if (!cpumask_empty(mask)) {
        td = &per_cpu(tick_cpu_device, cpumask_first(mask));
        td->evtdev->broadcast(mask);
    }
    return local;
}

static bool tick_do_periodic_broadcast(void)
{
    cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
    return tick_do_broadcast(&tmpmask);
}

static void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    bool bc_local;

    raw_spin_lock(&tick_broadcast_lock);

    // Spurious: the device was shut down meanwhile.
    if (clockevent_state_shutdown(tick_broadcast_device.evtdev)) {
        raw_spin_unlock(&tick_broadcast_lock);
        return;
    }

    bc_local = tick_do_periodic_broadcast();

    if (clockevent_state_oneshot(dev)) {
        ktime_t next = ktime_add_ns(dev->next_event, TICK_NSEC);
        clockevents_program_event(dev, next, true);
    }
    raw_spin_unlock(&tick_broadcast_lock);

    // The local handler may switch modes, which takes the lock.
    if (bc_local)
        td->evtdev->event_handler(td->evtdev);
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
    if (!broadcast)
        dev->event_handler = tick_handle_periodic;
    else
        dev->event_handler = tick_handle_periodic_broadcast;
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
    struct clock_event_device *bc, *dev;
    struct tick_device *td;
    int cpu, bc_stopped;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    td = this_cpu_ptr(&tick_cpu_device);
    dev = td->evtdev;

    if (!dev || !(dev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
        goto out;
    if (!tick_device_is_functional(dev))
        goto out;

    cpu = smp_processor_id();
    bc = tick_broadcast_device.evtdev;
    bc_stopped = cpumask_empty(&tick_broadcast_mask);

    switch (mode) {
    case TICK_BROADCAST_FORCE:
        tick_broadcast_forced = 1;
        fallthrough;
    case TICK_BROADCAST_ON:
        cpumask_set_cpu(cpu, &tick_broadcast_on);
        if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
            if (bc && !(bc->features & CLOCK_EVT_F_HRTIMER) &&
                tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                clockevents_shutdown(dev);
        }
        break;

    case TICK_BROADCAST_OFF:
        if (tick_broadcast_forced)
            break;
        cpumask_clear_cpu(cpu, &tick_broadcast_on);
        if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask)) {
            if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                tick_setup_periodic(dev, 0);
        }
        break;
    }

    if (bc) {
        if (cpumask_empty(&tick_broadcast_mask)) {
            if (!bc_stopped)
                clockevents_shutdown(bc);
        } else if (bc_stopped) {
            if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                tick_broadcast_start_periodic(bc);
            else
                tick_broadcast_setup_oneshot(bc, false);
        }
    }
out:
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
    struct clock_event_device *bc;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    bc = tick_broadcast_device.evtdev;
    if (bc)
        clockevents_shutdown(bc);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
    if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
        return false;
    return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
    struct clock_event_device *bc;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    bc = tick_broadcast_device.evtdev;
    if (bc) {
        clockevents_tick_resume(bc);
        switch (tick_broadcast_device.mode) {
        case TICKDEV_MODE_PERIODIC:
            if (!cpumask_empty(&tick_broadcast_mask))
                tick_broadcast_start_periodic(bc);
            break;
        case TICKDEV_MODE_ONESHOT:
            if (!cpumask_empty(&tick_broadcast_mask))
                tick_resume_broadcast_oneshot(bc);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// One-shot broadcast.

int tick_check_broadcast_expired(void)
{
    return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

static void tick_broadcast_set_affinity(struct clock_event_device *bc, const struct cpumask *cpumask)
{
    if (!(bc->features & CLOCK_EVT_F_MOVABLE_IRQ))
        return;
    if (cpumask_equal(bc->cpumask, cpumask))
        return;
    bc->cpumask = cpumask;
    irq_set_affinity(bc->irq, bc->cpumask);
}

static void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires)
{
    if (!clockevent_state_oneshot(bc))
        clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
    clockevents_program_event(bc, expires, 1);
    tick_broadcast_set_affinity(bc, cpumask_of(cpu));
}

static void tick_resume_broadcast_oneshot(struct clock_event_device *bc)
{
    clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
    if (cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask)) {
        struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

        // Shut down in deep idle: the interrupt may reprogram it.
        if (td->mode == TICKDEV_MODE_ONESHOT)
            clockevents_switch_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
    }
}

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
    struct tick_device *td;
    ktime_t now, next_event;
    int cpu, next_cpu = 0;
    bool bc_local;

    raw_spin_lock(&tick_broadcast_lock);
    dev->next_event = KTIME_MAX;
    next_event = KTIME_MAX;
    cpumask_clear(&tmpmask);
    now = ktime_get();

    for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
        td = &per_cpu(tick_cpu_device, cpu);
        if (td->evtdev->next_event <= now) {
            cpumask_set_cpu(cpu, &tmpmask);
            cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
        } else if (td->evtdev->next_event < next_event) {
            next_event = td->evtdev->next_event;
            next_cpu = cpu;
        }
    }

    // This CPU is served right away.
    cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);

    cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
    cpumask_clear(&tick_broadcast_force_mask);

    if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
        cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);

    bc_local = tick_do_broadcast(&tmpmask);

    if (next_event != KTIME_MAX)
        tick_broadcast_set_event(dev, next_cpu, next_event);

    raw_spin_unlock(&tick_broadcast_lock);

    if (bc_local) {
        td = this_cpu_ptr(&tick_cpu_device);
        td->evtdev->event_handler(td->evtdev);
    }
}

static int broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
    if (!(bc->features & CLOCK_EVT_F_HRTIMER))
        return 0;
    if (bc->next_event == KTIME_MAX)
        return 0;
    return bc->bound_on == cpu ? -EBUSY : 0;
}

static void broadcast_shutdown_local(struct clock_event_device *bc, struct clock_event_device *dev)
{
    // The hrtimer broadcast needs the local device when it is bound here
    // or when the local event comes first.
    if (bc->features & CLOCK_EVT_F_HRTIMER) {
        if (broadcast_needs_cpu(bc, smp_processor_id()))
            return;
        if (dev->next_event < bc->next_event)
            return;
    }
    clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
}

static int ___tick_broadcast_oneshot_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
    struct clock_event_device *bc, *dev = td->evtdev;
    int ret = 0;
    ktime_t now;

    raw_spin_lock(&tick_broadcast_lock);
    bc = tick_broadcast_device.evtdev;

    if (state == TICK_BROADCAST_ENTER) {
        ret = broadcast_needs_cpu(bc, cpu);
        if (ret)
            goto out;

        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
            if (bc->features & CLOCK_EVT_F_HRTIMER)
                ret = -EBUSY;
            goto out;
        }

        if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
            WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));

            broadcast_shutdown_local(bc, dev);

            // Its event is being delivered right now.
            if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
                ret = -EBUSY;
            } else if (dev->next_event < bc->next_event) {
                tick_broadcast_set_event(bc, cpu, dev->next_event);
                // The hrtimer moved here: this CPU must stay awake.
                ret = broadcast_needs_cpu(bc, cpu);
                if (ret)
                    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
            }
        }
    } else {
        if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask)) {
            clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

            // The broadcast IPI delivers the event.
            if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
                goto out;

            if (dev->next_event == KTIME_MAX)
                goto out;

            // Already due: the broadcast handler, about to run, delivers it.
            now = ktime_get();
            if (dev->next_event <= now) {
                cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
                goto out;
            }
            tick_program_event(dev->next_event, 1);
        }
    }
out:
    raw_spin_unlock(&tick_broadcast_lock);
    return ret;
}

static int tick_oneshot_wakeup_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
    struct clock_event_device *dev, *wd;

    dev = td->evtdev;
    if (td->mode != TICKDEV_MODE_ONESHOT)
        return -EINVAL;

    wd = tick_get_wakeup_device(cpu);
    if (!wd)
        return -ENODEV;

    switch (state) {
    case TICK_BROADCAST_ENTER:
        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
        clockevents_switch_state(wd, CLOCK_EVT_STATE_ONESHOT);
        clockevents_program_event(wd, dev->next_event, 1);
        break;
    case TICK_BROADCAST_EXIT:
        // Nothing to do unless the wake-up device is still armed.
        if (clockevent_state_oneshot(wd))
            break;
        return -ENODEV;
    }
    return 0;
}

int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int cpu = smp_processor_id();

    if (!tick_oneshot_wakeup_control(state, td, cpu))
        return 0;
    if (tick_broadcast_device.evtdev)
        return ___tick_broadcast_oneshot_control(state, td, cpu);
    // No broadcast device: the CPU must not sleep deeply.
    return -EBUSY;
}

static void tick_broadcast_clear_oneshot(int cpu)
{
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
}

static void tick_broadcast_init_next_event(struct cpumask *mask, ktime_t expires)
{
    struct tick_device *td;
    int cpu;

    for_each_cpu(cpu, mask) {
        td = &per_cpu(tick_cpu_device, cpu);
        if (td->evtdev)
            td->evtdev->next_event = expires;
    }
}

static inline ktime_t tick_get_next_period(void)
{
    ktime_t next;

    // Protected by jiffies_lock, which also makes the 64-bit read whole.
    raw_spin_lock(&jiffies_lock);
    next = tick_next_period;
    raw_spin_unlock(&jiffies_lock);
    return next;
}

static void tick_broadcast_setup_oneshot(struct clock_event_device *bc, bool from_periodic)
{
    int cpu = smp_processor_id();
    ktime_t nexttick = 0;

    if (!bc)
        return;

    // Another CPU switched it already: only clear this CPU.
    if (bc->event_handler == tick_handle_oneshot_broadcast) {
        tick_broadcast_clear_oneshot(cpu);
        return;
    }

    bc->event_handler = tick_handle_oneshot_broadcast;
    bc->next_event = KTIME_MAX;

    if (from_periodic) {
        // The CPUs that waited for the periodic broadcast are woken by the
        // one-shot broadcast at their next period.
        cpumask_copy(&tmpmask, &tick_broadcast_mask);
        cpumask_clear_cpu(cpu, &tmpmask);
        cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);

        nexttick = tick_get_next_period();
        tick_broadcast_init_next_event(&tmpmask, nexttick);

        if (clockevent_state_oneshot(bc))
            return;
    }

    // 0 forces an immediate event that re-evaluates everything.
    if (!cpumask_empty(&tick_broadcast_oneshot_mask))
        tick_broadcast_set_event(bc, cpu, nexttick);
}

void tick_broadcast_switch_to_oneshot(void)
{
    struct clock_event_device *bc;
    enum tick_device_mode oldmode;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);

    oldmode = tick_broadcast_device.mode;
    tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
    bc = tick_broadcast_device.evtdev;
    if (bc)
        tick_broadcast_setup_oneshot(bc, oldmode == TICKDEV_MODE_PERIODIC);

    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
    struct clock_event_device *bc;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    bc = tick_broadcast_device.evtdev;

    if (bc && broadcast_needs_cpu(bc, deadcpu)) {
        // This CPU's own event may be waiting in the force mask.
        if (cpumask_test_and_clear_cpu(smp_processor_id(), &tick_broadcast_force_mask)) {
            struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
            clockevents_program_event(dev, dev->next_event, 1);
        }
        // Reprogramming moves the hrtimer to this CPU.
        clockevents_program_event(bc, bc->next_event, 1);
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

static void tick_oneshot_wakeup_offline(unsigned int cpu)
{
    struct clock_event_device *dev;

    dev = per_cpu(tick_oneshot_wakeup_device, cpu);
    per_cpu(tick_oneshot_wakeup_device, cpu) = nullptr;
    clockevents_exchange_device(dev, nullptr);
}

void tick_broadcast_offline(unsigned int cpu)
{
    raw_spin_lock(&tick_broadcast_lock);
    cpumask_clear_cpu(cpu, &tick_broadcast_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_on);

    tick_oneshot_wakeup_offline(cpu);
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);

    // A one-shot broadcast device is left running.
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && cpumask_empty(&tick_broadcast_mask) &&
        tick_broadcast_device.evtdev)
        clockevents_shutdown(tick_broadcast_device.evtdev);
    raw_spin_unlock(&tick_broadcast_lock);
}

int tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;

    return bc ? (bc->features & CLOCK_EVT_F_ONESHOT) : false;
}
