// Routines an operations table can build its slots on. No table of this
// system uses them yet.
#include <norix/dma-mapping.h>
#include <norix/vmalloc.h>
#include <norix/mm_remap.h>
#include <norix/log2.h>

static struct page *dma_common_vaddr_to_page(void *cpu_addr)
{
    if (is_vmalloc_addr(cpu_addr))
        return vmalloc_to_page(cpu_addr);
    return virt_to_page(cpu_addr);
}

int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size, unsigned long attrs)
{
    struct page *page = dma_common_vaddr_to_page(cpu_addr);
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (!ret)
        sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
    return ret;
}

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                    unsigned long attrs)
{
    unsigned long user_count = vma_pages(vma);
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    int ret = -ENXIO;

    vma->vm_page_prot = dma_pgprot(dev, vma->vm_page_prot, attrs);
    if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    if (off >= count || user_count > count - off)
        return -ENXIO;
    struct page *page = dma_common_vaddr_to_page(cpu_addr);
    return remap_pfn_range(vma, vma->vm_start, page_to_pfn(page) + off, user_count << PAGE_SHIFT,
                           vma->vm_page_prot);
}

struct page *dma_common_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                    enum dma_data_direction dir, gfp_t gfp)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    unsigned int order = order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT);
    struct page *page = dma_alloc_contiguous(dev, size, gfp);
    if (!page)
        page = alloc_pages(gfp, order);
    if (!page)
        return nullptr;
    *dma_handle = ops->map_page(dev, page, 0, size, dir, DMA_ATTRIB_NO_CPU_SYNC);
    if (*dma_handle == DMA_ADDR_INVALID) {
        dma_free_contiguous(dev, page, size);
        return nullptr;
    }
    memset(page_address(page), 0, size);
    return page;
}

void dma_common_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
                           enum dma_data_direction dir)
{
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->unmap_page)
        ops->unmap_page(dev, dma_handle, size, dir, DMA_ATTRIB_NO_CPU_SYNC);
    dma_free_contiguous(dev, page, size);
}
