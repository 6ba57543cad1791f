// CPU topology from MPIDR and relative capacities from the device tree.
#include <norix/topology.h>
#include <norix/init.h>
#include <norix/slab.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <asm/cputype.h>
#include <asm/proc-fns.h>
#include <asm/smp_plat.h>

// Until the topology is read each CPU is its own only sibling.
static constexpr struct cpu_topology topology_reset(unsigned int cpu)
{
    struct cpu_topology t = { -1, -1, -1, {}, {} };
    t.thread_sibling.bits[0] = 1UL << cpu;
    t.core_sibling.bits[0] = 1UL << cpu;
    return t;
}
static_assert(NR_CPUS == 2);
struct cpu_topology cpu_topology[NR_CPUS] = { topology_reset(0), topology_reset(1) };
DEFINE_PER_CPU(unsigned long, cpu_scale) = SCHED_CAPACITY_SCALE;

void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity) { *per_cpu_ptr(&cpu_scale, cpu) = capacity; }

const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &cpu_topology[cpu].thread_sibling; }
const struct cpumask *topology_core_cpumask(unsigned int cpu) { return &cpu_topology[cpu].core_sibling; }

// The package siblings: the cores of this board share their last-level
// cache, and no cache information narrows the group. While a sibling is
// only half taken in or out (the masks follow the online CPUs), the online
// CPUs stand in.
const struct cpumask *cpu_coregroup_mask(int cpu)
{
    const struct cpumask *core = topology_core_cpumask(cpu);
    return cpumask_subset(core, cpu_online_mask) ? core : cpu_online_mask;
}

// The topology is read once per CPU from its MPIDR and never changes at
// run time.
int topology_update_cpu_topology(void) { return 0; }

// Relative efficiency of a core per MHz, for boards that give clock
// frequencies rather than capacities.
struct cpu_efficiency {
    const char *compatible;
    unsigned long efficiency;
};
static const struct cpu_efficiency table_efficiency[] = {
    { "arm,cortex-a15", 3891 },
    { "arm,cortex-a7", 2048 },
    { nullptr, 0 },
};

static unsigned long *__cpu_capacity;
#define cpu_capacity(cpu) __cpu_capacity[cpu]
static bool cap_from_dt = true;
static unsigned long middle_capacity = 1;
static u32 raw_capacity_dmips[NR_CPUS];

static struct device_node *cpu_node_of(unsigned int cpu)
{
    for (struct device_node *cn = of_get_next_cpu_node(nullptr); cn; cn = of_get_next_cpu_node(cn)) {
        u32 reg;
        if (!of_property_read_u32(cn, "reg", &reg) && reg == cpu_logical_map(cpu))
            return cn;
    }
    return nullptr;
}

static void __init parse_dt_topology(void)
{
    const struct cpu_efficiency *cpu_eff;
    unsigned long min_capacity = ~0UL, max_capacity = 0;
    unsigned long capacity = 0;
    u32 max_dmips = 0;
    int cpu;

    __cpu_capacity = static_cast<unsigned long *>(kcalloc(nr_cpu_ids, sizeof(*__cpu_capacity), GFP_NOWAIT));
    if (!__cpu_capacity)
        return;

    for_each_possible_cpu(cpu) {
        struct device_node *cn = cpu_node_of(cpu);
        if (!cn) {
            pr_err("missing device node for CPU %d\n", cpu);
            continue;
        }
        u32 dmips;
        if (!of_property_read_u32(cn, "capacity-dmips-mhz", &dmips)) {
            raw_capacity_dmips[cpu] = dmips;
            if (dmips > max_dmips)
                max_dmips = dmips;
            continue;
        }
        cap_from_dt = false;

        for (cpu_eff = table_efficiency; cpu_eff->compatible; cpu_eff++)
            if (of_device_is_compatible(cn, cpu_eff->compatible))
                break;
        if (!cpu_eff->compatible)
            continue;

        int len;
        const u32 *rate = static_cast<const u32 *>(of_get_property(cn, "clock-frequency", &len));
        if (!rate || len != 4) {
            pr_err("%pOF missing clock-frequency property\n", cn);
            continue;
        }
        capacity = (__builtin_bswap32(*rate) >> 20) * cpu_eff->efficiency;
        if (capacity > max_capacity)
            max_capacity = capacity;
        if (capacity < min_capacity)
            min_capacity = capacity;
        cpu_capacity(cpu) = capacity;
    }

    if (cap_from_dt) {
        // Capacities from the tree: the biggest CPU gets the full scale.
        if (max_dmips)
            for_each_possible_cpu(cpu)
                topology_set_cpu_scale(cpu, (unsigned long)raw_capacity_dmips[cpu] * SCHED_CAPACITY_SCALE / max_dmips);
    } else if (4 * max_capacity < (3 * (max_capacity + min_capacity))) {
        middle_capacity = (min_capacity + max_capacity) >> (SCHED_CAPACITY_SHIFT + 1);
    } else {
        middle_capacity = ((max_capacity / 3) >> (SCHED_CAPACITY_SHIFT - 1)) + 1;
    }
}

