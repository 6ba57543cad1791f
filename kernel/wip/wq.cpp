// Placeholders for calls the workqueue engine makes into work of other
// areas that has not landed yet.
#include <norix/cpumask.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/types.h>

// topology (mm): one memory node.
__attribute__((weak)) int cpu_to_node(int cpu) { return 0; }

// sched: the last-level cache is shared by every CPU of the board.
__attribute__((weak)) bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }

// sched (CPU isolation): no CPU is isolated.
enum hk_type { HK_TYPE_DOMAIN, HK_TYPE_WQ };
__attribute__((weak)) const struct cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

