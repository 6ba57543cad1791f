#pragma once
// Interrupt entry and exit around the root interrupt handler: the
// hard-interrupt count, context tracking and, on the way out, softirqs.
#include <norix/preempt.h>

void irq_enter(void);
void irq_enter_rcu(void);
void irq_exit(void);
void irq_exit_rcu(void);

