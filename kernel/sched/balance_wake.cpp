// Where a waking, forked or exec-ing fair task runs: a fast path choosing
// between the waker's and the task's previous CPU and then an idle CPU
// sharing the target's cache, and a slow path descending the domains to
// the idlest group and CPU.
#include "balance.h"
#include "external.h"
#include <norix/cpumask.h>
#include <norix/hardirq.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>

static DEFINE_PER_CPU(struct cpumask, select_rq_mask);

// Idle, or running only idle-policy tasks: either takes a waking task at once.
static inline bool idle_or_sched_idle(int cpu) { return available_idle_cpu(cpu) || sched_idle_cpu(cpu); }

static void record_wakee(struct task_struct *p)
{
    // Decay the flips about once a second, so that a waker's old habits fade.
    if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
        current->wakee_flips >>= 1;
        current->wakee_flip_decay_ts = jiffies;
    }
    if (current->last_wakee != p) {
        current->last_wakee = p;
        current->wakee_flips++;
    }
}

// A waker flipping between more wakees than its cache domain has CPUs
// (and they between wakers) spreads work: do not pull the wakees in.
static int wake_wide(struct task_struct *p)
{
    unsigned int master = current->wakee_flips;
    unsigned int slave = p->wakee_flips;
    unsigned int factor = (unsigned int)__this_cpu_read(sd_llc_size);
    if (master < slave) {
        unsigned int t = master;
        master = slave;
        slave = t;
    }
    if (slave < factor || master < slave * factor)
        return 0;
    return 1;
}

static int wake_affine_idle(int this_cpu, int prev_cpu, int sync)
{
    if (available_idle_cpu(this_cpu) && cpus_share_cache(this_cpu, prev_cpu))
        return available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
    if (sync && cpu_rq(this_cpu)->nr_running == 1)
        return this_cpu;
    if (available_idle_cpu(prev_cpu))
        return prev_cpu;
    return (int)nr_cpu_ids;
}

static int wake_affine_weight(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu,
                              int sync)
{
    s64 this_eff_load, prev_eff_load;
    unsigned long task_load;

    this_eff_load = (s64)cpu_load(cpu_rq(this_cpu));
    if (sync) {
        unsigned long current_load = task_h_load(current);
        if ((s64)current_load > this_eff_load)
            return this_cpu;
        this_eff_load -= (s64)current_load;
    }

    task_load = task_h_load(p);
    this_eff_load += (s64)task_load;
    this_eff_load *= 100;
    this_eff_load *= (s64)capacity_of(prev_cpu);

    prev_eff_load = (s64)cpu_load(cpu_rq(prev_cpu));
    prev_eff_load -= (s64)task_load;
    prev_eff_load *= 100 + (sd->imbalance_pct - 100) / 2;
    prev_eff_load *= (s64)capacity_of(this_cpu);

    // A tie stacks the wakee on the waker, which is about to sleep.
    if (sync)
        prev_eff_load += 1;
    return this_eff_load < prev_eff_load ? this_cpu : (int)nr_cpu_ids;
}

static int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync)
{
    int target = wake_affine_idle(this_cpu, prev_cpu, sync);
    if (target == (int)nr_cpu_ids)
        target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
    return target == this_cpu ? this_cpu : prev_cpu;
}

static int select_idle_capacity(struct task_struct *p, struct sched_domain *sd, int target)
{
    struct cpumask *cpus = this_cpu_ptr(&select_rq_mask);
    unsigned long best_cap = 0;
    int cpu, best_cpu = -1;

    cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
    unsigned long task_util = task_fit_util(p);
    for_each_cpu_wrap(cpu, cpus, target) {
        unsigned long cpu_cap = capacity_of(cpu);
        if (!idle_or_sched_idle(cpu))
            continue;
        if (fits_capacity(task_util, cpu_cap))
            return cpu;
        if (cpu_cap > best_cap) {
            best_cap = cpu_cap;
            best_cpu = cpu;
        }
    }
    return best_cpu;
}

