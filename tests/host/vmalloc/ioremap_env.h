#pragma once
// What the architecture's mapping code needs of the rest of the kernel in
// host tests: no RAM in the ranges used, every memory type known, page-table
// writes counted, start-up allocations from the heap and a first-level table
// the tests can fill.
#include <asm/mach/map.h>
#include <vector>

extern int host_io_maps;
extern std::vector<struct map_desc> host_created_mappings;
