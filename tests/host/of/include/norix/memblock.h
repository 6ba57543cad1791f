#pragma once
// Test stand-in for the boot memory allocator's interface.
#include <norix/types.h>

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
