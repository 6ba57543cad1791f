// Load balancing of fair tasks: a CPU pulls tasks from the busiest CPU of
// each of its domains, periodically from the SCHED softirq and at once when
// it is about to go idle; a running task that cannot be pulled is pushed
// by its CPU's stopper.
#include "balance.h"
#include <norix/cpumask.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/spinlock.h>
#include <norix/stop_machine.h>

// Capped at 100 ms per online CPU by update_max_interval.
unsigned long max_load_balance_interval = HZ / 10;

static DEFINE_PER_CPU(struct cpumask, load_balance_mask);
static DEFINE_RAW_SPINLOCK(balancing);

#define SG_OVERLOAD 0x1
#define MAX_PINNED_INTERVAL 512 // ms

static inline bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }

static unsigned long ms_to_jiffies_clamped(unsigned long ms)
{
    return clamp((ms + (1000 / HZ) - 1) / (1000 / HZ), 1UL, max_load_balance_interval);
}

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
    unsigned long interval = sd->balance_interval;
    if (cpu_busy)
        interval *= sd->busy_factor;
    interval = (interval + (1000 / HZ) - 1) / (1000 / HZ);
    // Busy levels do not all fire on the same tick.
    if (cpu_busy)
        interval -= 1;
    return clamp(interval, 1UL, max_load_balance_interval);
}

static void update_next_balance(struct sched_domain *sd, unsigned long *next_balance)
{
    unsigned long next = sd->last_balance + get_sd_balance_interval(sd, 0);
    if (time_after(*next_balance, next))
        *next_balance = next;
}

bool update_newidle_cost(struct sched_domain *sd, u64 cost)
{
    if (cost > sd->max_newidle_lb_cost) {
        sd->max_newidle_lb_cost = cost;
        sd->last_decay_max_lb_cost = jiffies;
    } else if (time_after(jiffies, sd->last_decay_max_lb_cost + HZ)) {
        // About 1% a second.
        sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
        sd->last_decay_max_lb_cost = jiffies;
        return true;
    }
    return false;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
    struct sched_domain *child = sd->child;
    struct sched_group *sdg = sd->groups;

    sdg->sgc->next_update = jiffies + ms_to_jiffies_clamped(sd->balance_interval);
    if (!child) {
        update_cpu_capacity(sd, cpu);
        return;
    }

    unsigned long capacity = 0, min_capacity = ULONG_MAX, max_capacity = 0;
    if (child->flags & SD_OVERLAP) {
        int i;
        for_each_cpu(i, sched_group_span(sdg)) {
            unsigned long c = capacity_of(i);
            capacity += c;
            min_capacity = min(c, min_capacity);
            max_capacity = max(c, max_capacity);
        }
    } else {
        struct sched_group *group = child->groups;
        do {
            struct sched_group_capacity *sgc = group->sgc;
            capacity += sgc->capacity;
            min_capacity = min(sgc->min_capacity, min_capacity);
            max_capacity = max(sgc->max_capacity, max_capacity);
            group = group->next;
        } while (group != child->groups);
    }
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = min_capacity;
    sdg->sgc->max_capacity = max_capacity;
}

// ---- Group statistics ----

static inline bool group_has_capacity(unsigned int pct, struct sg_lb_stats *sgs)
{
    if (sgs->sum_nr_running < sgs->group_weight)
        return true;
    if (sgs->group_capacity * pct < sgs->group_runnable * 100)
        return false;
    return sgs->group_capacity * 100 > sgs->group_util * pct;
}

static inline bool group_is_overloaded(unsigned int pct, struct sg_lb_stats *sgs)
{
    if (sgs->sum_nr_running <= sgs->group_weight)
        return false;
    if (sgs->group_capacity * 100 < sgs->group_util * pct)
        return true;
    return sgs->group_capacity * pct < sgs->group_runnable * 100;
}

