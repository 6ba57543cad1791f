#pragma once
// Test stand-in for the boot memory allocator's interface (the names and
// types of the real one, only what the device-tree code calls).
#include <norix/types.h>

#define MEMBLOCK_ALLOC_ANYWHERE ((phys_addr_t)~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define NUMA_NO_NODE (-1)

struct memblock_type {
    unsigned long cnt;
};
struct memblock {
    bool bottom_up;
    struct memblock_type memory;
    struct memblock_type reserved;
};
extern struct memblock memblock;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
static inline void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }
static inline bool memblock_bottom_up(void) { return memblock.bottom_up; }
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
