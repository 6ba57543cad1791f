// Spread CPUs evenly over a number of groups: present CPUs first, then the
// possible ones that are not present, node by node, keeping thread
// siblings together. This machine has one memory node.
#include <norix/group_cpus.h>
#include <norix/slab.h>
#include <norix/sort.h>
#include <norix/kernel.h>

// The CPU topology code provides each CPU's thread siblings.
const struct cpumask *topology_sibling_cpumask(unsigned int cpu);

namespace {

constexpr unsigned int nr_node_ids = 1;
constexpr unsigned int cpu_to_node(unsigned int cpu) { return 0; }

struct node_groups {
    unsigned int id;
    union {
        unsigned int ngroups;
        unsigned int ncpus;
    };
};

void grp_spread_init_one(struct cpumask *grpmsk, struct cpumask *nmsk, unsigned int cpus_per_grp)
{
    while (cpus_per_grp > 0) {
        unsigned int cpu = cpumask_first(nmsk);
        if (cpu >= nr_cpu_ids)
            return;
        cpumask_clear_cpu(cpu, nmsk);
        cpumask_set_cpu(cpu, grpmsk);
        cpus_per_grp--;

        // Thread siblings land in the same group.
        const struct cpumask *siblmsk = topology_sibling_cpumask(cpu);
        for (int sibl = -1; cpus_per_grp > 0;) {
            sibl = cpumask_next(sibl, siblmsk);
            if ((unsigned int)sibl >= nr_cpu_ids)
                break;
            if (!cpumask_test_and_clear_cpu(sibl, nmsk))
                continue;
            cpumask_set_cpu(sibl, grpmsk);
            cpus_per_grp--;
        }
    }
}

int ncpus_cmp_func(const void *l, const void *r)
{
    const struct node_groups *ln = (const struct node_groups *)l;
    const struct node_groups *rn = (const struct node_groups *)r;
    return ln->ncpus - rn->ncpus;
}

// Share numgrps among the nodes in proportion to their CPUs in cpu_mask,
// at least one group per node with CPUs.
void alloc_nodes_groups(unsigned int numgrps, const struct cpumask *node_to_cpumask,
                        const struct cpumask *cpu_mask, struct cpumask *nmsk, struct node_groups *node_groups)
{
    unsigned int n, remaining_ncpus = 0;

    for (n = 0; n < nr_node_ids; n++) {
        node_groups[n].id = n;
        node_groups[n].ncpus = UINT_MAX;
        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
        unsigned int ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;
        remaining_ncpus += ncpus;
        node_groups[n].ncpus = ncpus;
    }
    numgrps = min(remaining_ncpus, numgrps);

    // Smallest nodes first, so that rounding favours the larger ones.
    sort(node_groups, nr_node_ids, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);
    for (n = 0; n < nr_node_ids; n++) {
        unsigned int ngroups, ncpus;

        if (node_groups[n].ncpus == UINT_MAX)
            continue;
        WARN_ON_ONCE(numgrps == 0);
        ncpus = node_groups[n].ncpus;
        ngroups = max(1U, numgrps * ncpus / remaining_ncpus);
        WARN_ON_ONCE(ngroups > ncpus);
        node_groups[n].ngroups = ngroups;
        remaining_ncpus -= ncpus;
        numgrps -= ngroups;
    }
}

int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps, const struct cpumask *node_to_cpumask,
                        const struct cpumask *cpu_mask, struct cpumask *nmsk, struct cpumask *masks)
{
    unsigned int i, nodes = 0, done = 0;
    unsigned int last_grp = numgrps, curgrp = startgrp;

    if (cpumask_empty(cpu_mask))
        return 0;

    for (i = 0; i < nr_node_ids; i++)
        if (cpumask_intersects(cpu_mask, &node_to_cpumask[i]))
            nodes++;

    // No more groups than nodes: one group per node, wrapping around.
    if (numgrps <= nodes) {
        for (i = 0; i < nr_node_ids; i++) {
            if (!cpumask_intersects(cpu_mask, &node_to_cpumask[i]))
                continue;
            if (curgrp >= last_grp)
                curgrp = 0;
            cpumask_and(nmsk, cpu_mask, &node_to_cpumask[i]);
            cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
            curgrp++;
        }
        return numgrps;
    }

    struct node_groups *node_groups =
        (struct node_groups *)kcalloc(nr_node_ids, sizeof(struct node_groups), GFP_KERNEL);
    if (!node_groups)
        return -ENOMEM;

    alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, nmsk, node_groups);
    for (i = 0; i < nr_node_ids; i++) {
        struct node_groups *nv = &node_groups[i];
        unsigned int ncpus, v, extra_grps;

        if (nv->ngroups == UINT_MAX)
            continue;
        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
        ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;
        WARN_ON_ONCE(nv->ngroups > ncpus);

        // The first `extra_grps` groups take one CPU more.
        extra_grps = ncpus - nv->ngroups * (ncpus / nv->ngroups);
        for (v = 0; v < nv->ngroups; v++, curgrp++) {
            unsigned int cpus_per_grp = ncpus / nv->ngroups;
            if (extra_grps) {
                cpus_per_grp++;
                --extra_grps;
            }
            if (curgrp >= last_grp)
                curgrp = 0;
            grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
        }
        done += nv->ngroups;
    }
    kfree(node_groups);
    return done;
}

} // namespace

struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
    unsigned int curgrp = 0, nr_present = 0, nr_others = 0;
    struct cpumask *node_to_cpumask, *masks = nullptr;
    cpumask_var_t nmsk, npresmsk;
    int ret = -ENOMEM;

    // No group to fill: the spreading below would write masks[0].
    if (!numgrps)
        return nullptr;
    if (!zalloc_cpumask_var(&nmsk, GFP_KERNEL) || !zalloc_cpumask_var(&npresmsk, GFP_KERNEL))
        return nullptr;

    node_to_cpumask = (struct cpumask *)kcalloc(nr_node_ids, sizeof(struct cpumask), GFP_KERNEL);
    if (!node_to_cpumask)
        return nullptr;
    masks = (struct cpumask *)kcalloc(numgrps, sizeof(*masks), GFP_KERNEL);
    if (!masks)
        goto out;

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        cpumask_set_cpu(cpu, &node_to_cpumask[cpu_to_node(cpu)]);

    // No hotplug lock: a CPU that turns present meanwhile lands in one
    // stage or the other.
    cpumask_copy(npresmsk, cpu_present_mask);

    ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
    if (ret < 0)
        goto out;
    nr_present = ret;

    // The possible but absent CPUs continue after the present ones.
    curgrp = nr_present >= numgrps ? 0 : nr_present;
    cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
    ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
    if (ret >= 0)
        nr_others = ret;

out:
    kfree(node_to_cpumask);
    if (ret < 0) {
        kfree(masks);
        return nullptr;
    }
    WARN_ON(nr_present + nr_others < numgrps);
    return masks;
}