group_type group_classify(unsigned int imbalance_pct, struct sched_group *group, struct sg_lb_stats *sgs)
{
    if (group_is_overloaded(imbalance_pct, sgs))
        return group_overloaded;
    if (group->sgc->imbalance)
        return group_imbalanced;
    if (sgs->group_asym_packing)
        return group_asym_packing;
    if (sgs->group_smt_balance)
        return group_smt_balance;
    if (sgs->group_misfit_task_load)
        return group_misfit_task;
    if (!group_has_capacity(imbalance_pct, sgs))
        return group_fully_busy;
    return group_has_spare;
}

struct sd_lb_stats {
    struct sched_group *busiest;
    struct sched_group *local;
    unsigned long total_load;
    unsigned long total_capacity;
    unsigned long avg_load;
    unsigned int prefer_sibling;
    struct sg_lb_stats busiest_stat;
    struct sg_lb_stats local_stat;
};

static inline void init_sd_lb_stats(struct sd_lb_stats *sds)
{
    *sds = {};
    sds->busiest_stat.idle_cpus = UINT_MAX;
    sds->busiest_stat.group_type = group_has_spare;
}

static inline bool smt_vs_nonsmt_groups(struct sched_group *sg1, struct sched_group *sg2)
{
    if (!sg1 || !sg2)
        return false;
    return (sg1->flags & SD_SHARE_CPUCAPACITY) != (sg2->flags & SD_SHARE_CPUCAPACITY);
}

static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, struct sg_lb_stats *sgs,
                               int *sg_status)
{
    bool local_group = cpumask_test_cpu(env->dst_cpu, sched_group_span(group));
    int i;

    *sgs = {};
    for_each_cpu_and(i, sched_group_span(group), env->cpus) {
        struct rq *rq = cpu_rq(i);
        unsigned long load = cpu_load(rq);

        sgs->group_load += load;
        sgs->group_util += cpu_util_cfs(i);
        sgs->group_runnable += cpu_runnable(rq);
        sgs->sum_h_nr_running += rq->cfs.h_nr_running;
        unsigned int nr_running = rq->nr_running;
        sgs->sum_nr_running += nr_running;
        if (nr_running > 1)
            *sg_status |= SG_OVERLOAD;
        if (!nr_running && idle_cpu(i)) {
            sgs->idle_cpus++;
            continue;
        }
        if (local_group)
            continue;
        if (env->sd->flags & SD_ASYM_CPUCAPACITY) {
            if (sgs->group_misfit_task_load < rq->misfit_task_load) {
                sgs->group_misfit_task_load = rq->misfit_task_load;
                *sg_status |= SG_OVERLOAD;
            }
        } else if (env->idle != CPU_NOT_IDLE && rq->cfs.h_nr_running == 1 && check_cpu_capacity(rq, env->sd)) {
            // A CPU whose capacity others take: its one task may do better elsewhere.
            if (sgs->group_misfit_task_load < load)
                sgs->group_misfit_task_load = load;
        }
    }

    sgs->group_capacity = group->sgc->capacity;
    sgs->group_weight = group->group_weight;

    if (!local_group && env->idle != CPU_NOT_IDLE) {
        if ((env->sd->flags & SD_ASYM_PACKING) && sgs->sum_h_nr_running &&
            sched_asym_prefer(env->dst_cpu, group->asym_prefer_cpu))
            sgs->group_asym_packing = 1;
        if ((group->flags & SD_SHARE_CPUCAPACITY) && sgs->sum_h_nr_running > 1)
            sgs->group_smt_balance = 1;
    }

    sgs->group_type = group_classify(env->sd->imbalance_pct, group, sgs);
    if (sgs->group_type == group_overloaded)
        sgs->avg_load = (sgs->group_load * SCHED_CAPACITY_SCALE) / sgs->group_capacity;
}

static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
                                   struct sg_lb_stats *sgs)
{
    struct sg_lb_stats *busiest = &sds->busiest_stat;

