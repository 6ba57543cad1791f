#pragma once
// Kernel virtual layout and the linear map of low memory.
#include <norix/types.h>
#include <asm/page.h>

#define PAGE_OFFSET 0xc0000000UL
#define TASK_SIZE 0xbf000000UL
#define MODULES_VADDR 0xbf000000UL
#define MODULES_END 0xbfe00000UL
// The persistent kmap pool sits just below the linear map.
#define PKMAP_BASE 0xbfe00000UL
#define VMALLOC_END 0xff800000UL
// Largest amount of RAM that the linear map may cover: the vmalloc window
// needs at least 240 MiB above it.
#define VMALLOC_MIN_SIZE (240UL << 20)

// Physical address of the first byte of RAM, recorded by the boot code.
extern phys_addr_t __pv_phys_offset;
#define PHYS_OFFSET __pv_phys_offset
#define PHYS_PFN_OFFSET ((unsigned long)(PHYS_OFFSET >> PAGE_SHIFT))
#define ARCH_PFN_OFFSET PHYS_PFN_OFFSET

static inline phys_addr_t __virt_to_phys(unsigned long x) { return (phys_addr_t)(x - PAGE_OFFSET + PHYS_OFFSET); }
static inline unsigned long __phys_to_virt(phys_addr_t x) { return (unsigned long)(x - PHYS_OFFSET + PAGE_OFFSET); }
#define __pa(x) __virt_to_phys((unsigned long)(x))
#define __va(x) ((void *)__phys_to_virt((phys_addr_t)(x)))
static inline phys_addr_t virt_to_phys(const volatile void *x) { return __pa(x); }
static inline void *phys_to_virt(phys_addr_t x) { return __va(x); }
