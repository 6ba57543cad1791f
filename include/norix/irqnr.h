#pragma once
// Norix interrupt numbers: how many may be in use, and walking the
// allocated descriptors.
#include <norix/types.h>

// The build's static count; the descriptor store grows beyond it.
#define NR_IRQS 16

// One more than the highest number that may be in use; only grows.
extern unsigned int nr_irqs;

struct irq_desc;
struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);

#define for_each_irq_desc(irq, desc) \
    for (irq = 0, desc = irq_to_desc(irq); irq < nr_irqs; irq++, desc = irq_to_desc(irq)) \
        if (!desc)                                                                         \
            ;                                                                              \
        else

#define for_each_active_irq(irq) \
    for (irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1))
