#pragma once
// The architecture's share of interrupt handling.
#include <norix/types.h>

struct pt_regs;

#define NR_IRQS_LEGACY 16

extern unsigned long irq_err_count;

void init_IRQ(void);
int arch_probe_nr_irqs(void);
void handle_IRQ(unsigned int irq, struct pt_regs *regs);

// The root interrupt handler the entry code calls (the interrupt core's).
extern "C" void generic_handle_arch_irq(struct pt_regs *regs);
