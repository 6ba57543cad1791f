// The scheduler's per-CPU clock. The counter behind sched_clock is stable
// and shared by both CPUs, so every CPU reads the one clock; before it is
// set up the clock reads 0.
#include "sched.h"
#include <norix/sched_clock.h>
#include <norix/irqflags.h>

int sched_clock_running;

u64 running_clock(void) { return sched_clock(); }

void sched_clock_init(void)
{
    unsigned long flags;
    WRITE_ONCE(sched_clock_running, 1);
    local_irq_save(flags);
    generic_sched_clock_init();
    local_irq_restore(flags);
}
