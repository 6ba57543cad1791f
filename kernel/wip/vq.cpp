// Placeholders for calls the scheduler and I/O-priority code makes into
// work that has not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/blkdev.h>

// Request statistics (the block statistics code): until it lands, turning
// accounting on only asks blk-mq to record issue times.
__weak void blk_stat_enable_accounting(struct request_queue *q) { blk_queue_flag_set(QUEUE_FLAG_STATS, q); }

// Request statistics: accounting off again.
__weak void blk_stat_disable_accounting(struct request_queue *q) { blk_queue_flag_clear(QUEUE_FLAG_STATS, q); }

#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/uio.h>

// Page extraction from an iterator (the iterator code): until it lands,
// pins the pages under the current segment of a user-backed iterator and
// advances past them; other iterators are refused.
__weak ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                      unsigned int maxpages, unsigned int extraction_flags, size_t *offset0)
{
    if (!user_backed_iter(i) || !i->count)
        return -EFAULT;
    const struct iovec *iov = iter_iov(i);
    while (i->iov_offset == iov->iov_len) {
        iov++;
        i->__iov = iov;
        i->nr_segs--;
        i->iov_offset = 0;
    }
    unsigned long addr = reinterpret_cast<unsigned long>(iov->iov_base) + i->iov_offset;
    size_t len = iov->iov_len - i->iov_offset;
    if (len > i->count)
        len = i->count;
    if (len > maxsize)
        len = maxsize;
    size_t offset = addr & ~PAGE_MASK;
    unsigned int nr = (offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (nr > maxpages) {
        nr = maxpages;
        len = nr * PAGE_SIZE - offset;
    }
    if (!*pages) {
        *pages = static_cast<struct page **>(kmalloc_array(nr, sizeof(struct page *), GFP_KERNEL));
        if (!*pages)
            return -ENOMEM;
    }
    unsigned int gup_flags = iov_iter_rw(i) == ITER_DEST ? FOLL_WRITE : 0;
    int got = pin_user_pages_fast(addr & PAGE_MASK, nr, gup_flags, *pages);
    if (got <= 0)
        return got ? got : -EFAULT;
    if (static_cast<unsigned int>(got) < nr)
        len = got * PAGE_SIZE - offset;
    *offset0 = offset;
    iov_iter_advance(i, len);
    return len;
}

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
