// The logical CPU numbering from the device tree's /cpus node: the boot CPU
// is always logical 0, the others follow in tree order.
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <asm/cpu_map.h>
#include <asm/cputype.h>

unsigned int arm_dt_build_cpu_map(const u64 *hwids, unsigned int n, u32 boot_mpidr, u32 *map)
{
    u32 tmp_map[NR_CPUS];
    unsigned int cpuidx = 1;
    bool bootcpu_valid = false;

    for (auto &m : tmp_map)
        m = MPIDR_INVALID;

    for (unsigned int node = 0; node < n; node++) {
        u64 hwid = hwids[node];
        unsigned int i;

        // Only affinity levels 0-2 fit the map; a tree with more is not
        // trusted at all.
        if (hwid & ~(u64)MPIDR_HWID_BITMASK)
            return 0;
        for (unsigned int j = 0; j < cpuidx && j < NR_CPUS; j++) {
            if (WARN(tmp_map[j] == hwid, "Duplicate /cpu reg properties in the DT\n"))
                return 0;
        }

        if (hwid == boot_mpidr) {
            i = 0;
            bootcpu_valid = true;
        } else {
            i = cpuidx++;
        }
        if (WARN(cpuidx > NR_CPUS, "DT /cpu %u nodes greater than max cores %u, capping them\n", cpuidx,
                 (unsigned int)NR_CPUS)) {
            cpuidx = NR_CPUS;
            break;
        }
        tmp_map[i] = (u32)hwid;
    }

    if (!bootcpu_valid) {
        pr_warn("DT missing boot CPU MPIDR[23:0], fall back to default cpu_logical_map\n");
        return 0;
    }
    for (unsigned int i = 0; i < cpuidx; i++)
        map[i] = tmp_map[i];
    return cpuidx;
}
