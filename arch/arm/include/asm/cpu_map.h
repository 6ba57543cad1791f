#pragma once
// Building the logical CPU map from the device tree's CPU nodes.
#include <norix/types.h>


// hwids: the "reg" of each CPU node in tree order; boot_mpidr: the boot
// CPU's affinity bits. On success fills map[0..count) (the boot CPU at 0)
// and returns count; returns 0 when the default map must stay, after the
// warning that says why.
unsigned int arm_dt_build_cpu_map(const u64 *hwids, unsigned int n, u32 boot_mpidr, u32 *map);
