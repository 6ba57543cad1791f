// CPU topology: a Cortex-A7 core runs one hardware thread, so each CPU is
// its own only sibling.
#include <norix/cpumask.h>

const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return cpumask_of(cpu); }