// Visit at most nr_idle_scan CPUs of the cache domain, the target last.
static int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, int target)
{
    struct cpumask *cpus = this_cpu_ptr(&select_rq_mask);
    int nr = INT_MAX, cpu;

    cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
    struct sched_domain_shared *sd_share = rcu_dereference(per_cpu(sd_llc_shared, target));
    if (sd_share) {
        nr = READ_ONCE(sd_share->nr_idle_scan);
        if (nr <= 0)
            return -1;
    }
    for_each_cpu_wrap(cpu, cpus, target + 1) {
        if (--nr < 0)
            return -1;
        if (idle_or_sched_idle(cpu))
            return cpu;
    }
    return -1;
}

int select_idle_sibling(struct task_struct *p, int prev, int target)
{
    unsigned long task_util = 0;
    bool has_asym = sched_asym_cpucapacity != 0;

    if (has_asym) {
        sync_entity_load_avg(&p->se);
        task_util = task_fit_util(p);
    }
    auto fits = [&](int cpu) { return !has_asym || asym_fits_cpu(task_util, cpu); };

    if (idle_or_sched_idle(target) && fits(target))
        return target;
    if (prev != target && cpus_share_cache(prev, target) && idle_or_sched_idle(prev) && fits(prev))
        return prev;

    // A per-CPU kthread waking a task that ran on this CPU, queued behind
    // it alone: the kthread is about to sleep, so stay.
    if (is_per_cpu_kthread(current) && in_task() && prev == (int)smp_processor_id() &&
        this_rq()->nr_running <= 1 && fits(prev))
        return prev;

    int recent_used_cpu = p->recent_used_cpu;
    p->recent_used_cpu = prev;
    if (recent_used_cpu != prev && recent_used_cpu != target && recent_used_cpu >= 0 &&
        recent_used_cpu < (int)nr_cpu_ids && cpus_share_cache(recent_used_cpu, target) &&
        idle_or_sched_idle(recent_used_cpu) && cpumask_test_cpu(recent_used_cpu, p->cpus_ptr) &&
        fits(recent_used_cpu))
        return recent_used_cpu;

    if (has_asym) {
        struct sched_domain *sd = rcu_dereference(per_cpu(sd_asym_cpucapacity, target));
        if (sd) {
            int i = select_idle_capacity(p, sd, target);
            return (i >= 0 && i < (int)nr_cpu_ids) ? i : target;
        }
    }

    struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, target));
    if (!sd)
        return target;
    int i = select_idle_cpu(p, sd, target);
    if (i >= 0 && i < (int)nr_cpu_ids)
        return i;
    return target;
}

void update_idle_cpu_scan(struct lb_env *env, unsigned long sum_util)
{
    int llc_weight = per_cpu(sd_llc_size, env->dst_cpu);
    if (env->sd->span_weight != (unsigned int)llc_weight)
        return;
    struct sched_domain_shared *sd_share = rcu_dereference(per_cpu(sd_llc_shared, env->dst_cpu));
    if (!sd_share)
        return;
    // New-idle balancing sees too little of the domain to judge.
    if (env->idle == CPU_NEWLY_IDLE)
        return;

    u64 x = sum_util / (unsigned long)llc_weight;
    u64 pct = env->sd->imbalance_pct;
    u64 tmp = x * x * pct * pct;
    tmp = tmp / 10240000ULL;
    if (tmp > SCHED_CAPACITY_SCALE)
        tmp = SCHED_CAPACITY_SCALE;
    int nr_scan = (int)((SCHED_CAPACITY_SCALE - tmp) * (u64)llc_weight / SCHED_CAPACITY_SCALE);
    if (READ_ONCE(sd_share->nr_idle_scan) != nr_scan)
        WRITE_ONCE(sd_share->nr_idle_scan, nr_scan);
}

// ---- The slow path ----

