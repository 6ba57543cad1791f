#pragma once
// Shared state of the tick layers (periodic, broadcast, one-shot, idle).
#include <norix/tick.h>
#include <norix/clockchips.h>
#include <norix/percpu.h>
#include <norix/spinlock.h>
#include <norix/jiffies.h>

#define TICK_PERIOD_NS ((s64)TICK_NSEC)

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
extern raw_spinlock_t clockevents_lock;

// Clock-event internals the tick layers use.
int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);

static inline bool tick_device_is_functional(struct clock_event_device *dev)
{
    return !(dev->features & CLOCK_EVT_F_DUMMY);
}

// Tick set-up steps shared by the periodic and broadcast code.
void tick_periodic(int cpu);
void tick_suspend_local(void);

#include <norix/irq_regs.h>

// Steering a device's interrupt to a CPU.
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
bool irq_can_set_affinity(unsigned int irq);
