// Placeholders for calls the DMA and virtio code makes into work that has
// not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/dma-mapping.h>

// Per-device coherent pools (reserved-memory DMA pools): no device has one
// yet, so the pool never answers.
__weak bool dma_alloc_from_dev_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
    return false;
}

// Per-device coherent pools: nothing was allocated from one.
__weak bool dma_release_from_dev_coherent(struct device *dev, int order, void *vaddr) { return false; }

#include <norix/log2.h>

// Per-device coherent pools: no pool owns a mapping.
__weak bool dma_mmap_from_dev_coherent(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, size_t size,
                                       int *ret)
{
    return false;
}

// Contiguous (CMA) areas: none yet, so blocks come from the page
// allocator, and go back to it.
__weak struct page *dma_alloc_contiguous(struct device *dev, size_t size, gfp_t gfp) { return nullptr; }
__weak void dma_free_contiguous(struct device *dev, struct page *page, size_t size)
{
    __free_pages(page, order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT));
}