static void update_sg_wakeup_stats(struct sched_domain *sd, struct sched_group *group, struct sg_lb_stats *sgs,
                                   struct task_struct *p)
{
    *sgs = {};
    if (sd->flags & SD_ASYM_CPUCAPACITY)
        sgs->group_misfit_task_load = 1;

    int i;
    for_each_cpu(i, sched_group_span(group)) {
        struct rq *rq = cpu_rq(i);
        bool counts = task_cpu(p) == (unsigned int)i && p->se.avg.last_update_time;
        unsigned long load = cpu_load(rq), runnable = cpu_runnable(rq);

        if (counts) {
            unsigned long tl = task_h_load(p);
            load = load > tl ? load - tl : 0;
            unsigned long tr = p->se.avg.runnable_avg;
            runnable = runnable > tr ? runnable - tr : 0;
        }
        sgs->group_load += load;
        sgs->group_util += cpu_util_without(i, p);
        sgs->group_runnable += runnable;
        unsigned int local = counts && task_on_rq_queued(p);
        sgs->sum_h_nr_running += rq->cfs.h_nr_running - local;
        unsigned int nr_running = rq->nr_running - local;
        sgs->sum_nr_running += nr_running;

        struct task_struct *curr = READ_ONCE(rq->curr);
        if (!nr_running && (curr == rq->idle || curr == p) && !READ_ONCE(rq->ttwu_pending))
            sgs->idle_cpus++;

        if ((sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_misfit_task_load &&
            fits_capacity(task_fit_util(p), capacity_of(i)))
            sgs->group_misfit_task_load = 0;
    }

    sgs->group_capacity = group->sgc->capacity;
    sgs->group_weight = group->group_weight;
    sgs->group_type = group_classify(sd->imbalance_pct, group, sgs);
    if (sgs->group_type == group_fully_busy || sgs->group_type == group_overloaded)
        sgs->avg_load = (sgs->group_load * SCHED_CAPACITY_SCALE) / sgs->group_capacity;
}

static bool update_pick_idlest(struct sched_group *idlest, struct sg_lb_stats *idlest_sgs,
                               struct sched_group *group, struct sg_lb_stats *sgs)
{
    if (sgs->group_type < idlest_sgs->group_type)
        return true;
    if (sgs->group_type > idlest_sgs->group_type)
        return false;

    switch (sgs->group_type) {
    case group_overloaded:
    case group_fully_busy:
        return sgs->avg_load < idlest_sgs->avg_load;
    case group_imbalanced:
    case group_asym_packing:
    case group_smt_balance:
        return false;
    case group_misfit_task:
        return idlest->sgc->max_capacity < group->sgc->max_capacity;
    case group_has_spare:
        if (idlest_sgs->idle_cpus > sgs->idle_cpus)
            return false;
        if (idlest_sgs->idle_cpus == sgs->idle_cpus && idlest_sgs->group_util <= sgs->group_util)
            return false;
        return true;
    }
    return true;
}

struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu)
{
    struct sched_group *idlest = nullptr, *local = nullptr, *group = sd->groups;
    struct sg_lb_stats local_sgs, tmp_sgs, idlest_sgs = {};
    idlest_sgs.avg_load = ULONG_MAX;
    idlest_sgs.group_type = group_overloaded;

    do {
        struct sg_lb_stats *sgs = &tmp_sgs;
        if (!cpumask_intersects(sched_group_span(group), p->cpus_ptr))
            goto next;
        {
            bool local_group = cpumask_test_cpu(this_cpu, sched_group_span(group));
            if (local_group) {
                sgs = &local_sgs;
                local = group;
            }
            update_sg_wakeup_stats(sd, group, sgs, p);
            if (!local_group && update_pick_idlest(idlest, &idlest_sgs, group, sgs)) {
                idlest = group;
                idlest_sgs = *sgs;
            }
        }
    next:
        group = group->next;
    } while (group != sd->groups);

    if (!idlest)
        return nullptr;
    if (!local)
        return idlest;
    if (local_sgs.group_type < idlest_sgs.group_type)
        return nullptr;
    if (local_sgs.group_type > idlest_sgs.group_type)
        return idlest;

    switch (local_sgs.group_type) {
    case group_overloaded:
    case group_fully_busy: {
        unsigned long imbalance = SCHED_CAPACITY_SCALE * (sd->imbalance_pct - 100) / 100;
        if ((sd->flags & SD_NUMA) && idlest_sgs.avg_load + imbalance >= local_sgs.avg_load)
            return nullptr;
        if (idlest_sgs.avg_load >= local_sgs.avg_load + imbalance)
            return nullptr;
        if (100 * local_sgs.avg_load <= sd->imbalance_pct * idlest_sgs.avg_load)
            return nullptr;
        break;
    }
    case group_imbalanced:
    case group_asym_packing:
    case group_smt_balance:
        return nullptr;
    case group_misfit_task:
        if (local->sgc->max_capacity >= idlest->sgc->max_capacity)
            return nullptr;
        break;
    case group_has_spare:
        if (local_sgs.idle_cpus >= idlest_sgs.idle_cpus)
            return nullptr;
        break;
    }
    return idlest;
}

