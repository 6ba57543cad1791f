#pragma once
// Temporary mappings for start-up code, before vmalloc and ioremap exist.
#include <norix/types.h>

#define FIX_BTMAPS_SLOTS 7
#define NR_FIX_BTMAPS 32

void early_ioremap_setup(void);
void early_ioremap_reset(void);
void *early_ioremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
int check_early_ioremap_leak(void);
