// Boot self-check of the balancing set-up, run only with "balance_selftest"
// on the command line, once the initcalls reach the late level: the active
// CPUs are partitioned again as CPU hotplug does, and each CPU's run queue,
// root domain and domain chain must then describe the active set (one CPU:
// no domain at all; two: one domain spanning both, with two groups).
#include "balance.h"
#include <norix/cpu.h>
#include <norix/init.h>
#include <norix/printk.h>

static bool balance_selftest_enabled;

static int __init early_balance_selftest(char *arg)
{
    balance_selftest_enabled = true;
    return 0;
}
early_param("balance_selftest", early_balance_selftest);

static const char *__init check_cpu(int cpu, unsigned int nr_active)
{
    struct rq *rq = cpu_rq(cpu);
    struct root_domain *rd = rq->rd;
    if (!rd || rd == &def_root_domain)
        return "active CPU left in the default root domain";
    if (!cpumask_equal(&rd->span, cpu_active_mask) || !cpumask_equal(&rd->online, cpu_active_mask))
        return "root domain does not span the active CPUs";
    if (!rq->online)
        return "run queue not online";
    struct sched_domain *sd = rcu_dereference(rq->sd);
    if (nr_active == 1)
        return sd || per_cpu(sd_llc_size, cpu) != 1 ? "a lone CPU kept a domain" : nullptr;
    // One level is left, whether the CPUs share a core group or not.
    if (!sd || sd->parent || sd->child || sd->span_weight != nr_active)
        return "domain chain";
    bool shares_cache = sd->flags & SD_SHARE_PKG_RESOURCES;
    if (per_cpu(sd_llc, cpu) != (shares_cache ? sd : nullptr) ||
        per_cpu(sd_llc_size, cpu) != (shares_cache ? (int)nr_active : 1))
        return "cache domain shortcuts";
    if (sd->groups->next == sd->groups || sd->groups->next->next != sd->groups)
        return "groups";
    return nullptr;
}

static int __init balance_selftest(void)
{
    if (!balance_selftest_enabled)
        return 0;

    const char *err = nullptr;
    cpus_read_lock();
    partition_sched_domains(1, nullptr, nullptr);
    unsigned int nr_active = num_active_cpus();
    rcu_read_lock();
    int cpu;
    for_each_cpu(cpu, cpu_active_mask) {
        err = check_cpu(cpu, nr_active);
        if (err)
            break;
    }
    rcu_read_unlock();
    cpus_read_unlock();

    if (!err && max_load_balance_interval != HZ * num_online_cpus() / 10)
        err = "balance interval cap";
    if (!err) {
        int target = select_task_rq_fair_cpu(current, (int)smp_processor_id(), WF_TTWU);
        if (!cpu_active(target))
            err = "wake-up chose an inactive CPU";
    }

    if (err)
        pr_err("balance selftest: FAILED: %s\n", err);
    else
        pr_info("balance selftest: passed (%u CPU%s)\n", nr_active, nr_active == 1 ? "" : "s");
    return 0;
}
late_initcall(balance_selftest);
