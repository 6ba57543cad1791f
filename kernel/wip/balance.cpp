// Placeholders for what load balancing calls in areas still being built.
// Each is weak: the real definition replaces it when it lands.
#include <norix/compiler.h>
#include <norix/cpumask.h>
#include "../sched/balance.h"

// fair (bandwidth control): no group queue is ever throttled.
__weak int throttled_lb_pair(struct task_group *tg, int src_cpu, int dest_cpu) { return 0; }
// fair (deadline class set-up at SMP initialisation): nothing yet.
__weak void init_sched_dl_class(void) {}
// fair (deadline bandwidth): no bandwidth is admitted, so nothing to clear
// and nothing that a smaller CPU set could not carry.
__weak void dl_clear_root_domain(struct root_domain *rd) {}
__weak int dl_bw_check_overflow(int cpu) { return 0; }

// cpuset controller: without cpusets, every active CPU is in one partition.
__weak void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }
__weak void cpuset_force_rebuild(void) {}
