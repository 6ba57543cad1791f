#pragma once
// Per-CPU event statistics.
#include <norix/percpu.h>

struct kernel_stat {
    unsigned long irqs_sum;
};

DECLARE_PER_CPU(struct kernel_stat, kstat);
#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);
