// Scheduling domains and root domains: each CPU's chain of domains is built
// from the topology levels over a partition of the active CPUs, simplified
// by dropping levels that balance nothing, and published under RCU; the
// CPUs built together share one root domain.
#include "topology.h"
#include "balance.h"
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sched/isolation.h>

DEFINE_MUTEX(sched_domains_mutex);

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_packing);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);

int sched_asym_cpucapacity;
int sched_domain_level_max;
int default_relax_domain_level = -1;

struct root_domain def_root_domain;

// ---- Topology levels ----

static int cpu_core_flags(void) { return SD_SHARE_PKG_RESOURCES; }
static const struct cpumask *cpu_cpu_mask(int cpu) { return cpu_online_mask; }

static struct sched_domain_topology_level default_topology[] = {
    { .mask = cpu_coregroup_mask, .sd_flags = cpu_core_flags, .flags = 0, .numa_level = 0, .data = {} },
    { .mask = cpu_cpu_mask, .sd_flags = nullptr, .flags = 0, .numa_level = 0, .data = {} },
    { .mask = nullptr, .sd_flags = nullptr, .flags = 0, .numa_level = 0, .data = {} },
};
static struct sched_domain_topology_level *sched_domain_topology = default_topology;
static bool sched_smp_topology_fixed;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

void set_sched_topology(struct sched_domain_topology_level *tl)
{
    if (WARN_ON_ONCE(sched_smp_topology_fixed))
        return;
    sched_domain_topology = tl;
}

static int __init setup_relax_domain_level(char *str)
{
    if (kstrtoint(str, 0, &default_relax_domain_level)) {
        default_relax_domain_level = -1;
        pr_warn("Unable to set relax_domain_level\n");
    }
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

int group_balance_cpu(struct sched_group *sg) { return (int)cpumask_first(group_balance_mask(sg)); }

// ---- Capacity asymmetry ----

struct asym_cap_data {
    struct list_head link;
    unsigned long capacity;
    struct cpumask cpus;
};
static LIST_HEAD(asym_cap_list);

static void asym_cpu_capacity_scan(void)
{
    struct asym_cap_data *entry, *next;
    list_for_each_entry(entry, &asym_cap_list, link)
        cpumask_clear(&entry->cpus);

    int cpu;
    for_each_cpu_and(cpu, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN)) {
        unsigned long capacity = arch_scale_cpu_capacity(cpu);
        struct asym_cap_data *found = nullptr;
        list_for_each_entry(entry, &asym_cap_list, link) {
            if (entry->capacity == capacity) {
                found = entry;
                break;
            }
        }
        if (!found) {
            found = static_cast<struct asym_cap_data *>(kzalloc(sizeof(*found), GFP_KERNEL));
            if (!found) {
                pr_warn_once("Failed to allocate memory for asymmetry data\n");
                continue;
            }
            found->capacity = capacity;
            list_add(&found->link, &asym_cap_list);
        }
        cpumask_set_cpu(cpu, &found->cpus);
    }

    list_for_each_entry_safe(entry, next, &asym_cap_list, link) {
        if (cpumask_empty(&entry->cpus)) {
            list_del(&entry->link);
            kfree(entry);
        }
    }
    // One capacity for every CPU: the machine is symmetric.
    if (list_is_singular(&asym_cap_list)) {
        entry = list_first_entry(&asym_cap_list, struct asym_cap_data, link);
        list_del(&entry->link);
        kfree(entry);
    }
}

static int asym_cpu_capacity_classify(const struct cpumask *sd_span, const struct cpumask *cpu_map)
{
    struct asym_cap_data *entry;
    int count = 0, miss = 0;
    list_for_each_entry(entry, &asym_cap_list, link) {
        if (cpumask_intersects(sd_span, &entry->cpus))
            ++count;
        else if (cpumask_intersects(cpu_map, &entry->cpus))
            ++miss;
    }
    WARN_ON_ONCE(!count && !list_empty(&asym_cap_list));
    if (count < 2)
        return 0;
    if (miss)
        return SD_ASYM_CPUCAPACITY;
    return SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

// ---- Root domains ----

void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    const struct sched_class *cls;
    for_each_class(cls) {
        if (cls->rq_online)
            cls->rq_online(rq);
    }
}

void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    update_rq_clock(rq);
    const struct sched_class *cls;
    for_each_class(cls) {
        if (cls->rq_offline)
            cls->rq_offline(rq);
    }
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}


