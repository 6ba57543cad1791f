#pragma once
// Memory bring-up entry points of the architecture, in the order setup_arch
// calls them, and the RAM-bank checks they share.
#include <norix/types.h>

struct machine_desc;

[[nodiscard]] int arm_add_memory(u64 start, u64 size);
int early_mem(char *p);

void early_ioremap_init(void);
void early_mm_init(const struct machine_desc *mdesc);
void adjust_lowmem_bounds(void);
void arm_memblock_init(const struct machine_desc *mdesc);
void paging_init(const struct machine_desc *mdesc);
void bootmem_init(void);
phys_addr_t arm_memblock_steal(phys_addr_t size, phys_addr_t align);

// Physical end of low memory: the linear map covers PHYS_OFFSET up to here.
extern phys_addr_t arm_lowmem_limit;
