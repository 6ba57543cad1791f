#pragma once
// The logical-to-physical CPU map: the MPIDR affinity of logical CPU n.
#include <norix/types.h>
#include <norix/smp.h>

extern u32 __cpu_logical_map[NR_CPUS];
#define cpu_logical_map(cpu) __cpu_logical_map[cpu]

// Nonzero when the kernel runs with the SMP forms of its code (the boot code
// did not patch in the uniprocessor alternatives).
extern "C" unsigned int smp_on_up;
static inline bool is_smp(void) { return smp_on_up != 0; }
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