static int init_rootdomain(struct root_domain *rd)
{
    cpumask_clear(&rd->span);
    cpumask_clear(&rd->online);
    cpumask_clear(&rd->dlo_mask);
    cpumask_clear(&rd->rto_mask);
    rd->rto_cpu = -1;
    rd->visit_gen = 0;
    return 0;
}

static void free_rootdomain(struct callback_head *rcu)
{
    kfree(container_of(rcu, struct root_domain, rcu));
}

void init_defrootdomain(void)
{
    init_rootdomain(&def_root_domain);
    atomic_set(&def_root_domain.refcount, 1);
}

static struct root_domain *alloc_rootdomain(void)
{
    auto *rd = static_cast<struct root_domain *>(kzalloc(sizeof(struct root_domain), GFP_KERNEL));
    if (!rd)
        return nullptr;
    if (init_rootdomain(rd) != 0) {
        kfree(rd);
        return nullptr;
    }
    return rd;
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *old_rd = nullptr;
    unsigned long flags;

    raw_spin_rq_lock_irqsave(rq, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        // The last reference cannot be the default root domain's, which
        // starts with one of its own.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
        set_rq_online(rq);
    raw_spin_rq_unlock_irqrestore(rq, flags);

    if (old_rd)
        call_rcu(&old_rd->rcu, free_rootdomain);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(struct root_domain *rd)
{
    if (!atomic_dec_and_test(&rd->refcount))
        return;
    call_rcu(&rd->rcu, free_rootdomain);
}

// ---- Freeing domain chains ----

static void free_sched_groups(struct sched_group *sg, int free)
{
    if (!sg)
        return;
    struct sched_group *first = sg;
    do {
        struct sched_group *tmp = sg->next;
        if (free && atomic_dec_and_test(&sg->sgc->ref))
            kfree(sg->sgc);
        if (atomic_dec_and_test(&sg->ref))
            kfree(sg);
        sg = tmp;
    } while (sg != first);
}

static void destroy_sched_domain(struct sched_domain *sd)
{
    // Groups and their capacities are shared by the CPUs of a child span:
    // the references count the domains using them.
    free_sched_groups(sd->groups, 1);
    if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
        kfree(sd->shared);
    kfree(sd);
}

static void destroy_sched_domains_rcu(struct callback_head *rcu)
{
    struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
    while (sd) {
        struct sched_domain *parent = sd->parent;
        destroy_sched_domain(sd);
        sd = parent;
    }
}

static void destroy_sched_domains(struct sched_domain *sd)
{
    if (sd)
        call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

// ---- Simplifying a chain ----

static bool sd_degenerate(struct sched_domain *sd)
{
    if (cpumask_weight(sched_domain_span(sd)) == 1)
        return true;
    if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
        return false;
    if (sd->flags & SD_WAKE_AFFINE)
        return false;
    return true;
}

static bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
    unsigned long cflags = sd->flags, pflags = parent->flags;
    if (sd_degenerate(parent))
        return true;
    if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return false;
    // One group balances nothing: ignore what needs two.
    if (parent->groups == parent->groups->next)
        pflags &= ~SD_DEGENERATE_GROUPS_MASK;
    return !(~cflags & pflags);
}

static void update_top_cache_domain(int cpu)
{
    struct sched_domain_shared *sds = nullptr;
    struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
    int id = cpu, size = 1;
    if (sd) {
        id = (int)cpumask_first(sched_domain_span(sd));
        size = (int)cpumask_weight(sched_domain_span(sd));
        sds = sd->shared;
    }
    rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
    per_cpu(sd_llc_size, cpu) = size;
    per_cpu(sd_llc_id, cpu) = id;
    rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);

    rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));

    struct sched_domain *packing = nullptr, *it;
    for_each_domain(cpu, it) {
        if (it->flags & SD_ASYM_PACKING)
            packing = it;
    }
    rcu_assign_pointer(per_cpu(sd_asym_packing, cpu), packing);
    rcu_assign_pointer(per_cpu(sd_asym_cpucapacity, cpu), lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY_FULL));
}

static void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);

    for (struct sched_domain *tmp = sd; tmp;) {
        struct sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent) {
                parent->parent->child = tmp;
                parent->parent->groups->flags = tmp->flags;
            }
            if (parent->flags & SD_PREFER_SIBLING)
                tmp->flags |= SD_PREFER_SIBLING;
            destroy_sched_domain(parent);
        } else {
            tmp = tmp->parent;
        }
    }

    if (sd && sd_degenerate(sd)) {
        struct sched_domain *tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp);
        if (sd) {
            struct sched_group *sg = sd->groups;
            do {
                sg->flags = 0;
            } while ((sg = sg->next) != sd->groups);
            sd->child = nullptr;
        }
    }

    rq_attach_root(rq, rd);
    struct sched_domain *old = rq->sd;
    rcu_assign_pointer(rq->sd, sd);
    destroy_sched_domains(old);
    update_top_cache_domain(cpu);
}

