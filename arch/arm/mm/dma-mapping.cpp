// Cache maintenance for DMA by devices that do not snoop the CPU caches:
// page by page over the physical range, through a temporary mapping for
// high pages.
#include <norix/dma-mapping.h>
#include <norix/highmem.h>
#include <asm/cacheflush.h>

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