    if (!sgs->sum_h_nr_running)
        return false;
    if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_type == group_misfit_task &&
        (!capacity_greater(capacity_of(env->dst_cpu), sg->sgc->max_capacity) ||
         sds->local_stat.group_type != group_has_spare))
        return false;

    if (sgs->group_type > busiest->group_type)
        return true;
    if (sgs->group_type < busiest->group_type)
        return false;

    switch (sgs->group_type) {
    case group_overloaded:
        if (sgs->avg_load <= busiest->avg_load)
            return false;
        break;
    case group_imbalanced:
        return false;
    case group_asym_packing:
        if (sched_asym_prefer(sg->asym_prefer_cpu, sds->busiest->asym_prefer_cpu))
            return false;
        break;
    case group_misfit_task:
        if (sgs->group_misfit_task_load < busiest->group_misfit_task_load)
            return false;
        break;
    case group_smt_balance:
        if (sgs->idle_cpus != 0 || busiest->idle_cpus != 0)
            goto has_spare;
        fallthrough;
    case group_fully_busy:
        if (sgs->avg_load < busiest->avg_load)
            return false;
        if (sgs->avg_load == busiest->avg_load && sds->busiest && (sds->busiest->flags & SD_SHARE_CPUCAPACITY))
            return false;
        break;
    case group_has_spare:
    has_spare:
        if (smt_vs_nonsmt_groups(sds->busiest, sg)) {
            if ((sg->flags & SD_SHARE_CPUCAPACITY) && sgs->sum_h_nr_running <= 1)
                return false;
            return true;
        }
        if (sgs->idle_cpus > busiest->idle_cpus)
            return false;
        if (sgs->idle_cpus == busiest->idle_cpus && sgs->sum_nr_running <= busiest->sum_nr_running)
            return false;
        break;
    }

    if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_type <= group_fully_busy &&
        capacity_greater(sg->sgc->min_capacity, capacity_of(env->dst_cpu)))
        return false;
    return true;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
    struct sched_group *sg = env->sd->groups;
    struct sg_lb_stats tmp_sgs;
    unsigned long sum_util = 0;
    int sg_status = 0;

    do {
        struct sg_lb_stats *sgs = &tmp_sgs;
        bool local_group = cpumask_test_cpu(env->dst_cpu, sched_group_span(sg));
        if (local_group) {
            sds->local = sg;
            sgs = &sds->local_stat;
            if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
                update_group_capacity(env->sd, env->dst_cpu);
        }
        update_sg_lb_stats(env, sg, sgs, &sg_status);
        if (!local_group && update_sd_pick_busiest(env, sds, sg, sgs)) {
            sds->busiest = sg;
            sds->busiest_stat = *sgs;
        }
        sds->total_load += sgs->group_load;
        sds->total_capacity += sgs->group_capacity;
        sum_util += sgs->group_util;
        sg = sg->next;
    } while (sg != env->sd->groups);

    if (sds->busiest)
        sds->prefer_sibling = !!(sds->busiest->flags & SD_PREFER_SIBLING);
    if (!env->sd->parent)
        WRITE_ONCE(env->dst_rq->rd->overload, sg_status & SG_OVERLOAD);
    update_idle_cpu_scan(env, sum_util);
}

// Tasks to move so that the two groups run as many per core.
static long sibling_imbalance(struct lb_env *env, struct sd_lb_stats *sds, struct sg_lb_stats *busiest,
                              struct sg_lb_stats *local)
{
    if (env->idle == CPU_NOT_IDLE || !busiest->sum_nr_running)
        return 0;
    long ncores_busiest = sds->busiest->cores, ncores_local = sds->local->cores;
    if (ncores_busiest == ncores_local)
        return max(0L, (long)busiest->sum_nr_running - (long)local->sum_nr_running);

