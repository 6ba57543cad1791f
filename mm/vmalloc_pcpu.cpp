// The vm-area side of per-CPU chunks made at run time: releasing the areas
// placed by pcpu_get_vm_areas, and mapping a chunk's pages into them. The
// per-CPU allocator batches its own TLB flushes, so nothing here flushes
// the TLB.
#include "percpu_internal.h"
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/mach/map.h>
#include <asm/pgtable.h>

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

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

// Caches that do not alias need only the new entries made visible to the
// table walk; aliasing ones must not keep lines of another virtual view.
void pcpu_flush_cache_vmap(unsigned long start, unsigned long end)
{
    if (!(cacheid & CACHEID_VIPT_NONALIASING))
        flush_cache_all();
    else
        dsb(ishst);
}

void pcpu_flush_cache_vunmap(unsigned long start, unsigned long end)
{
    if (!(cacheid & CACHEID_VIPT_NONALIASING))
        flush_cache_all();
}