static void update_cpu_capacity(unsigned int cpu)
{
    if (!__cpu_capacity || !cpu_capacity(cpu) || cap_from_dt)
        return;
    topology_set_cpu_scale(cpu, cpu_capacity(cpu) / middle_capacity);
    pr_info("CPU%u: update cpu_capacity %lu\n", cpu, topology_get_cpu_scale(cpu));
}

static void update_siblings_masks(unsigned int cpuid)
{
    struct cpu_topology *cpuid_topo = &cpu_topology[cpuid];
    int cpu;

    for_each_online_cpu(cpu) {
        struct cpu_topology *cpu_topo = &cpu_topology[cpu];
        if (cpuid_topo->package_id != cpu_topo->package_id)
            continue;
        cpumask_set_cpu(cpuid, &cpu_topo->core_sibling);
        cpumask_set_cpu(cpu, &cpuid_topo->core_sibling);
        if (cpuid_topo->core_id != cpu_topo->core_id)
            continue;
        cpumask_set_cpu(cpuid, &cpu_topo->thread_sibling);
        cpumask_set_cpu(cpu, &cpuid_topo->thread_sibling);
    }
}

void store_cpu_topology(unsigned int cpuid)
{
    struct cpu_topology *cpuid_topo = &cpu_topology[cpuid];
    unsigned int mpidr;

    if (cpuid_topo->package_id != -1)
        goto topology_populated;

    mpidr = read_cpuid_mpidr();
    if ((mpidr & MPIDR_SMP_BITMASK) == MPIDR_SMP_VALUE) {
        if (mpidr & MPIDR_MT_BITMASK) {
            cpuid_topo->thread_id = MPIDR_AFFINITY_LEVEL(mpidr, 0);
            cpuid_topo->core_id = MPIDR_AFFINITY_LEVEL(mpidr, 1);
            cpuid_topo->package_id = MPIDR_AFFINITY_LEVEL(mpidr, 2);
        } else {
            cpuid_topo->thread_id = -1;
            cpuid_topo->core_id = MPIDR_AFFINITY_LEVEL(mpidr, 0);
            cpuid_topo->package_id = MPIDR_AFFINITY_LEVEL(mpidr, 1);
        }
    } else {
        // A uniprocessor core.
        cpuid_topo->thread_id = -1;
        cpuid_topo->core_id = 0;
        cpuid_topo->package_id = -1;
    }

    update_cpu_capacity(cpuid);
    pr_info("CPU%u: thread %d, cpu %d, socket %d, mpidr %x\n", cpuid, cpuid_topo->thread_id,
            cpuid_topo->core_id, cpuid_topo->package_id, mpidr);

topology_populated:
    update_siblings_masks(cpuid);
}

static void clear_cpu_topology(unsigned int cpu)
{
    struct cpu_topology *cpu_topo = &cpu_topology[cpu];
    cpumask_clear(&cpu_topo->core_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->core_sibling);
    cpumask_clear(&cpu_topo->thread_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->thread_sibling);
}

void remove_cpu_topology(unsigned int cpu)
{
    int sibling;
    for_each_cpu(sibling, topology_core_cpumask(cpu))
        cpumask_clear_cpu(cpu, &cpu_topology[sibling].core_sibling);
    for_each_cpu(sibling, topology_sibling_cpumask(cpu))
        cpumask_clear_cpu(cpu, &cpu_topology[sibling].thread_sibling);
    clear_cpu_topology(cpu);
}

void __init init_cpu_topology(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        struct cpu_topology *cpu_topo = &cpu_topology[cpu];
        cpu_topo->thread_id = -1;
        cpu_topo->core_id = -1;
        cpu_topo->package_id = -1;
        clear_cpu_topology(cpu);
    }
    smp_wmb();
    parse_dt_topology();
}

// Late processor-bug checks, on each CPU as it starts.
void check_other_bugs(void)
{
    if (processor.check_bugs)
        processor.check_bugs();
}