// ---- Building ----

struct s_data {
    struct sched_domain *sd[NR_CPUS]; // each CPU's base domain
    struct root_domain *rd;
};

static void __sdt_free(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        int j;
        for_each_cpu(j, cpu_map) {
            struct sched_domain *sd = sdd->sd[j];
            if (sd && (sd->flags & SD_OVERLAP))
                free_sched_groups(sd->groups, 0);
            kfree(sdd->sd[j]);
            kfree(sdd->sds[j]);
            kfree(sdd->sg[j]);
            kfree(sdd->sgc[j]);
            sdd->sd[j] = nullptr;
            sdd->sds[j] = nullptr;
            sdd->sg[j] = nullptr;
            sdd->sgc[j] = nullptr;
        }
    }
}

static int __sdt_alloc(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        int j;
        for_each_cpu(j, cpu_map) {
            sdd->sd[j] = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
            sdd->sds[j] =
                static_cast<struct sched_domain_shared *>(kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL));
            sdd->sg[j] = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
            sdd->sgc[j] =
                static_cast<struct sched_group_capacity *>(kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL));
            if (!sdd->sd[j] || !sdd->sds[j] || !sdd->sg[j] || !sdd->sgc[j])
                return -ENOMEM;
            sdd->sg[j]->next = sdd->sg[j];
        }
    }
    return 0;
}

static void __free_domain_allocs(struct s_data *d, bool have_rd, const struct cpumask *cpu_map)
{
    if (have_rd && d->rd && !atomic_read(&d->rd->refcount))
        kfree(d->rd);
    __sdt_free(cpu_map);
}

static int __visit_domain_allocation_hell(struct s_data *d, const struct cpumask *cpu_map)
{
    *d = {};
    if (__sdt_alloc(cpu_map))
        return -ENOMEM;
    d->rd = alloc_rootdomain();
    if (!d->rd)
        return -ENOMEM;
    return 0;
}

static struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
                                    struct sched_domain *child, int cpu)
{
    struct sd_data *sdd = &tl->data;
    struct sched_domain *sd = sdd->sd[cpu];
    int sd_weight = (int)cpumask_weight(tl->mask(cpu));
    int sd_flags = 0;

    if (tl->sd_flags)
        sd_flags = tl->sd_flags();
    if (WARN_ONCE(sd_flags & ~SD_TOPOLOGY_FLAGS_MASK, "wrong sd_flags in topology description\n"))
        sd_flags &= SD_TOPOLOGY_FLAGS_MASK;

    *sd = {};
    sd->min_interval = sd_weight;
    sd->max_interval = 2 * sd_weight;
    sd->busy_factor = 16;
    sd->imbalance_pct = 117;
    sd->cache_nice_tries = 0;
    sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING |
                sd_flags;
    sd->last_balance = jiffies;
    sd->balance_interval = sd_weight;
    sd->max_newidle_lb_cost = 0;
    sd->last_decay_max_lb_cost = jiffies;
    sd->child = child;

    cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
    int sd_id = (int)cpumask_first(sched_domain_span(sd));
    sd->flags |= asym_cpu_capacity_classify(sched_domain_span(sd), cpu_map);

    WARN_ONCE((sd->flags & (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY)) ==
                  (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY),
              "CPU capacity asymmetry not supported on SMT\n");
    if ((sd->flags & SD_ASYM_CPUCAPACITY) && sd->child)
        sd->child->flags &= ~SD_PREFER_SIBLING;

    if (sd->flags & SD_SHARE_CPUCAPACITY) {
        sd->imbalance_pct = 110;
    } else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sd->imbalance_pct = 117;
        sd->cache_nice_tries = 1;
    } else {
        sd->cache_nice_tries = 1;
    }

    if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sd->shared = sdd->sds[sd_id];
        atomic_inc(&sd->shared->ref);
        atomic_set(&sd->shared->nr_busy_cpus, sd_weight);
    }
    sd->private_ = sdd;
    return sd;
}

static void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
    int request;
    if (!attr || attr->relax_domain_level < 0) {
        if (default_relax_domain_level < 0)
            return;
        request = default_relax_domain_level;
    } else {
        request = attr->relax_domain_level;
    }
    if (sd->level >= request)
        sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

static struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
                                               const struct cpumask *cpu_map, struct sched_domain_attr *attr,
                                               struct sched_domain *child, int cpu)
{
    struct sched_domain *sd = sd_init(tl, cpu_map, child, cpu);
    if (child) {
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
            pr_err("BUG: arch topology borken\n");
            cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
        }
    }
    set_domain_attribute(sd, attr);
    return sd;
}

// For levels that may not overlap, another CPU's mask is i's or disjoint.
static bool topology_span_sane(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map, int cpu)
{
    if (tl->flags & SDTL_OVERLAP)
        return true;
    int i;
    for_each_cpu(i, cpu_map) {
        if (i == cpu)
            continue;
        if (!cpumask_equal(tl->mask(cpu), tl->mask(i)) && cpumask_intersects(tl->mask(cpu), tl->mask(i)))
            return false;
    }
    return true;
}

// The group of a CPU at a level: the child domain's span, shared by its
// CPUs through the group object of the span's first CPU.
static struct sched_group *get_group(int cpu, struct sd_data *sdd)
{
    struct sched_domain *sd = sdd->sd[cpu];
    struct sched_domain *child = sd->child;
    if (child)
        cpu = (int)cpumask_first(sched_domain_span(child));

    struct sched_group *sg = sdd->sg[cpu];
    sg->sgc = sdd->sgc[cpu];
    int already = atomic_inc_return(&sg->ref) > 1;
    WARN_ON(already != (atomic_inc_return(&sg->sgc->ref) > 1));
    if (already)
        return sg;

    if (child) {
        cpumask_copy(sched_group_span(sg), sched_domain_span(child));
        cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
        sg->flags = child->flags;
    } else {
        cpumask_set_cpu(cpu, sched_group_span(sg));
        cpumask_set_cpu(cpu, group_balance_mask(sg));
    }
    sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
    sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
    sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
    return sg;
}

static int build_sched_groups(struct sched_domain *sd, int cpu)
{
    struct sched_group *first = nullptr, *last = nullptr;
    struct sd_data *sdd = sd->private_;
    const struct cpumask *span = sched_domain_span(sd);
    struct cpumask covered;
    cpumask_clear(&covered);

    int i;
    for_each_cpu_wrap(i, span, cpu) {
        if (cpumask_test_cpu(i, &covered))
            continue;
        struct sched_group *sg = get_group(i, sdd);
        cpumask_or(&covered, &covered, sched_group_span(sg));
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    last->next = first;
    sd->groups = first;
    return 0;
}

// Leave the objects in use out of the final free.
static void claim_allocations(int cpu, struct sched_domain *sd)
{
    struct sd_data *sdd = sd->private_;
    WARN_ON_ONCE(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    if (sdd->sds[cpu] && atomic_read(&sdd->sds[cpu]->ref))
        sdd->sds[cpu] = nullptr;
    if (atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgc[cpu]->ref))
        sdd->sgc[cpu] = nullptr;
}

static void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
    struct sched_group *sg = sd->groups;
    do {
        sg->group_weight = cpumask_weight(sched_group_span(sg));
        sg->cores = sg->group_weight;
        if (sd->flags & SD_ASYM_PACKING) {
            int max_cpu = -1, i;
            for_each_cpu(i, sched_group_span(sg)) {
                if (max_cpu < 0 || arch_asym_cpu_priority(i) > arch_asym_cpu_priority(max_cpu))
                    max_cpu = i;
            }
            sg->asym_prefer_cpu = max_cpu;
        }
        sg = sg->next;
    } while (sg != sd->groups);

    if (cpu != group_balance_cpu(sg))
        return;
    update_group_capacity(sd, cpu);
}

