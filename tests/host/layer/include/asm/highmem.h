#pragma once
// Host stand-in for the persistent kmap pool's page-table side: a slot's
// "entry" records the page it maps, and the pool addresses are never
// dereferenced. The TLB flush is counted through asm/tlbflush.h.
#include <norix/mm.h>
#include <asm/tlbflush.h>

#define PKMAP_BASE 0xbfe00000UL
#define PKMAP_NR(virt) (((virt) - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr) (PKMAP_BASE + ((unsigned long)(nr) << PAGE_SHIFT))

inline struct page *host_pkmap_ptes[512];
inline unsigned long host_pkmap_cache_flushes;

static inline void flush_cache_kmaps(void) { host_pkmap_cache_flushes++; }
static inline void pkmap_set_pte(unsigned int nr, struct page *page, unsigned long prot) { host_pkmap_ptes[nr] = page; }
static inline void pkmap_clear_pte(unsigned int nr) { host_pkmap_ptes[nr] = nullptr; }
static inline struct page *pkmap_pte_page(unsigned int nr) { return host_pkmap_ptes[nr]; }
