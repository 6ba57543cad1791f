#pragma once
// Test stand-in for the fixed mappings: the test decides where a slot
// points and records what was mapped there.
#include <norix/types.h>

enum fixed_addresses { FIX_EARLYCON_MEM_BASE, __end_of_permanent_fixed_addresses };
unsigned long set_fixmap_io(enum fixed_addresses idx, phys_addr_t phys);
unsigned long fix_to_virt(enum fixed_addresses idx);
