#pragma once
// Host stand-in for the fixmap: fixed virtual pages below FIXADDR_TOP, one per index, set up
// through the architecture's page tables. Index 0 is unused.
#include <norix/types.h>
#include <asm/page.h>

// Host stand-in: a test points the top at a buffer of its own.
inline unsigned long host_fixaddr_top;
#define FIXADDR_TOP host_fixaddr_top
#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

enum fixed_addresses {
    FIX_EARLYCON_MEM_BASE,
    __end_of_permanent_fixed_addresses,
    // Local kmap slots: 16 per CPU.
    FIX_KMAP_BEGIN = __end_of_permanent_fixed_addresses,
    FIX_KMAP_END = FIX_KMAP_BEGIN + 16 * 2 - 1,
    // The early remapping window shares the same pages; it is used only
    // before the local kmap slots are.
    FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
    FIX_BTMAP_BEGIN = FIX_BTMAP_END + 7 * 32 - 1,
    __end_of_fixed_addresses = FIX_BTMAP_BEGIN + 1
};

#define FIXMAP_PAGE_IO 0x653UL
#define FIXMAP_PAGE_NORMAL 0x200UL
#define FIXMAP_PAGE_RO 0x280UL
#define FIXMAP_PAGE_CLEAR 0UL

// Installs (or with FIXMAP_PAGE_CLEAR removes) the mapping of one fixmap
// page; the architecture provides it.
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, unsigned long prot);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot);
#define KM_MAX_IDX 16
