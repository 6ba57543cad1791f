// Tick devices and the periodic tick: which clock-event device serves each
// CPU, the 100 Hz tick (real or emulated on a one-shot device), the jiffies
// duty, and suspend, freeze and resume of the tick.
#include "tick-internal.h"

#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/sched_clock.h>
#include <norix/smp.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <asm/ptrace.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

// The time of the next periodic tick; written under jiffies_lock inside a
// jiffies_seq write section.
ktime_t tick_next_period;

// The CPU that advances jiffies and the wall clock: TICK_DO_TIMER_BOOT
// until the first tick device is installed, TICK_DO_TIMER_NONE while the
// holder sleeps with its tick stopped.
int tick_do_timer_cpu __read_mostly = TICK_DO_TIMER_BOOT;

static DEFINE_RAW_SPINLOCK(tick_freeze_lock);
static unsigned int tick_freeze_depth;

struct tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

int tick_is_oneshot_available(void)
{
    struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);

    if (!dev || !(dev->features & CLOCK_EVT_F_ONESHOT))
        return 0;
    if (!(dev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
        return 1;
    return tick_broadcast_oneshot_available();
}

void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        raw_spin_lock(&jiffies_lock);
        write_seqcount_begin(&jiffies_seq);
        tick_next_period = ktime_add_ns(tick_next_period, TICK_NSEC);
        do_timer(1);
        write_seqcount_end(&jiffies_seq);
        raw_spin_unlock(&jiffies_lock);
        update_wall_time();
    }

    struct pt_regs *regs = get_irq_regs();

    update_process_times(regs && user_mode(regs));
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = smp_processor_id();
    ktime_t next = dev->next_event;

    tick_periodic(cpu);

    // The tick may have switched this CPU to one-shot mode meanwhile.
    if (dev->event_handler != tick_handle_periodic)
        return;
    if (!clockevent_state_oneshot(dev))
        return;
    for (;;) {
        // Emulated period: program the next one; a period already past is
        // caught up only when timekeeping can tell the time between ticks.
        next = ktime_add_ns(next, TICK_NSEC);
        if (!clockevents_program_event(dev, next, false))
            return;
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
    tick_set_periodic_handler(dev, broadcast);

    // A placeholder device only needs the handler.
    if (!tick_device_is_functional(dev))
        return;

    if ((dev->features & CLOCK_EVT_F_PERIODIC) && !tick_broadcast_oneshot_active()) {
        clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    } else {
        unsigned int seq;
        ktime_t next;

        do {
            seq = read_seqcount_begin(&jiffies_seq);
            next = tick_next_period;
        } while (read_seqcount_retry(&jiffies_seq, seq));

        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

        for (;;) {
            if (!clockevents_program_event(dev, next, false))
                return;
            next = ktime_add_ns(next, TICK_NSEC);
        }
    }
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
                              const struct cpumask *cpumask)
{
    void (*handler)(struct clock_event_device *) = nullptr;
    ktime_t next_event = 0;

    if (!td->evtdev) {
        // The first CPU to get a tick device takes the jiffies duty.
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = td->evtdev->event_handler;
        next_event = td->evtdev->next_event;
        td->evtdev->event_handler = clockevents_handle_noop;
    }

    td->evtdev = newdev;

    // A device that can serve other CPUs fires on this one.
    if (!cpumask_equal(newdev->cpumask, cpumask))
        irq_set_affinity(newdev->irq, cpumask);

    if (tick_device_uses_broadcast(newdev, cpu))
        return;

    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int cpu = smp_processor_id();

    clockevents_exchange_device(td->evtdev, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_F_ONESHOT)
        tick_oneshot_notify();
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        return true;
    // A device that can serve other CPUs must be steerable here, and never
    // replaces a CPU-local one.
    if (newdev->irq >= 0 && !irq_can_set_affinity(newdev->irq))
        return false;
    if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
        return false;
    return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!(newdev->features & CLOCK_EVT_F_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_F_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    // A CPU-local device replaces a global one even of higher rating.
    return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
    struct clock_event_device *curdev;
    struct tick_device *td;
    int cpu;

    cpu = smp_processor_id();
    td = &per_cpu(tick_cpu_device, cpu);
    curdev = td->evtdev;

    if (!tick_check_replacement(curdev, newdev))
        goto out_bc;

    // Built-in devices only: the module reference always holds.

    // A current device that serves as broadcast device stays one.
    if (tick_is_broadcast_device(curdev)) {
        clockevents_shutdown(curdev);
        curdev = nullptr;
    }
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_F_ONESHOT)
        tick_oneshot_notify();
    return;

out_bc:
    tick_install_broadcast_device(newdev, cpu);
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

    if (!(td->evtdev->features & CLOCK_EVT_F_STOPS_IN_IDLE))
        return 0;
    return __tick_broadcast_oneshot_control(state);
}

void tick_handover_do_timer(void)
{
    if (tick_do_timer_cpu == (int)smp_processor_id())
        tick_do_timer_cpu = cpumask_first(cpu_online_mask);
}

void tick_shutdown(unsigned int cpu)
{
    struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
    struct clock_event_device *dev = td->evtdev;

    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        // The CPU is gone: detach without calling the driver.
        clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->evtdev = nullptr;
    }
}

void tick_suspend_local(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

    clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    bool broadcast = tick_resume_check_broadcast();

    clockevents_tick_resume(td->evtdev);
    if (!broadcast) {
        if (td->mode == TICKDEV_MODE_PERIODIC)
            tick_setup_periodic(td->evtdev, 0);
        else
            tick_resume_oneshot();
    }
    hrtimers_resume_local();
}

void tick_suspend(void)
{
    tick_suspend_local();
    tick_suspend_broadcast();
}

void tick_resume(void)
{
    tick_resume_broadcast();
    tick_resume_local();
}

void tick_freeze(void)
{
    raw_spin_lock(&tick_freeze_lock);

    tick_freeze_depth++;
    if (tick_freeze_depth == num_online_cpus()) {
        system_state = SYSTEM_SUSPEND;
        sched_clock_suspend();
        timekeeping_suspend();
    } else {
        tick_suspend_local();
    }

    raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
    raw_spin_lock(&tick_freeze_lock);

    if (tick_freeze_depth == num_online_cpus()) {
        timekeeping_resume();
        sched_clock_resume();
        system_state = SYSTEM_RUNNING;
    } else {
        tick_resume_local();
    }
    tick_freeze_depth--;

    raw_spin_unlock(&tick_freeze_lock);
}

void __init tick_init(void)
{
    tick_broadcast_init();
}
