// The atomic pool: coherent memory for non-coherent devices asked for by
// callers that cannot sleep. Such memory needs an uncached mapping of its
// own, and building one may sleep, so one region is flushed out of the
// caches and mapped at start-up, and allocations are carved from it.
#include <norix/dma-mapping.h>
#include <norix/dma-direct.h>
#include <norix/genalloc.h>
#include <norix/gfp.h>
#include <norix/init.h>
#include <norix/mm.h>
#include <norix/mm_remap.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/log2.h>
#include <asm/cacheflush.h>

static struct gen_pool *atomic_pool;

// Enough for the descriptor rings and buffers drivers set up from
// interrupt context.
static constexpr size_t ATOMIC_POOL_SIZE = 256 * 1024;

static int __init dma_atomic_pool_init(void)
{
    unsigned int order = order_base_2(ATOMIC_POOL_SIZE >> PAGE_SHIFT);
    struct page *page = alloc_pages(GFP_KERNEL, order);
    if (!page)
        return -ENOMEM;
    void *linear = page_address(page);
    // No line of the cached alias may later be written back over what a
    // device wrote.
    dmac_flush_range(linear, static_cast<char *>(linear) + ATOMIC_POOL_SIZE);
    void *addr = dma_common_contiguous_remap(page, ATOMIC_POOL_SIZE, pgprot_dmacoherent(dma_kernel_pgprot()),
                                             __builtin_return_address(0));
    struct gen_pool *pool = addr ? gen_pool_create(PAGE_SHIFT, -1) : nullptr;
    if (!pool || gen_pool_add_virt(pool, (unsigned long)addr, page_to_phys(page), ATOMIC_POOL_SIZE, -1)) {
        if (pool)
            gen_pool_destroy(pool);
        if (addr)
            dma_common_free_remap(addr, ATOMIC_POOL_SIZE);
        __free_pages(page, order);
        pr_err("DMA: failed to allocate %zu KiB pool for atomic coherent allocation\n", ATOMIC_POOL_SIZE / 1024);
        return -ENOMEM;
    }
    atomic_pool = pool;
    return 0;
}
postcore_initcall(dma_atomic_pool_init);

void *dma_alloc_from_pool(struct device *dev, size_t size, struct page **ret_page, gfp_t gfp)
{
    (void)gfp;
    if (!atomic_pool) {
        WARN(1, "coherent pool not initialised!\n");
        return nullptr;
    }
    unsigned long addr = gen_pool_alloc(atomic_pool, size);
    if (!addr)
        return nullptr;
    phys_addr_t phys = gen_pool_virt_to_phys(atomic_pool, addr);
    // The pool lies in low memory, but a device may reach less.
    if (phys_to_dma(dev, phys) + size - 1 > dev->coherent_dma_mask) {
        gen_pool_free(atomic_pool, addr, size);
        return nullptr;
    }
    *ret_page = pfn_to_page(PHYS_PFN(phys));
    memset(reinterpret_cast<void *>(addr), 0, size);
    return reinterpret_cast<void *>(addr);
}

bool dma_free_from_pool(struct device *dev, void *start, size_t size)
{
    (void)dev;
    if (!atomic_pool || !gen_pool_has_addr(atomic_pool, (unsigned long)start, size))
        return false;
    gen_pool_free(atomic_pool, (unsigned long)start, size);
    return true;
}
