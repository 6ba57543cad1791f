#pragma once
// Fixed virtual mappings: single pages at addresses known at compile time,
// usable before any allocator exists. Slot i lives at FIXADDR_TOP - i pages.
#include <asm/page.h>
#include <norix/types.h>

#define FIXADDR_START 0xffc80000UL
#define FIXADDR_END 0xfff00000UL
#define FIXADDR_TOP (FIXADDR_END - PAGE_SIZE)

#define KM_MAX_IDX 16
#define FIX_NR_CPUS 2
#define NR_FIX_BTMAPS 32
#define FIX_BTMAPS_SLOTS 7

enum fixed_addresses {
    FIX_EARLYCON_MEM_BASE,
    __end_of_permanent_fixed_addresses,

    // Short-lived local kmaps, 16 per CPU.
    FIX_KMAP_BEGIN = __end_of_permanent_fixed_addresses,
    FIX_KMAP_END = FIX_KMAP_BEGIN + (KM_MAX_IDX * FIX_NR_CPUS) - 1,

    FIX_TEXT_POKE0,
    FIX_TEXT_POKE1,
    __end_of_fixmap_region,

    // Early I/O remapping shares the kmap window: it is only used before
    // the kmap slots are.
    FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
    FIX_BTMAP_BEGIN = FIX_BTMAP_END + NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS - 1,
    __end_of_early_ioremap_region,
};
#define __end_of_fixed_addresses __end_of_early_ioremap_region
static_assert(__end_of_fixed_addresses == 225);
static_assert(FIX_TEXT_POKE0 == 33);

// Device memory, shared, not executable, kernel read-write: the software
// entry bits of MT_IO_SHARED. Usable before the memory types are built.
#define FIXMAP_PAGE_IO 0x653u
#define FIXMAP_PAGE_CLEAR 0u
// Normal memory needs the kernel protection, known only once the memory
// types are built; until then these are refused by __set_fixmap.
extern u32 pgprot_kernel;
#define FIXMAP_PAGE_NORMAL (pgprot_kernel | 0x200u)     // kernel, not executable
#define FIXMAP_PAGE_RO (FIXMAP_PAGE_NORMAL | 0x80u)     // and read-only

static constexpr unsigned long __fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT); }
static constexpr unsigned int __virt_to_fix(unsigned long addr) { return (FIXADDR_TOP - (addr & PAGE_MASK)) >> PAGE_SHIFT; }
#define fix_to_virt(idx) __fix_to_virt(idx)
#define virt_to_fix(addr) __virt_to_fix(addr)

void early_fixmap_init(void);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot);
// The early I/O remapping code installs its slots through this name.
static inline void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, unsigned long prot)
{
    __set_fixmap(idx, phys, (u32)prot);
}

// Maps the page holding phys as device memory at the slot; returns the
// virtual address of phys itself (its offset within the page kept).
static inline unsigned long set_fixmap_io(enum fixed_addresses idx, phys_addr_t phys)
{
    __set_fixmap(idx, phys & PAGE_MASK, FIXMAP_PAGE_IO);
    return fix_to_virt(idx) + (phys & ~PAGE_MASK);
}
#define set_fixmap(idx, phys) __set_fixmap(idx, phys, FIXMAP_PAGE_IO)
#define clear_fixmap(idx) __set_fixmap(idx, 0, FIXMAP_PAGE_CLEAR)
