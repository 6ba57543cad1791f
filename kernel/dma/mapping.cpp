// The DMA mapping interface: every call dispatches on the device's
// operations table, or takes the direct path when it has none.
#include <norix/dma-mapping.h>
#include <norix/slab.h>
#include <norix/log2.h>
#include <norix/errno.h>
#include <norix/irqflags.h>
#include <norix/vmalloc.h>
#include <norix/mm_remap.h>
#include <norix/dma-direct.h>


static unsigned int dma_size_order(size_t size) { return order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT); }

dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
                              enum dma_data_direction dir, unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    if (WARN_ON_ONCE(!dev->dma_mask))
        return DMA_ADDR_INVALID;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_map_page(dev, page, offset, size, dir, attrs);
    return ops->map_page(dev, page, offset, size, dir, attrs);
}

void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                          unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_unmap_page(dev, addr, size, dir, attrs);
    else if (ops->unmap_page)
        ops->unmap_page(dev, addr, size, dir, attrs);
}

static int __dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                              unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    if (WARN_ON_ONCE(!dev->dma_mask))
        return 0;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    int ents = ops ? ops->map_sg(dev, sg, nents, dir, attrs) : dma_direct_map_sg(dev, sg, nents, dir, attrs);
    if (ents > 0)
        return ents;
    if (ents == -EINVAL || ents == -ENOMEM || ents == -EIO || ents == -EREMOTEIO)
        return ents;
    WARN_ON_ONCE(1);
    return -EIO;
}

unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                              unsigned long attrs)
{
    int ret = __dma_map_sg_attrs(dev, sg, nents, dir, attrs);
    return ret < 0 ? 0 : ret;
}

int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs)
{
    int nents = __dma_map_sg_attrs(dev, sgt->sgl, sgt->orig_nents, dir, attrs);
    if (nents < 0)
        return nents;
    sgt->nents = nents;
    return 0;
}

void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                        unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
    else if (ops->unmap_sg)
        ops->unmap_sg(dev, sg, nents, dir, attrs);
}

dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    if (WARN_ON_ONCE(!dev->dma_mask))
        return DMA_ADDR_INVALID;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_map_resource(dev, phys_addr, size, dir, attrs);
    return ops->map_resource ? ops->map_resource(dev, phys_addr, size, dir, attrs) : DMA_ADDR_INVALID;
}

void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                        unsigned long attrs)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->unmap_resource)
        ops->unmap_resource(dev, addr, size, dir, attrs);
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_sync_single_for_cpu(dev, addr, size, dir);
    else if (ops->sync_single_for_cpu)
        ops->sync_single_for_cpu(dev, addr, size, dir);
}

void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_sync_single_for_device(dev, addr, size, dir);
    else if (ops->sync_single_for_device)
        ops->sync_single_for_device(dev, addr, size, dir);
}

void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_sync_sg_for_cpu(dev, sg, nelems, dir);
    else if (ops->sync_sg_for_cpu)
        ops->sync_sg_for_cpu(dev, sg, nelems, dir);
}

void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_sync_sg_for_device(dev, sg, nelems, dir);
    else if (ops->sync_sg_for_device)
        ops->sync_sg_for_device(dev, sg, nelems, dir);
}

bool dma_need_sync(struct device *dev, dma_addr_t dma_addr)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_need_sync(dev, dma_addr);
    return ops->sync_single_for_cpu || ops->sync_single_for_device;
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    WARN_ON_ONCE(!dev->coherent_dma_mask);
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    void *cpu_addr;
    if (dma_alloc_from_dev_coherent(dev, size, dma_handle, &cpu_addr))
        return cpu_addr;
    // The allocator picks the zone from the device's mask.
    gfp &= ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM);
    if (attrs & DMA_ATTRIB_QUIET)
        gfp |= __GFP_NOWARN;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_alloc(dev, size, dma_handle, gfp, attrs);
    return ops->alloc ? ops->alloc(dev, size, dma_handle, gfp, attrs) : nullptr;
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    if (dma_release_from_dev_coherent(dev, dma_size_order(size), cpu_addr))
        return;
    // Freeing may unmap kernel memory, which needs interrupts.
    WARN_ON(irqs_disabled());
    if (!cpu_addr)
        return;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_free(dev, size, cpu_addr, dma_handle, attrs);
    else if (ops->free)
        ops->free(dev, size, cpu_addr, dma_handle, attrs);
}

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
    if (!ops->mmap)
        return -ENXIO;
    return ops->mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
}

