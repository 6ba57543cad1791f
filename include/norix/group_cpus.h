#pragma once
// Even grouping of CPUs, for laying out interrupt vectors and hardware
// queues.
#include <norix/cpumask.h>

// An array of numgrps masks (kfree it), or NULL when out of memory.
struct cpumask *group_cpus_evenly(unsigned int numgrps);