    long imbalance = max(0L, ncores_local * busiest->sum_nr_running - ncores_busiest * local->sum_nr_running);
    imbalance = (2 * imbalance + ncores_local + ncores_busiest) / (ncores_local + ncores_busiest);
    if (imbalance <= 1 && local->sum_nr_running == 0 && busiest->sum_nr_running > 1)
        imbalance = 2;
    return imbalance;
}

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
    struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

    if (busiest->group_type == group_misfit_task) {
        if (env->sd->flags & SD_ASYM_CPUCAPACITY) {
            env->migration_type = migrate_misfit;
            env->imbalance = 1;
        } else {
            env->migration_type = migrate_load;
            env->imbalance = (long)busiest->group_misfit_task_load;
        }
        return;
    }
    if (busiest->group_type == group_asym_packing) {
        env->migration_type = migrate_task;
        env->imbalance = busiest->sum_h_nr_running;
        return;
    }
    if (busiest->group_type == group_smt_balance || busiest->group_type == group_imbalanced) {
        env->migration_type = migrate_task;
        env->imbalance = 1;
        return;
    }

    if (local->group_type == group_has_spare) {
        if (busiest->group_type > group_fully_busy && !(env->sd->flags & SD_SHARE_PKG_RESOURCES)) {
            // Fill the local group's spare capacity.
            env->migration_type = migrate_util;
            env->imbalance = (long)(max(local->group_capacity, local->group_util) - local->group_util);
            if (env->idle != CPU_NOT_IDLE && env->imbalance == 0) {
                env->migration_type = migrate_task;
                env->imbalance = 1;
            }
            return;
        }
        env->migration_type = migrate_task;
        if (busiest->group_weight == 1 || sds->prefer_sibling)
            env->imbalance = sibling_imbalance(env, sds, busiest, local);
        else
            env->imbalance = max(0L, (long)local->idle_cpus - (long)busiest->idle_cpus);
        env->imbalance >>= 1;
        return;
    }

    if (local->group_type < group_overloaded) {
        local->avg_load = (local->group_load * SCHED_CAPACITY_SCALE) / local->group_capacity;
        if (local->avg_load >= busiest->avg_load) {
            env->imbalance = 0;
            return;
        }
        sds->avg_load = (sds->total_load * SCHED_CAPACITY_SCALE) / sds->total_capacity;
        if (local->avg_load >= sds->avg_load) {
            env->imbalance = 0;
            return;
        }
    }

    env->migration_type = migrate_load;
    env->imbalance = (long)(min((busiest->avg_load - sds->avg_load) * busiest->group_capacity,
                                (sds->avg_load - local->avg_load) * local->group_capacity) /
                            SCHED_CAPACITY_SCALE);
}

static struct sched_group *find_busiest_group(struct lb_env *env)
{
    struct sd_lb_stats sds;
    init_sd_lb_stats(&sds);
    update_sd_lb_stats(env, &sds);

    struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;
    if (!sds.busiest)
        goto out_balanced;

    if (busiest->group_type == group_misfit_task || busiest->group_type == group_asym_packing ||
        busiest->group_type == group_imbalanced)
        goto force_balance;
    if (local->group_type > busiest->group_type)
        goto out_balanced;

    if (local->group_type == group_overloaded) {
        if (local->avg_load >= busiest->avg_load)
            goto out_balanced;
        sds.avg_load = (sds.total_load * SCHED_CAPACITY_SCALE) / sds.total_capacity;
        if (local->avg_load >= sds.avg_load)
            goto out_balanced;
        if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
            goto out_balanced;
    }

    if (sds.prefer_sibling && local->group_type == group_has_spare &&
        sibling_imbalance(env, &sds, busiest, local) > 1)
        goto force_balance;

    if (busiest->group_type != group_overloaded) {
        if (env->idle == CPU_NOT_IDLE)
            goto out_balanced;
        if (busiest->group_type == group_smt_balance && smt_vs_nonsmt_groups(sds.local, sds.busiest))
            goto force_balance;
        if (busiest->group_weight > 1 && local->idle_cpus <= busiest->idle_cpus + 1)
            goto out_balanced;
        if (busiest->sum_h_nr_running == 1)
            goto out_balanced;
    }

force_balance:
    calculate_imbalance(env, &sds);
    return env->imbalance ? sds.busiest : nullptr;

out_balanced:
    env->imbalance = 0;
    return nullptr;
}

static struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
    struct rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_capacity = 1, busiest_util = 0;
    unsigned int busiest_nr = 0;
    int i;

    for_each_cpu_and(i, sched_group_span(group), env->cpus) {
        struct rq *rq = cpu_rq(i);
        unsigned int nr_running = rq->cfs.h_nr_running;
        if (!nr_running)
            continue;
        unsigned long capacity = capacity_of(i);

        // A lone task on a bigger CPU, or on a preferred one, stays.
        if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && !capacity_greater(capacity_of(env->dst_cpu), capacity) &&
            nr_running == 1)
            continue;
        if ((env->sd->flags & SD_ASYM_PACKING) && sched_asym_prefer(i, env->dst_cpu) && nr_running == 1)
            continue;

        switch (env->migration_type) {
        case migrate_load: {
            unsigned long load = cpu_load(rq);
            if (nr_running == 1 && load > (unsigned long)env->imbalance && !check_cpu_capacity(rq, env->sd))
                break;
            if (load * busiest_capacity > busiest_load * capacity) {
                busiest_load = load;
                busiest_capacity = capacity;
                busiest = rq;
            }
            break;
        }
        case migrate_util: {
            unsigned long util = cpu_util_cfs_boost(i);
            if (nr_running <= 1)
                break;
            if (busiest_util < util) {
                busiest_util = util;
                busiest = rq;
            }
            break;
        }
        case migrate_task:
            if (busiest_nr < nr_running) {
                busiest_nr = nr_running;
                busiest = rq;
            }
            break;
        case migrate_misfit:
            if (rq->misfit_task_load > busiest_load) {
                busiest_load = rq->misfit_task_load;
                busiest = rq;
            }
            break;
        }
    }
    return busiest;
}

static int should_we_balance(struct lb_env *env)
{
    struct sched_group *sg = env->sd->groups;
    int cpu;

    if (!cpumask_test_cpu(env->dst_cpu, env->cpus))
        return 0;
    if (env->idle == CPU_NEWLY_IDLE) {
        if (env->dst_rq->nr_running > 0 || READ_ONCE(env->dst_rq->ttwu_pending))
            return 0;
        return 1;
    }
    // The first idle CPU of the group balances for it, else its balance CPU.
    for_each_cpu_and(cpu, group_balance_mask(sg), env->cpus) {
        if (!idle_cpu(cpu))
            continue;
        return cpu == env->dst_cpu;
    }
    return group_balance_cpu(sg) == env->dst_cpu;
}

// ---- Moving tasks ----

static int task_hot(struct task_struct *p, struct lb_env *env)
{
    if (p->sched_class != &fair_sched_class)
        return 0;
    if (unlikely(p->policy == SCHED_IDLE))
        return 0;
    if (env->sd->flags & SD_SHARE_CPUCAPACITY)
        return 0;
    if (env->dst_rq->nr_running && p->se.cfs_rq && &p->se == p->se.cfs_rq->next)
        return 1;
    s64 delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
    return delta < (s64)SYSCTL_SCHED_MIGRATION_COST;
}

static int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
    if (throttled_lb_pair(p->sched_task_group, env->src_cpu, env->dst_cpu))
        return 0;
    if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
        return 0;

    if (!cpumask_test_cpu(env->dst_cpu, p->cpus_ptr)) {
        env->flags |= LBF_SOME_PINNED;
        if (env->idle == CPU_NEWLY_IDLE || (env->flags & (LBF_DST_PINNED | LBF_ACTIVE_LB)))
            return 0;
        // Another CPU of the destination's group may take it.
        int cpu;
        for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
            if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
                env->flags |= LBF_DST_PINNED;
                env->new_dst_cpu = cpu;
                break;
            }
        }
        return 0;
    }

    env->flags &= ~LBF_ALL_PINNED;
    if (task_on_cpu(env->src_rq, p))
        return 0;
    if (env->flags & LBF_ACTIVE_LB)
        return 1;
    if (!task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries)
        return 1;
    return 0;
}

static void detach_task(struct task_struct *p, struct lb_env *env)
{
    deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
    set_task_cpu(p, env->dst_cpu);
}