int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                          size_t size, unsigned long attrs)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
    if (!ops->get_sgtable)
        return -ENXIO;
    return ops->get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
}

bool dma_can_mmap(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    return !ops || ops->mmap != nullptr;
}

pgprot_t dma_pgprot(struct device *dev, pgprot_t prot, unsigned long attrs)
{
    if (dev->dma_coherent)
        return prot;
    return pgprot_dmacoherent(prot);
}

static bool dma_bad_page_gfp(gfp_t gfp)
{
    return gfp & (__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM | __GFP_COMP);
}

struct page *dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, enum dma_data_direction dir,
                             gfp_t gfp)
{
    if (WARN_ON_ONCE(!dev->coherent_dma_mask))
        return nullptr;
    if (WARN_ON_ONCE(dma_bad_page_gfp(gfp)))
        return nullptr;
    size = PAGE_ALIGN(size);
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_alloc_pages(dev, size, dma_handle, dir, gfp);
    return ops->alloc_pages_op ? ops->alloc_pages_op(dev, size, dma_handle, dir, gfp) : nullptr;
}

void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
                    enum dma_data_direction dir)
{
    size = PAGE_ALIGN(size);
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        dma_direct_free_pages(dev, size, page, dma_handle, dir);
    else if (ops->free_pages)
        ops->free_pages(dev, size, page, dma_handle, dir);
}

struct sg_table *dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir, gfp_t gfp,
                                         unsigned long attrs)
{
    if (WARN_ON_ONCE(attrs & ~DMA_ATTRIB_SINGLE_PAGES))
        return nullptr;
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->alloc_noncontiguous) {
        struct sg_table *sgt = ops->alloc_noncontiguous(dev, size, dir, gfp, attrs);
        if (sgt)
            sgt->nents = 1;
        return sgt;
    }
    auto *sgt = static_cast<struct sg_table *>(kmalloc(sizeof(struct sg_table), gfp));
    if (!sgt)
        return nullptr;
    if (sg_alloc_table(sgt, 1, gfp))
        goto out_free_sgt;
    {
        struct page *page = dma_alloc_pages(dev, size, &sgt->sgl->dma_address, dir, gfp);
        if (!page)
            goto out_free_table;
        sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
    }
    sgt->nents = 1;
    return sgt;
out_free_table:
    sg_free_table(sgt);
out_free_sgt:
    kfree(sgt);
    return nullptr;
}

void dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->free_noncontiguous) {
        ops->free_noncontiguous(dev, size, sgt, dir);
        return;
    }
    dma_free_pages(dev, size, sg_page(sgt->sgl), sgt->sgl->dma_address, dir);
    sg_free_table(sgt);
    kfree(sgt);
}

// The mapping must lie inside the buffer: its page offset below the page
// count, and no more pages than remain after it.
static bool dma_mmap_fits(struct vm_area_struct *vma, unsigned long count)
{
    return vma->vm_pgoff < count && vma_pages(vma) <= count - vma->vm_pgoff;
}

int dma_mmap_pages(struct device *dev, struct vm_area_struct *vma, size_t size, struct page *page)
{
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    if (!dma_mmap_fits(vma, count))
        return -ENXIO;
    return remap_pfn_range(vma, vma->vm_start, page_to_pfn(page) + vma->vm_pgoff, vma_pages(vma) << PAGE_SHIFT,
                           vma->vm_page_prot);
}

int dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->alloc_noncontiguous) {
        unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
        if (!dma_mmap_fits(vma, count))
            return -ENXIO;
        auto *h = container_of(sgt, struct dma_sgt_handle, sgt);
        return vm_map_pages(vma, h->pages, count);
    }
    return dma_mmap_pages(dev, vma, size, sg_page(sgt->sgl));
}

void *dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->alloc_noncontiguous) {
        auto *h = container_of(sgt, struct dma_sgt_handle, sgt);
        return vmap(h->pages, PAGE_ALIGN(size) >> PAGE_SHIFT, VM_MAP, dma_kernel_pgprot());
    }
    return page_address(sg_page(sgt->sgl));
}

void dma_vunmap_noncontiguous(struct device *dev, void *vaddr)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops && ops->alloc_noncontiguous)
        vunmap(vaddr);
}

int dma_supported(struct device *dev, u64 mask)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_supported(dev, mask);
    if (!ops->dma_supported)
        return 1;
    return ops->dma_supported(dev, mask);
}

int dma_set_mask(struct device *dev, u64 mask)
{
    // A bus address has 32 bits here.
    mask = static_cast<dma_addr_t>(mask);
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    mask = static_cast<dma_addr_t>(mask);
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

u64 dma_get_required_mask(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_get_required_mask(dev);
    return ops->get_required_mask ? ops->get_required_mask(dev) : DMA_BIT_MASK(32);
}

size_t dma_max_mapping_size(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops)
        return dma_direct_max_mapping_size(dev);
    if (ops->max_mapping_size)
        return ops->max_mapping_size(dev);
    return SIZE_MAX;
}

size_t dma_opt_mapping_size(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    size_t size = SIZE_MAX;
    if (ops && ops->opt_mapping_size)
        size = ops->opt_mapping_size();
    size_t max = dma_max_mapping_size(dev);
    return size < max ? size : max;
}

unsigned long dma_get_merge_boundary(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops || !ops->get_merge_boundary)
        return 0;
    return ops->get_merge_boundary(dev);
}

bool dma_pci_p2pdma_supported(struct device *dev)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    return !ops || (ops->flags & DMA_F_PCI_P2PDMA_SUPPORTED);
}

static void dmam_release(struct device *dev, void *res)
{
    auto *this_ = static_cast<struct dma_devres *>(res);
    dma_free_attrs(dev, this_->size, this_->vaddr, this_->dma_handle, this_->attrs);
}

static int dmam_match(struct device *dev, void *res, void *match_data)
{
    auto *this_ = static_cast<struct dma_devres *>(res);
    auto *match = static_cast<struct dma_devres *>(match_data);
    if (this_->vaddr == match->vaddr) {
        WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
        return 1;
    }
    return 0;
}

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    auto *dr = static_cast<struct dma_devres *>(devres_alloc(dmam_release, sizeof(struct dma_devres), gfp));
    if (!dr)
        return nullptr;
    void *vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    dr->attrs = attrs;
    devres_add(dev, dr);
    return vaddr;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    struct dma_devres match_data = {size, vaddr, dma_handle, 0};
    WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match_data));
    dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}

// The table of a device that cannot do DMA.
static int dma_dummy_mmap(struct device *, struct vm_area_struct *, void *, dma_addr_t, size_t, unsigned long)
{
    return -ENXIO;
}
static dma_addr_t dma_dummy_map_page(struct device *, struct page *, unsigned long, size_t,
                                     enum dma_data_direction, unsigned long)
{
    return DMA_ADDR_INVALID;
}
static int dma_dummy_map_sg(struct device *, struct scatterlist *, int, enum dma_data_direction, unsigned long)
{
    return -EINVAL;
}
static int dma_dummy_supported(struct device *, u64) { return 0; }

const struct dma_map_ops dma_dummy_ops = {
    .mmap = dma_dummy_mmap,
    .map_page = dma_dummy_map_page,
    .map_sg = dma_dummy_map_sg,
    .dma_supported = dma_dummy_supported,
};
