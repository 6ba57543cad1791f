// The direct DMA path: bus address = physical address, shifted by the
// device's range map; cache maintenance for devices that do not snoop.
#include <norix/dma-mapping.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/string.h>
#include <norix/log2.h>
#include <norix/mm_remap.h>
#include <asm/cacheflush.h>

static unsigned int size_order(size_t size) { return order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT); }

dma_addr_t phys_to_dma(struct device *dev, phys_addr_t paddr)
{
    const struct bus_dma_region *m = dev->dma_range_map;
    if (!m)
        return paddr;
    for (; m->size; m++)
        if (paddr >= m->cpu_start && paddr - m->cpu_start < m->size)
            return static_cast<dma_addr_t>(paddr - m->offset);
    return DMA_ADDR_INVALID;
}

phys_addr_t dma_to_phys(struct device *dev, dma_addr_t dma_addr)
{
    const struct bus_dma_region *m = dev->dma_range_map;
    if (!m)
        return dma_addr;
    for (; m->size; m++)
        if (dma_addr >= m->dma_start && dma_addr - m->dma_start < m->size)
            return static_cast<phys_addr_t>(dma_addr + m->offset);
    return ~static_cast<phys_addr_t>(0);
}

// The highest bus address the device reaches for streaming mappings.
static u64 dma_direct_limit(struct device *dev)
{
    u64 limit = *dev->dma_mask;
    if (dev->bus_dma_limit && dev->bus_dma_limit < limit)
        limit = dev->bus_dma_limit;
    return limit;
}

static bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
    if (addr == DMA_ADDR_INVALID)
        return false;
    if (size && static_cast<u64>(addr) + size - 1 < addr)
        return false;
    return static_cast<u64>(addr) + (size ? size - 1 : 0) <= dma_direct_limit(dev);
}

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                               enum dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t phys = page_to_phys(page) + offset;
    dma_addr_t addr = phys_to_dma(dev, phys);
    if (!dma_capable(dev, addr, size)) {
        pr_err_once("%s: DMA addr %#x+%zu overflow (mask %llx, bus limit %llx).\n", dev_name(dev), addr, size, *dev->dma_mask,
                     dev->bus_dma_limit);
        return DMA_ADDR_INVALID;
    }
    if (!dev->dma_coherent && !(attrs & DMA_ATTRIB_NO_CPU_SYNC))
        arch_sync_dma_for_device(phys, size, dir);
    return addr;
}

void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                           unsigned long attrs)
{
    if (!(attrs & DMA_ATTRIB_NO_CPU_SYNC))
        dma_direct_sync_single_for_cpu(dev, addr, size, dir);
}

int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
                      unsigned long attrs)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        sg->dma_address = dma_direct_map_page(dev, sg_page(sg), sg->offset, sg->length, dir, attrs);
        if (sg->dma_address == DMA_ADDR_INVALID) {
            dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMA_ATTRIB_NO_CPU_SYNC);
            return -EIO;
        }
    }
    return nents;
}

void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
                         unsigned long attrs)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_unmap_page(dev, sg->dma_address, sg->length, dir, attrs);
}

dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
                                   unsigned long attrs)
{
    dma_addr_t addr = paddr;
    if (!dma_capable(dev, addr, size))
        return DMA_ADDR_INVALID;
    return addr;
}

void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    if (!dev->dma_coherent)
        arch_sync_dma_for_cpu(dma_to_phys(dev, addr), size, dir);
}

void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                       enum dma_data_direction dir)
{
    if (!dev->dma_coherent)
        arch_sync_dma_for_device(dma_to_phys(dev, addr), size, dir);
}

void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_sync_single_for_cpu(dev, sg->dma_address, sg->length, dir);
}

void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
                                   enum dma_data_direction dir)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_sync_single_for_device(dev, sg->dma_address, sg->length, dir);
}

struct page *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                    enum dma_data_direction dir, gfp_t gfp)
{
    struct page *page = alloc_pages(gfp | __GFP_ZERO, size_order(size));
    if (!page)
        return nullptr;
    *dma_handle = phys_to_dma(dev, page_to_phys(page));
    if (!dma_capable(dev, *dma_handle, size)) {
        __free_pages(page, size_order(size));
        return nullptr;
    }
    return page;
}

void dma_direct_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
                           enum dma_data_direction dir)
{
    __free_pages(page, size_order(size));
}

// Coherent buffers come from low memory. For a device that does not snoop,
// the buffer is written back and invalidated once so no dirty line can
// later overwrite what the device wrote.
void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    void *cpu_addr = alloc_pages_exact(size, (gfp & ~__GFP_HIGHMEM) | __GFP_ZERO);
    if (!cpu_addr)
        return nullptr;
    *dma_handle = phys_to_dma(dev, __pa(cpu_addr));
    if (*dma_handle == DMA_ADDR_INVALID || static_cast<u64>(*dma_handle) + size - 1 > dev->coherent_dma_mask) {
        free_pages_exact(cpu_addr, size);
        return nullptr;
    }
    if (!dev->dma_coherent)
        dmac_flush_range(cpu_addr, static_cast<char *>(cpu_addr) + size);
    if (attrs & DMA_ATTRIB_NO_KMAP)
        return virt_to_page(cpu_addr);
    return cpu_addr;
}

void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    if (attrs & DMA_ATTRIB_NO_KMAP)
        cpu_addr = page_address(static_cast<struct page *>(cpu_addr));
    free_pages_exact(cpu_addr, size);
}

int dma_direct_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size, unsigned long attrs)
{
    struct page *page = phys_to_page(dma_to_phys(dev, dma_addr));
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (!ret)
        sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
    return ret;
}

int dma_direct_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                    unsigned long attrs)
{
    vma->vm_page_prot = dma_pgprot(dev, vma->vm_page_prot, attrs);
    int ret;
    if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long pfn = PHYS_PFN(dma_to_phys(dev, dma_addr));
    if (vma->vm_pgoff >= count || vma_pages(vma) > count - vma->vm_pgoff)
        return -ENXIO;
    return remap_pfn_range(vma, vma->vm_start, pfn + vma->vm_pgoff, vma_pages(vma) << PAGE_SHIFT,
                           vma->vm_page_prot);
}

int dma_direct_supported(struct device *dev, u64 mask)
{
    // Every bus address of this system fits 32 bits; a mask must reach the
    // top of the memory the allocator hands out.
    u64 min_mask = phys_to_dma(dev, __pa(high_memory) - 1);
    return mask >= min_mask;
}

u64 dma_direct_get_required_mask(struct device *dev) { return DMA_BIT_MASK(32); }

bool dma_direct_need_sync(struct device *dev, dma_addr_t dma_addr) { return !dev->dma_coherent; }