static int detach_tasks(struct lb_env *env)
{
    struct list_head *tasks = &env->src_rq->cfs_tasks;
    int detached = 0;

    if (env->src_rq->nr_running <= 1) {
        env->flags &= ~LBF_ALL_PINNED;
        return 0;
    }
    if (env->imbalance <= 0)
        return 0;

    while (!list_empty(tasks)) {
        if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
            break;
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += SYSCTL_SCHED_NR_MIGRATE;
            env->flags |= LBF_NEED_BREAK;
            break;
        }

        // The least recently picked first.
        struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);
        if (!can_migrate_task(p, env))
            goto next;

        switch (env->migration_type) {
        case migrate_load: {
            unsigned long load = max(task_h_load(p), 1UL);
            // After failures, heavier tasks become acceptable.
            if ((load >> min(env->sd->nr_balance_failed, 31U)) > (unsigned long)env->imbalance)
                goto next;
            env->imbalance -= (long)load;
            break;
        }
        case migrate_util: {
            unsigned long util = task_fit_util(p);
            if (util > (unsigned long)env->imbalance)
                goto next;
            env->imbalance -= (long)util;
            break;
        }
        case migrate_task:
            env->imbalance--;
            break;
        case migrate_misfit:
            if (fits_capacity(task_fit_util(p), capacity_of(env->src_cpu)))
                goto next;
            env->imbalance = 0;
            break;
        }

        detach_task(p, env);
        list_add(&p->se.group_node, &env->tasks);
        detached++;
        // One task is enough to end a new-idle CPU's idleness quickly.
        if (env->idle == CPU_NEWLY_IDLE)
            break;
        if (env->imbalance <= 0)
            break;
        continue;
    next:
        list_move(&p->se.group_node, tasks);
    }
    return detached;
}

static void attach_task(struct rq *rq, struct task_struct *p)
{
    WARN_ON_ONCE(task_rq(p) != rq);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    check_preempt_curr(rq, p, 0);
}

static void attach_tasks(struct lb_env *env)
{
    struct rq *rq = env->dst_rq;
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    update_rq_clock(rq);
    while (!list_empty(&env->tasks)) {
        struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.group_node);
        list_del_init(&p->se.group_node);
        attach_task(rq, p);
    }
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

static int need_active_balance(struct lb_env *env)
{
    struct sched_domain *sd = env->sd;
    if (env->idle != CPU_NOT_IDLE && (sd->flags & SD_ASYM_PACKING) && sched_asym_prefer(env->dst_cpu, env->src_cpu))
        return 1;
    if (env->migration_type == migrate_task && sd->nr_balance_failed > sd->cache_nice_tries + 2)
        return 1;
    if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 && check_cpu_capacity(env->src_rq, sd) &&
        capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
        return 1;
    return env->migration_type == migrate_misfit;
}

static int active_load_balance_cpu_stop(void *data);

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
                 int *continue_balancing)
{
    int ld_moved = 0, cur_ld_moved, active_balance = 0;
    struct sched_domain *sd_parent = sd->parent;
    struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
    struct sched_group *group;
    struct rq *busiest;
    unsigned long flags;

    struct lb_env env = {};
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = group_balance_mask(sd->groups);
    env.idle = idle;
    env.loop_break = SYSCTL_SCHED_NR_MIGRATE;
    env.cpus = cpus;
    env.fbq_type = all;
    INIT_LIST_HEAD(&env.tasks);

    cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);

redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    group = find_busiest_group(&env);
    if (!group)
        goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest)
        goto out_balanced;
    WARN_ON_ONCE(busiest == env.dst_rq);

    env.src_cpu = busiest->cpu;
    env.src_rq = busiest;
    env.flags |= LBF_ALL_PINNED;

    if (busiest->nr_running > 1) {
        env.loop_max = min(SYSCTL_SCHED_NR_MIGRATE, busiest->nr_running);
    more_balance:
        raw_spin_rq_lock_irqsave(busiest, flags);
        update_rq_clock(busiest);
        cur_ld_moved = detach_tasks(&env);
        raw_spin_rq_unlock(busiest);
        if (cur_ld_moved) {
            attach_tasks(&env);
            ld_moved += cur_ld_moved;
        }
        local_irq_restore(flags);

        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            if (env.loop < busiest->nr_running)
                goto more_balance;
        }

        // The tasks left could go to another CPU of this group.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            cpumask_clear_cpu(env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = SYSCTL_SCHED_NR_MIGRATE;
            goto more_balance;
        }

        // Affinity kept this level from balancing: let the parent know.
        if (sd_parent) {
            int *group_imbalance = &sd_parent->groups->sgc->imbalance;
            if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
                *group_imbalance = 1;
        }

        if (unlikely(env.flags & LBF_ALL_PINNED)) {
            cpumask_clear_cpu(busiest->cpu, cpus);
            if (!cpumask_subset(cpus, env.dst_grpmask)) {
                env.loop = 0;
                env.loop_break = SYSCTL_SCHED_NR_MIGRATE;
                goto redo;
            }
            goto out_all_pinned;
        }
    }

    if (!ld_moved) {
        if (idle != CPU_NEWLY_IDLE)
            sd->nr_balance_failed++;
        if (need_active_balance(&env)) {
            raw_spin_rq_lock_irqsave(busiest, flags);
            if (!cpumask_test_cpu(this_cpu, busiest->curr->cpus_ptr)) {
                raw_spin_rq_unlock_irqrestore(busiest, flags);
                goto out_one_pinned;
            }
            env.flags &= ~LBF_ALL_PINNED;
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                active_balance = 1;
            }
            preempt_disable();
            raw_spin_rq_unlock_irqrestore(busiest, flags);
            if (active_balance)
                stop_one_cpu_nowait(cpu_of(busiest), active_load_balance_cpu_stop, busiest,
                                    &busiest->active_balance_work);
            preempt_enable();
        }
    } else {
        sd->nr_balance_failed = 0;
    }

    if (likely(!active_balance) || need_active_balance(&env))
        sd->balance_interval = sd->min_interval;
    return ld_moved;

out_balanced:
    if (sd_parent && !(env.flags & LBF_ALL_PINNED)) {
        int *group_imbalance = &sd_parent->groups->sgc->imbalance;
        if (*group_imbalance)
            *group_imbalance = 0;
    }
out_all_pinned:
    sd->nr_balance_failed = 0;
out_one_pinned:
    ld_moved = 0;
    // Back off while nothing can move; pinned tasks back off furthest.
    if (env.idle != CPU_NEWLY_IDLE &&
        (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
         sd->balance_interval < sd->max_interval))
        sd->balance_interval *= 2;
    return ld_moved;
}

