#pragma once
// Host stand-in for the linear map: a test backs a range of "physical"
// memory with a host buffer and sets the offset between the two, and the
// first frame of RAM that the memory map starts at.
#include <norix/types.h>
#include <asm/page.h>

inline unsigned long host_phys_virt_offset;
inline unsigned long host_phys_pfn_offset;
#define PHYS_PFN_OFFSET host_phys_pfn_offset
#define ARCH_PFN_OFFSET PHYS_PFN_OFFSET
#define PHYS_OFFSET ((phys_addr_t)host_phys_pfn_offset << PAGE_SHIFT)

#define __pa(x) ((phys_addr_t)((unsigned long)(x) - host_phys_virt_offset))
#define __va(x) ((void *)((unsigned long)(x) + host_phys_virt_offset))
static inline phys_addr_t virt_to_phys(const volatile void *x) { return __pa(x); }
static inline void *phys_to_virt(phys_addr_t x) { return __va(x); }
#define VMALLOC_END 0xff800000UL
#define TASK_SIZE 0xbf000000UL
