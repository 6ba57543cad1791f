#pragma once
// Host build: the logical-to-physical CPU map is the test's.
#include <norix/types.h>
#include <norix/smp.h>
extern u32 __cpu_logical_map[NR_CPUS];
#define cpu_logical_map(cpu) __cpu_logical_map[cpu]
