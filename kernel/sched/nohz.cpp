// Idle balancing for CPUs whose tick is stopped: a busy CPU's tick kicks
// one of them, which balances and decays blocked load on behalf of all;
// and the SCHED softirq that runs periodic balancing.
#include "balance.h"
#include <norix/interrupt.h>
#include <norix/jiffies.h>
#include <norix/sched/isolation.h>
#include <norix/smp.h>

// Blocked-load decay runs at most this often (32 ms).
#define NOHZ_BLOCKED_INTERVAL ((32 + (1000 / HZ) - 1) / (1000 / HZ))

static struct {
    struct cpumask idle_cpus_mask;
    atomic_t nr_cpus;
    int has_blocked;
    int needs_update;
    unsigned long next_balance;
    unsigned long next_blocked;
} nohz;

static inline bool on_null_domain(struct rq *rq) { return !rcu_dereference(rq->sd); }

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// ---- The idle set ----

static void set_cpu_sd_state_busy(int cpu)
{
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, cpu));
    if (sd && sd->nohz_idle) {
        sd->nohz_idle = 0;
        atomic_inc(&sd->shared->nr_busy_cpus);
    }
    rcu_read_unlock();
}

static void set_cpu_sd_state_idle(int cpu)
{
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, cpu));
    if (sd && !sd->nohz_idle) {
        sd->nohz_idle = 1;
        atomic_dec(&sd->shared->nr_busy_cpus);
    }
    rcu_read_unlock();
}

void nohz_balance_exit_idle(struct rq *rq)
{
    if (likely(!rq->nohz_tick_stopped))
        return;
    rq->nohz_tick_stopped = 0;
    cpumask_clear_cpu(rq->cpu, &nohz.idle_cpus_mask);
    atomic_dec(&nohz.nr_cpus);
    set_cpu_sd_state_busy(rq->cpu);
}

void nohz_balance_enter_idle(int cpu)
{
    struct rq *rq = cpu_rq(cpu);

    if (!cpu_active(cpu) || !housekeeping_cpu(cpu, HK_TYPE_SCHED))
        return;
    // Whatever load it had now decays while it sleeps.
    rq->has_blocked_load = 1;
    if (rq->nohz_tick_stopped)
        goto out;
    if (on_null_domain(rq))
        return;

    rq->nohz_tick_stopped = 1;
    cpumask_set_cpu(cpu, &nohz.idle_cpus_mask);
    atomic_inc(&nohz.nr_cpus);
    // The mask is visible before the flags below, which a kicking CPU reads.
    smp_mb();
    set_cpu_sd_state_idle(cpu);
    WRITE_ONCE(nohz.needs_update, 1);
out:
    WRITE_ONCE(nohz.has_blocked, 1);
}

// ---- Kicking an idle balancer ----

static int find_new_ilb(void)
{
    int ilb_cpu;
    for_each_cpu_and(ilb_cpu, &nohz.idle_cpus_mask, housekeeping_cpumask(HK_TYPE_MISC)) {
        if (ilb_cpu == (int)smp_processor_id())
            continue;
        if (idle_cpu(ilb_cpu))
            return ilb_cpu;
    }
    return -1;
}

static void kick_ilb(unsigned int flags)
{
    if (flags & NOHZ_BALANCE_KICK)
        nohz.next_balance = jiffies + 1;
    int ilb_cpu = find_new_ilb();
    if (ilb_cpu < 0)
        return;
    // The first to set a kick bit owns the call record until the target
    // clears them; later kicks only add bits.
    int old = atomic_fetch_or((int)flags, &cpu_rq(ilb_cpu)->nohz_flags);
    if (old & NOHZ_KICK_MASK)
        return;
    smp_call_function_single_async(ilb_cpu, &cpu_rq(ilb_cpu)->nohz_csd);
}

static bool check_misfit_status(struct rq *rq, struct sched_domain *sd)
{
    return rq->misfit_task_load &&
           (rq->cpu_capacity_orig < rq->rd->max_cpu_capacity || check_cpu_capacity(rq, sd));
}

static void nohz_balancer_kick(struct rq *rq)
{
    unsigned long now = jiffies;
    int cpu = rq->cpu, i;
    unsigned int flags = 0;
    struct sched_domain *sd;
    struct sched_domain_shared *sds;

    if (unlikely(rq->idle_balance))
        return;
    // The first busy tick after idling leaves the idle set.
    nohz_balance_exit_idle(rq);
    if (likely(!atomic_read(&nohz.nr_cpus)))
        return;

    if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
        flags = NOHZ_STATS_KICK;
    if (time_before(now, nohz.next_balance))
        goto out;

    if (rq->nr_running >= 2) {
        flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
        goto out;
    }

    rcu_read_lock();
    sd = rcu_dereference(rq->sd);
    if (sd && rq->cfs.h_nr_running >= 1 && check_cpu_capacity(rq, sd)) {
        flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
        goto unlock;
    }
    sd = rcu_dereference(per_cpu(sd_asym_packing, cpu));
    if (sd) {
        for_each_cpu_and(i, sched_domain_span(sd), &nohz.idle_cpus_mask) {
            if (arch_asym_cpu_priority(i) > arch_asym_cpu_priority(cpu)) {
                flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
                goto unlock;
            }
        }
    }
    sd = rcu_dereference(per_cpu(sd_asym_cpucapacity, cpu));
    if (sd) {
        if (check_misfit_status(rq, sd))
            flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
        goto unlock;
    }
    sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));
    if (sds && atomic_read(&sds->nr_busy_cpus) > 1)
        flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
unlock:
    rcu_read_unlock();