static int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
    struct s_data d;
    struct sched_domain *sd;
    bool has_asym = false;
    int i, ret = -ENOMEM;

    if (WARN_ON(cpumask_empty(cpu_map)))
        return -ENOMEM;
    if (__visit_domain_allocation_hell(&d, cpu_map))
        goto error;

    for_each_cpu(i, cpu_map) {
        struct sched_domain_topology_level *tl;
        sd = nullptr;
        for_each_sd_topology(tl) {
            if (WARN_ON(!topology_span_sane(tl, cpu_map, i)))
                goto error;
            sd = build_sched_domain(tl, cpu_map, attr, sd, i);
            has_asym |= (sd->flags & SD_ASYM_CPUCAPACITY) != 0;
            if (tl == sched_domain_topology)
                d.sd[i] = sd;
            if (tl->flags & SDTL_OVERLAP)
                sd->flags |= SD_OVERLAP;
            if (cpumask_equal(cpu_map, sched_domain_span(sd)))
                break;
        }
    }

    for_each_cpu(i, cpu_map) {
        for (sd = d.sd[i]; sd; sd = sd->parent) {
            sd->span_weight = cpumask_weight(sched_domain_span(sd));
            if (build_sched_groups(sd, i))
                goto error;
        }
    }

    // No NUMA or multi-cache levels here: no allowed NUMA imbalance.
    for_each_cpu(i, cpu_map) {
        for (sd = d.sd[i]; sd; sd = sd->parent)
            sd->imb_numa_nr = 0;
    }

    for (i = (int)nr_cpu_ids - 1; i >= 0; i--) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        for (sd = d.sd[i]; sd; sd = sd->parent) {
            claim_allocations(i, sd);
            init_sched_groups_capacity(i, sd);
        }
    }

    rcu_read_lock();
    for_each_cpu(i, cpu_map) {
        struct rq *rq = cpu_rq(i);
        if (rq->cpu_capacity_orig > READ_ONCE(d.rd->max_cpu_capacity))
            WRITE_ONCE(d.rd->max_cpu_capacity, rq->cpu_capacity_orig);
        cpu_attach_domain(d.sd[i], d.rd, i);
    }
    rcu_read_unlock();

    if (has_asym)
        sched_asym_cpucapacity++;
    ret = 0;
error:
    __free_domain_allocs(&d, true, cpu_map);
    return ret;
}

// ---- Partitions ----

static struct cpumask *doms_cur;
static int ndoms_cur;
static struct sched_domain_attr *dattr_cur;
static struct cpumask fallback_doms;

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
    return static_cast<struct cpumask *>(kcalloc(ndoms, sizeof(struct cpumask), GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int ndoms) { kfree(doms); }

static bool dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *nw, int idx_new)
{
    int a = cur ? cur[idx_cur].relax_domain_level : -1;
    int b = nw ? nw[idx_new].relax_domain_level : -1;
    return a == b;
}

static void detach_destroy_domains(const struct cpumask *cpu_map)
{
    unsigned int cpu = cpumask_first(cpu_map);
    if (READ_ONCE(per_cpu(sd_asym_cpucapacity, cpu)))
        sched_asym_cpucapacity--;
    rcu_read_lock();
    int i;
    for_each_cpu(i, cpu_map)
        cpu_attach_domain(nullptr, &def_root_domain, i);
    rcu_read_unlock();
}

void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
    bool has_changed = topology_update_cpu_topology() != 0;
    int i, j, n;

    if (has_changed)
        asym_cpu_capacity_scan();

    if (!doms_new) {
        WARN_ON_ONCE(dattr_new);
        ndoms_new = 0;
        doms_new = alloc_sched_domains(1);
        if (doms_new) {
            ndoms_new = 1;
            cpumask_and(&doms_new[0], cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
        }
    }

    // Keep the partitions that stay as they are; detach the others.
    for (i = 0; i < ndoms_cur; i++) {
        bool matched = false;
        for (j = 0; j < ndoms_new && !has_changed; j++) {
            if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
                dl_clear_root_domain(cpu_rq(cpumask_first(&doms_cur[i]))->rd);
                matched = true;
                break;
            }
        }
        if (!matched)
            detach_destroy_domains(&doms_cur[i]);
    }

    n = ndoms_cur;
    if (!doms_new) {
        n = 0;
        doms_new = &fallback_doms;
        cpumask_and(doms_new, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
        ndoms_new = 1;
    }

    for (i = 0; i < ndoms_new; i++) {
        bool matched = false;
        for (j = 0; j < n && !has_changed; j++) {
            if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j)) {
                matched = true;
                break;
            }
        }
        if (!matched)
            build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
    }

    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
}

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
    mutex_lock(&sched_domains_mutex);
    partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
    mutex_unlock(&sched_domains_mutex);
}

int sched_init_domains(const struct cpumask *cpu_map)
{
    cpumask_clear(&fallback_doms);
    topology_update_cpu_topology();
    asym_cpu_capacity_scan();
    sched_smp_topology_fixed = true;
    ndoms_cur = 1;
    doms_cur = alloc_sched_domains(ndoms_cur);
    if (!doms_cur)
        doms_cur = &fallback_doms;
    cpumask_and(doms_cur, cpu_map, housekeeping_cpumask(HK_TYPE_DOMAIN));
    return build_sched_domains(doms_cur, nullptr);
}

// Asymmetric packing prefers the CPU with the highest priority; by default
// the lowest-numbered one.
__weak int arch_asym_cpu_priority(int cpu) { return -cpu; }
