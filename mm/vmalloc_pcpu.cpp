// The vm-area side of per-CPU chunks made at run time: mapping a chunk's
// pages into the areas placed by pcpu_get_vm_areas. The
// per-CPU allocator batches its own TLB flushes, so nothing here flushes
// the TLB.
#include "percpu_internal.h"
#include "vmalloc_internal.h"
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/mach/map.h>
#include <asm/pgtable.h>

int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages)
{
    // Kernel read-write data, never executed.
    return vmap_pages_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT), pgprot_kernel | SWPTE_XN,
                                    pages, PAGE_SHIFT);
}

void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
    vunmap_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT));
}

// The same cache maintenance as any other kernel mapping.
void pcpu_flush_cache_vmap(unsigned long start, unsigned long end) { flush_cache_vmap(start, end); }
void pcpu_flush_cache_vunmap(unsigned long start, unsigned long end) { flush_cache_vunmap(start, end); }