// The idlest CPU of a group: a sched-idle one at once, else the idle one
// leaving the shallowest idle state and most recently idle, else the
// least loaded.
static int find_idlest_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
    unsigned long load, min_load = ULONG_MAX;
    u64 latest_idle_timestamp = 0;
    int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1, i;

    if (group->group_weight == 1)
        return (int)cpumask_first(sched_group_span(group));

    for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
        struct rq *rq = cpu_rq(i);
        if (sched_idle_cpu(i))
            return i;
        if (available_idle_cpu(i)) {
            // No idle driver: every idle CPU waits in the same state, so
            // the most recently idle one has the warmest cache.
            if (shallowest_idle_cpu < 0 || rq->idle_stamp > latest_idle_timestamp) {
                latest_idle_timestamp = rq->idle_stamp;
                shallowest_idle_cpu = i;
            }
        } else if (shallowest_idle_cpu == -1) {
            load = cpu_load(rq);
            if (load < min_load) {
                min_load = load;
                least_loaded_cpu = i;
            }
        }
    }
    return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

static int find_idlest_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
    int new_cpu = cpu;

    if (!cpumask_intersects(sched_domain_span(sd), p->cpus_ptr))
        return prev_cpu;
    if (!(sd_flag & SD_BALANCE_FORK))
        sync_entity_load_avg(&p->se);

    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        struct sched_group *group = find_idlest_group(sd, p, cpu);
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_group_cpu(group, p, cpu);
        if (new_cpu == cpu) {
            sd = sd->child;
            continue;
        }
        // Continue below, in the new CPU's domains.
        cpu = new_cpu;
        unsigned int weight = sd->span_weight;
        sd = nullptr;
        struct sched_domain *tmp;
        for_each_domain(cpu, tmp) {
            if (weight <= tmp->span_weight)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
    return new_cpu;
}

int select_task_rq_fair_cpu(struct task_struct *p, int prev_cpu, int wake_flags)
{
    int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
    struct sched_domain *tmp, *sd = nullptr;
    int cpu = (int)smp_processor_id();
    int new_cpu = prev_cpu;
    int want_affine = 0;
    int sd_flag = wake_flags & 0xF;

    if (wake_flags & WF_TTWU) {
        record_wakee(p);
        if ((wake_flags & WF_CURRENT_CPU) && cpumask_test_cpu(cpu, p->cpus_ptr))
            return cpu;
        want_affine = !wake_wide(p) && cpumask_test_cpu(cpu, p->cpus_ptr);
    }

    rcu_read_lock();
    for_each_domain(cpu, tmp) {
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
            if (cpu != prev_cpu)
                new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
            sd = nullptr;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
        else if (!want_affine)
            break;
    }

    if (unlikely(sd))
        new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
    else if (wake_flags & WF_TTWU)
        new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
    rcu_read_unlock();
    return new_cpu;
}
