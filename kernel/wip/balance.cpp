// Placeholders for what load balancing calls in areas still being built.
// Each is weak: the real definition replaces it when it lands.
#include <norix/compiler.h>
#include <norix/cpumask.h>
#include <norix/jiffies.h>
#include "../sched/balance.h"

// fair (load tracking): a task's load and utilisation as tracked on its
// entity, a CPU's from its root queue, and no blocked load to decay.
__weak unsigned long task_h_load(struct task_struct *p) { return p->se.avg.load_avg; }
__weak unsigned long cpu_util_cfs(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    return min(rq->cfs.avg.util_avg, rq->cpu_capacity_orig);
}
__weak unsigned long cpu_util_cfs_boost(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    return min(max(rq->cfs.avg.util_avg, rq->cfs.avg.runnable_avg), rq->cpu_capacity_orig);
}
__weak unsigned long cpu_util_without(int cpu, struct task_struct *p)
{
    unsigned long util = cpu_util_cfs(cpu);
    if ((int)task_cpu(p) == cpu && p->se.avg.last_update_time) {
        unsigned long tu = p->se.avg.util_avg;
        util = util > tu ? util - tu : 0;
    }
    return util;
}
__weak unsigned long task_util_est(struct task_struct *p)
{
    unsigned long ewma = p->se.avg.util_est.ewma, enq = p->se.avg.util_est.enqueued & ~UTIL_AVG_UNCHANGED;
    return max(ewma, enq);
}
__weak void update_blocked_averages(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    rq->last_blocked_load_update_tick = jiffies;
    rq->has_blocked_load = 0;
}
__weak void sync_entity_load_avg(struct sched_entity *se) {}
// fair (capacity): the architecture's full capacity, all of it for fair tasks.
__weak void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
    unsigned long capacity = arch_scale_cpu_capacity(cpu);
    struct rq *rq = cpu_rq(cpu);
    rq->cpu_capacity_orig = capacity;
    rq->cpu_capacity = capacity;
    struct sched_group *sdg = sd->groups;
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = capacity;
    sdg->sgc->max_capacity = capacity;
}
// fair (bandwidth control): no group queue is ever throttled.
__weak int throttled_lb_pair(struct task_group *tg, int src_cpu, int dest_cpu) { return 0; }
// fair (RT and deadline class set-up at SMP initialisation): nothing yet.
__weak void init_sched_rt_class(void) {}
__weak void init_sched_dl_class(void) {}
// fair (deadline bandwidth): no bandwidth is admitted, so nothing to clear
// and nothing that a smaller CPU set could not carry.
__weak void dl_clear_root_domain(struct root_domain *rd) {}
__weak int dl_bw_check_overflow(int cpu) { return 0; }

// smp (arch topology): one cluster sharing its cache; the topology never
// changes at run time.
__weak const struct cpumask *cpu_coregroup_mask(int cpu) { return cpu_possible_mask; }
__weak int topology_update_cpu_topology(void) { return 0; }
// smp (CPU hotplug): no suspend freezes tasks around hotplug.
__weak bool cpuhp_tasks_frozen;

// cpuset controller: without cpusets, every active CPU is in one partition.
__weak void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }
__weak void cpuset_force_rebuild(void) {}