// On the busiest CPU, in its stopper: push its running task's successor
// (the running task is now the stopper) to the CPU that asked.
static int active_load_balance_cpu_stop(void *data)
{
    struct rq *busiest_rq = static_cast<struct rq *>(data);
    int busiest_cpu = cpu_of(busiest_rq);
    int target_cpu = busiest_rq->push_cpu;
    struct rq *target_rq = cpu_rq(target_cpu);
    struct task_struct *p = nullptr;
    struct sched_domain *sd;

    raw_spin_rq_lock_irq(busiest_rq);
    if (!cpu_active(busiest_cpu) || !cpu_active(target_cpu))
        goto out_unlock;
    if (unlikely(busiest_cpu != (int)smp_processor_id() || !busiest_rq->active_balance))
        goto out_unlock;
    if (busiest_rq->nr_running <= 1)
        goto out_unlock;
    WARN_ON_ONCE(busiest_rq == target_rq);

    rcu_read_lock();
    for_each_domain(target_cpu, sd) {
        if (cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
            break;
    }
    if (likely(sd)) {
        struct lb_env env = {};
        env.sd = sd;
        env.dst_cpu = target_cpu;
        env.dst_rq = target_rq;
        env.src_cpu = busiest_rq->cpu;
        env.src_rq = busiest_rq;
        env.idle = CPU_IDLE;
        env.flags = LBF_ACTIVE_LB;
        INIT_LIST_HEAD(&env.tasks);

        update_rq_clock(busiest_rq);
        struct task_struct *t;
        list_for_each_entry_reverse(t, &busiest_rq->cfs_tasks, se.group_node) {
            if (!can_migrate_task(t, &env))
                continue;
            detach_task(t, &env);
            p = t;
            break;
        }
        if (p)
            sd->nr_balance_failed = 0;
    }
    rcu_read_unlock();
out_unlock:
    busiest_rq->active_balance = 0;
    raw_spin_rq_unlock(busiest_rq);
    if (p) {
        raw_spin_rq_lock(target_rq);
        update_rq_clock(target_rq);
        attach_task(target_rq, p);
        raw_spin_rq_unlock(target_rq);
    }
    local_irq_enable();
    return 0;
}

int newidle_balance(struct rq *this_rq, struct rq_flags *rf)
{
    unsigned long next_balance = jiffies + HZ;
    int this_cpu = this_rq->cpu;
    u64 t0, t1, curr_cost = 0;
    struct sched_domain *sd;
    int pulled_task = 0;

    if (sched_asym_cpucapacity)
        this_rq->misfit_task_load = 0;
    if (READ_ONCE(this_rq->ttwu_pending))
        return 0;
    this_rq->idle_stamp = rq_clock(this_rq);
    if (!cpu_active(this_cpu))
        return 0;

    rcu_read_lock();
    sd = rcu_dereference(this_rq->sd);
    if (!READ_ONCE(this_rq->rd->overload) || (sd && this_rq->avg_idle < sd->max_newidle_lb_cost)) {
        if (sd)
            update_next_balance(sd, &next_balance);
        rcu_read_unlock();
        goto out;
    }
    rcu_read_unlock();

    raw_spin_rq_unlock(this_rq);
    t0 = sched_clock_cpu(this_cpu);
    update_blocked_averages(this_cpu);

    rcu_read_lock();
    for_each_domain(this_cpu, sd) {
        int continue_balancing = 1;
        update_next_balance(sd, &next_balance);
        if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
            break;
        if (sd->flags & SD_BALANCE_NEWIDLE) {
            pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
            t1 = sched_clock_cpu(this_cpu);
            u64 domain_cost = t1 - t0;
            update_newidle_cost(sd, domain_cost);
            curr_cost += domain_cost;
            t0 = t1;
        }
        if (pulled_task || this_rq->nr_running > 0 || READ_ONCE(this_rq->ttwu_pending))
            break;
    }
    rcu_read_unlock();

    raw_spin_rq_lock(this_rq);
    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
    // Work may have arrived while the lock was dropped.
    if (this_rq->cfs.h_nr_running && !pulled_task)
        pulled_task = 1;
    if (this_rq->nr_running != this_rq->cfs.h_nr_running)
        pulled_task = -1;

out:
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    if (pulled_task)
        this_rq->idle_stamp = 0;
    else
        nohz_newidle_balance(this_rq);
    return pulled_task;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
    int continue_balancing = 1, cpu = rq->cpu;
    int busy = idle != CPU_IDLE && !sched_idle_cpu(cpu);
    unsigned long next_balance = jiffies + 60 * HZ;
    bool update_next = false, need_decay = false;
    u64 max_cost = 0;
    struct sched_domain *sd;

    rcu_read_lock();
    for_each_domain(cpu, sd) {
        bool decayed = update_newidle_cost(sd, 0);
        need_decay |= decayed;
        max_cost += sd->max_newidle_lb_cost;

        // Once balancing stops, only the cost decay goes on up the chain.
        if (!continue_balancing) {
            if (decayed)
                continue;
            break;
        }

        unsigned long interval = get_sd_balance_interval(sd, busy);
        bool need_serialize = sd->flags & SD_SERIALIZE;
        if (need_serialize && !raw_spin_trylock(&balancing))
            goto out;
        if (time_after_eq(jiffies, sd->last_balance + interval)) {
            if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
                idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
                busy = idle != CPU_IDLE && !sched_idle_cpu(cpu);
            }
            sd->last_balance = jiffies;
            interval = get_sd_balance_interval(sd, busy);
        }
        if (need_serialize)
            raw_spin_unlock(&balancing);
    out:
        if (time_after(next_balance, sd->last_balance + interval)) {
            next_balance = sd->last_balance + interval;
        }
        update_next = true;
    }
    if (need_decay)
        rq->max_idle_balance_cost = max((u64)SYSCTL_SCHED_MIGRATION_COST, max_cost);
    rcu_read_unlock();

    if (likely(update_next))
        rq->next_balance = next_balance;
}
