// Cache maintenance for DMA by devices that do not snoop the CPU caches:
// page by page over the physical range, through a temporary mapping for
// high pages.
#include <norix/dma-mapping.h>
#include <norix/highmem.h>
#include <asm/cacheflush.h>
#include <norix/dma-direct.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/vmalloc.h>
#include <norix/bug.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

template <typename Op>
static void dma_cache_maint(phys_addr_t paddr, size_t size, Op op)
{
    while (size) {
        struct page *page = phys_to_page(paddr);
        size_t off = offset_in_page(paddr);
        size_t len = PAGE_SIZE - off < size ? PAGE_SIZE - off : size;
        char *vaddr = static_cast<char *>(kmap_local_page(page));
        op(vaddr + off, len);
        kunmap_local(vaddr);
        paddr += len;
        size -= len;
    }
}

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
    dma_cache_maint(paddr, size, [dir](const void *start, size_t len) { cpu_cache.dma_map_area(start, len, dir); });
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
    if (dir == DMA_TO_DEVICE)
        return;
    dma_cache_maint(paddr, size, [dir](const void *start, size_t len) { cpu_cache.dma_unmap_area(start, len, dir); });
}

// Coherent buffers for devices that do not snoop: pages flushed out of the
// caches once, then used only through an uncached (bufferable) mapping of
// their own, so that no cache line can later overwrite what the device
// wrote. Write-combining is the same memory type on this processor.
void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    // Building the mapping may sleep: callers that cannot are served from
    // the pool mapped at start-up.
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        struct page *page;
        void *cpu_addr = dma_alloc_from_pool(dev, size, &page, gfp);
        if (cpu_addr)
            *dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
        return cpu_addr;
    }
    void *linear = alloc_pages_exact(size, (gfp & ~(__GFP_HIGHMEM | __GFP_DMA | __GFP_DMA32)) | __GFP_ZERO);
    if (!linear)
        return nullptr;
    *dma_handle = phys_to_dma_direct(dev, __pa(linear));
    if (*dma_handle != DMA_ADDR_INVALID && static_cast<u64>(*dma_handle) + size - 1 <= dev->coherent_dma_mask) {
        dmac_flush_range(linear, static_cast<char *>(linear) + size);
        void *cpu_addr = dma_common_contiguous_remap(virt_to_page(linear), size,
                                                     dma_pgprot(dev, pgprot_kernel | SWPTE_XN, attrs),
                                                     __builtin_return_address(0));
        if (cpu_addr)
            return cpu_addr;
    }
    free_pages_exact(linear, size);
    return nullptr;
}

void arch_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    if (dma_free_from_pool(dev, cpu_addr, PAGE_ALIGN(size)))
        return;
    struct vm_struct *area = find_vm_area(cpu_addr);
    if (!area || !(area->flags & VM_DMA_COHERENT)) {
        WARN(1, "Freeing invalid buffer %p\n", cpu_addr);
        return;
    }
    void *linear = page_address(vmalloc_to_page(cpu_addr));
    dma_common_free_remap(cpu_addr, size);
    free_pages_exact(linear, PAGE_ALIGN(size));
}
