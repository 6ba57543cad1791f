// Each CPU's distance from the static per-CPU section to its own copy;
// zero until the per-CPU areas are set up.
#include <norix/percpu.h>

unsigned long __per_cpu_offset[NR_CPUS];