out:
    if (READ_ONCE(nohz.needs_update))
        flags |= NOHZ_NEXT_KICK;
    if (flags)
        kick_ilb(flags);
}

void trigger_load_balance(struct rq *rq)
{
    if (unlikely(on_null_domain(rq) || !cpu_active(rq->cpu)))
        return;
    if (time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
    nohz_balancer_kick(rq);
}

// The kicked CPU's side, from the cross-CPU call.
void nohz_csd_func(void *info)
{
    struct rq *rq = static_cast<struct rq *>(info);
    int cpu = rq->cpu;
    unsigned int flags = (unsigned int)atomic_fetch_andnot(NOHZ_KICK_MASK | NOHZ_NEWILB_KICK, &rq->nohz_flags);
    WARN_ON(!(flags & NOHZ_KICK_MASK));
    rq->idle_balance = idle_cpu(cpu);
    if (rq->idle_balance && !need_resched()) {
        rq->nohz_idle_balance = (unsigned char)flags;
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    }
}

// ---- Balancing on behalf of the idle set ----

static bool update_nohz_stats(struct rq *rq)
{
    int cpu = rq->cpu;
    if (!rq->has_blocked_load)
        return false;
    if (!cpumask_test_cpu(cpu, &nohz.idle_cpus_mask))
        return false;
    if (!time_after(jiffies, READ_ONCE(rq->last_blocked_load_update_tick)))
        return true;
    update_blocked_averages(cpu);
    return rq->has_blocked_load;
}

static void _nohz_idle_balance(struct rq *this_rq, unsigned int flags)
{
    unsigned long now = jiffies, next_balance = now + 60 * HZ;
    bool update_next = false, has_blocked_load = false;
    int this_cpu = this_rq->cpu, balance_cpu;

    if (flags & NOHZ_STATS_KICK)
        WRITE_ONCE(nohz.has_blocked, 0);
    if (flags & NOHZ_NEXT_KICK)
        WRITE_ONCE(nohz.needs_update, 0);
    // A CPU entering idle from here on sets has_blocked again.
    smp_mb();

    for_each_cpu_wrap(balance_cpu, &nohz.idle_cpus_mask, this_cpu + 1) {
        if (!idle_cpu(balance_cpu))
            continue;
        // This CPU has work of its own: leave the rest for later.
        if (need_resched()) {
            if (flags & NOHZ_STATS_KICK)
                has_blocked_load = true;
            if (flags & NOHZ_NEXT_KICK)
                WRITE_ONCE(nohz.needs_update, 1);
            goto abort;
        }
        struct rq *rq = cpu_rq(balance_cpu);
        if (flags & NOHZ_STATS_KICK)
            has_blocked_load |= update_nohz_stats(rq);
        if (time_after_eq(jiffies, rq->next_balance)) {
            unsigned long irqflags;
            raw_spin_rq_lock_irqsave(rq, irqflags);
            update_rq_clock(rq);
            raw_spin_rq_unlock_irqrestore(rq, irqflags);
            if (flags & NOHZ_BALANCE_KICK)
                rebalance_domains(rq, CPU_IDLE);
        }
        if (time_after(next_balance, rq->next_balance))
            next_balance = rq->next_balance;
        update_next = true;
    }
    if (likely(update_next))
        nohz.next_balance = next_balance;
    if (flags & NOHZ_STATS_KICK)
        WRITE_ONCE(nohz.next_blocked, now + NOHZ_BLOCKED_INTERVAL);
abort:
    if (has_blocked_load)
        WRITE_ONCE(nohz.has_blocked, 1);
}

void nohz_run_idle_balance(int cpu)
{
    unsigned int flags = (unsigned int)atomic_fetch_andnot(NOHZ_NEWILB_KICK, &cpu_rq(cpu)->nohz_flags);
    // Only the blocked-load update asked for by new-idle balancing, and
    // only when no full kick will do it anyway.
    if (flags == NOHZ_NEWILB_KICK && !need_resched())
        _nohz_idle_balance(cpu_rq(cpu), NOHZ_STATS_KICK);
}

void nohz_newidle_balance(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu;
    if (!housekeeping_cpu(this_cpu, HK_TYPE_SCHED))
        return;
    if (this_rq->avg_idle < SYSCTL_SCHED_MIGRATION_COST)
        return;
    if (!READ_ONCE(nohz.has_blocked) || time_before(jiffies, READ_ONCE(nohz.next_blocked)))
        return;
    atomic_or(NOHZ_NEWILB_KICK, &this_rq->nohz_flags);
}

static void run_rebalance_domains(struct softirq_action *h)
{
    struct rq *this_rq = this_rq();
    enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

    unsigned int flags = this_rq->nohz_idle_balance;
    if (flags) {
        this_rq->nohz_idle_balance = 0;
        if (idle == CPU_IDLE) {
            _nohz_idle_balance(this_rq, flags);
            return;
        }
    }
    update_blocked_averages(this_rq->cpu);
    rebalance_domains(this_rq, idle);
}

// Start-up: the SCHED softirq and each run queue's balancing state.
void init_sched_balance(void)
{
    nohz.next_balance = jiffies;
    nohz.next_blocked = jiffies;
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
}

void init_rq_balance(struct rq *rq)
{
    rq->nohz_csd = CSD_INIT(nohz_csd_func, rq);
    atomic_set(&rq->nohz_flags, 0);
    rq->last_blocked_load_update_tick = jiffies;
    // Until domains are built, a CPU shares its cache with nobody.
    per_cpu(sd_llc_id, rq->cpu) = rq->cpu;
    per_cpu(sd_llc_size, rq->cpu) = 1;
    rq_attach_root(rq, &def_root_domain);
}
