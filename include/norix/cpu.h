#pragma once
// The boot CPU's place in the CPU masks, and the number of CPU ids the
// per-CPU code must cover.
#include <norix/cpumask.h>

extern unsigned int __boot_cpu_id;

// Marks the running CPU online, active, present and possible, whatever the
// device tree said about it.
void boot_cpu_init(void);

// nr_cpu_ids := one more than the highest possible CPU.
void setup_nr_cpu_ids(void);

// Lock-dependency checking is not built in: the assertion that the caller
// holds the CPU-hotplug lock compiles to nothing.
#define lockdep_assert_cpus_held() ((void)0)
// The CPU-hotplug lock, reader side: the set of online CPUs stays as it is
// while it is held.
void cpus_read_lock(void);
void cpus_read_unlock(void);
