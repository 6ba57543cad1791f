#pragma once
// CPU topology: each CPU's thread, core and package, its siblings, and
// its relative capacity (1024 for the biggest).
#include <norix/cpumask.h>
#include <norix/percpu.h>

struct cpu_topology {
    int thread_id;
    int core_id;
    int package_id;
    struct cpumask thread_sibling;
    struct cpumask core_sibling;
};
extern struct cpu_topology cpu_topology[NR_CPUS];

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)
DECLARE_PER_CPU(unsigned long, cpu_scale);
static inline unsigned long topology_get_cpu_scale(int cpu) { return *per_cpu_ptr(&cpu_scale, cpu); }
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity);

const struct cpumask *topology_sibling_cpumask(unsigned int cpu);
const struct cpumask *topology_core_cpumask(unsigned int cpu);
void store_cpu_topology(unsigned int cpuid);
void init_cpu_topology(void);
void remove_cpu_topology(unsigned int cpu);
// The core group of the scheduler's lowest domain: the CPUs that share
// cpu's package (and its last-level cache).
const struct cpumask *cpu_coregroup_mask(int cpu);
// Nonzero while the topology reports a change the scheduling domains have
// not yet been rebuilt for.
int topology_update_cpu_topology(void);
