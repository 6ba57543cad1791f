#pragma once
// Host stand-ins for the interrupt core's neighbours, and a test chip.
#include <norix/irq.h>
#include <norix/irqdesc.h>
#include <norix/irqdomain.h>
#include <norix/interrupt.h>

#include <string>
#include <vector>

extern int host_hardirq_depth;
extern int host_pm_wakeups;
extern int host_timer_arms;
extern struct timer_list *host_last_timer;
// Whether kernel threads can be created, and the names of those that were.
extern bool host_kthreads_work;
extern std::vector<std::string> host_kthread_names;
extern volatile unsigned long jiffies;

// A chip that records every operation it is asked for, as "op:hwirq".
struct RecordingChip {
    struct irq_chip chip = {};
    std::vector<std::string> ops;
    int set_type_result = 0;
    int retrigger_result = 0;
    // set_type installs this flow handler, as some chips do.
    irq_flow_handler_t set_type_installs = nullptr;
};
RecordingChip *recording_chip(struct irq_chip *chip);
void recording_chip_init(RecordingChip *rc, const char *name, unsigned long flags);
