// Placeholders for calls the scheduler and I/O-priority code makes into
// work that has not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/blkdev.h>

#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/uio.h>

#include <norix/dma-direct.h>
#include <norix/vmalloc.h>
#include <asm/cacheflush.h>

// The architecture's coherent allocator for devices that do not snoop
// (ARM DMA support): until it lands, low pages written back and
// invalidated once, so that no dirty line can later overwrite what the
// device wrote.
__weak void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    void *cpu_addr = alloc_pages_exact(size, (gfp & ~(__GFP_HIGHMEM | __GFP_DMA | __GFP_DMA32)) | __GFP_ZERO);
    if (!cpu_addr)
        return nullptr;
    *dma_handle = phys_to_dma_direct(dev, __pa(cpu_addr));
    if (*dma_handle == DMA_ADDR_INVALID || static_cast<u64>(*dma_handle) + size - 1 > dev->coherent_dma_mask) {
        free_pages_exact(cpu_addr, size);
        return nullptr;
    }
    dmac_flush_range(cpu_addr, static_cast<char *>(cpu_addr) + size);
    return cpu_addr;
}

// ARM DMA support: gives back what arch_dma_alloc took.
__weak void arch_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    free_pages_exact(cpu_addr, size);
}

// Remapping of contiguous pages (the DMA remap helpers): a kernel mapping
// of the pages.
__weak void *dma_common_contiguous_remap(struct page *page, size_t size, pgprot_t prot, const void *caller)
{
    unsigned int count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    auto **pages = static_cast<struct page **>(kmalloc_array(count, sizeof(struct page *), GFP_KERNEL));
    if (!pages)
        return nullptr;
    for (unsigned int i = 0; i < count; i++)
        pages[i] = page + i;
    void *vaddr = vmap(pages, count, VM_DMA_COHERENT, prot);
    kfree(pages);
    return vaddr;
}
