#pragma once
// What the two halves of the domain layer share.
#include "internals.h"

void irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq, struct irq_data *irq_data);
void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq);
int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
                           const struct irq_affinity_desc *affinity);
int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
                                 void *arg, bool realloc, const struct irq_affinity_desc *affinity);
