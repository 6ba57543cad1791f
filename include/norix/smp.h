#pragma once
#include <norix/compiler.h>
#include <norix/preempt.h>
#include <asm/smp.h>

#ifndef CONFIG_NR_CPUS
#define CONFIG_NR_CPUS 2
#endif
#define NR_CPUS CONFIG_NR_CPUS

extern unsigned int nr_cpu_ids;

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

// Records the boot CPU as logical CPU 0 (first step of start_kernel).
void smp_setup_processor_id(void);

// Hands the architecture the interrupts that carry its IPIs (n of them
// from ipi_base).
void set_smp_ipi_range(int ipi_base, int n);
