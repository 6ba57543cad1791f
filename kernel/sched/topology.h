#pragma once
// Scheduling domains, groups and root domains: how load balancing and
// wake-up placement see the machine (topology.cpp builds them; balance*.cpp
// and nohz.cpp read them under RCU).
#include "sched.h"
#include <norix/cpumask.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/rcupdate.h>
#include <norix/topology.h>
#include <norix/types.h>

// Domain flags.
#define SD_BALANCE_NEWIDLE 0x0001
#define SD_BALANCE_EXEC 0x0002
#define SD_BALANCE_FORK 0x0004
#define SD_BALANCE_WAKE 0x0008
#define SD_WAKE_AFFINE 0x0010
#define SD_ASYM_CPUCAPACITY 0x0020
#define SD_ASYM_CPUCAPACITY_FULL 0x0040
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_PKG_RESOURCES 0x0100
#define SD_SERIALIZE 0x0200
#define SD_ASYM_PACKING 0x0400
#define SD_PREFER_SIBLING 0x0800
#define SD_OVERLAP 0x1000
#define SD_NUMA 0x2000
// What a topology level may contribute, what a level shares with its
// child, and what means nothing without two groups to balance between.
#define SD_TOPOLOGY_FLAGS_MASK 0x2580
#define SD_SHARED_CHILD_MASK 0x019F
#define SD_DEGENERATE_GROUPS_MASK 0x3FEF

struct sched_domain_shared {
    atomic_t ref;
    atomic_t nr_busy_cpus;
    int has_idle_cores;
    int nr_idle_scan;
};

struct sched_group_capacity {
    atomic_t ref;
    unsigned long capacity;
    unsigned long min_capacity, max_capacity;
    unsigned long next_update;
    int imbalance; // affinity kept this group from being balanced
    struct cpumask balance_mask;
};

struct sched_group {
    struct sched_group *next; // circular
    atomic_t ref;
    unsigned int group_weight;
    unsigned int cores;
    struct sched_group_capacity *sgc;
    int asym_prefer_cpu;
    int flags; // the child domain's flags
    struct cpumask cpumask;
};

struct sd_data;

struct sched_domain {
    struct sched_domain *parent, *child;
    struct sched_group *groups;
    unsigned long min_interval, max_interval; // ms
    unsigned int busy_factor;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    unsigned int imb_numa_nr;
    int nohz_idle;
    int flags;
    int level;
    unsigned long last_balance;
    unsigned int balance_interval; // ms
    unsigned int nr_balance_failed;
    u64 max_newidle_lb_cost;
    unsigned long last_decay_max_lb_cost;
    u64 avg_scan_cost;
    union {
        struct sd_data *private_; // while being built
        struct callback_head rcu; // while being freed
    };
    struct sched_domain_shared *shared;
    unsigned int span_weight;
    struct cpumask span;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }
static inline struct cpumask *sched_group_span(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *group_balance_mask(struct sched_group *sg) { return &sg->sgc->balance_mask; }
int group_balance_cpu(struct sched_group *sg);

struct sched_domain_attr {
    int relax_domain_level; // -1: the default
};

struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;
    struct callback_head rcu;
    struct cpumask span;
    struct cpumask online;
    int overload;
    int overutilized;
    struct cpumask dlo_mask;
    atomic_t dlo_count;
    u64 visit_gen;
    int rto_cpu;
    struct cpumask rto_mask;
    unsigned long max_cpu_capacity;
    void *pd;
};

extern struct root_domain def_root_domain;
extern struct mutex sched_domains_mutex;

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

// The objects of one level being built, one slot per CPU.
struct sd_data {
    struct sched_domain *sd[NR_CPUS];
    struct sched_domain_shared *sds[NR_CPUS];
    struct sched_group *sg[NR_CPUS];
    struct sched_group_capacity *sgc[NR_CPUS];
};

#define SDTL_OVERLAP 0x01
struct sched_domain_topology_level {
    sched_domain_mask_f mask;
    sched_domain_flags_f sd_flags;
    int flags;
    int numa_level;
    struct sd_data data;
};

// The per-CPU shortcuts, published under RCU.
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_packing);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);

// Counted switch: some domain has CPUs of different capacities.
extern int sched_asym_cpucapacity;
extern int sched_domain_level_max;
extern int default_relax_domain_level;

#define for_each_domain(cpu, __sd) \
    for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

// The highest domain of cpu having flag, stopping at the first without it.
static inline struct sched_domain *highest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd, *hsd = nullptr;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

static inline struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (sd->flags & flag)
            break;
    }
    return sd;
}

static inline bool cpus_share_cache(int a, int b)
{
    if (a == b)
        return true;
    return per_cpu(sd_llc_id, a) == per_cpu(sd_llc_id, b);
}


int sched_init_domains(const struct cpumask *cpu_map);
void init_defrootdomain(void);
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
void set_sched_topology(struct sched_domain_topology_level *tl);
// The deadline class's per-root-domain bandwidth total, cleared when a
// partition survives a rebuild.
void dl_clear_root_domain(struct root_domain *rd);

// Run queues entering and leaving their root domain's online set.
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
