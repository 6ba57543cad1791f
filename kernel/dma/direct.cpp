// The direct DMA path, for every device without an operations table: bus
// address = physical address (through the device's range map), refusal of
// what the device's masks cannot reach, memory the device can reach for
// coherent buffers, and cache maintenance at the hand-over points for
// devices whose DMA does not snoop.
#include <norix/dma-direct.h>
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/string.h>
#include <norix/log2.h>
#include <norix/mm.h>
#include <norix/mm_remap.h>
#include <norix/vmalloc.h>
#include <norix/highmem.h>

namespace {

// Below this address width the DMA-zone hint is used.
constexpr unsigned int zone_dma_bits = 24;

// The smaller non-zero of a mask and the bus limit.
u64 min_not_zero_limit(u64 mask, u64 bus_limit)
{
    if (!mask)
        return bus_limit;
    if (!bus_limit)
        return mask;
    return mask < bus_limit ? mask : bus_limit;
}

bool dma_coherent_ok(struct device *dev, phys_addr_t phys, size_t size)
{
    dma_addr_t dma_addr = phys_to_dma_direct(dev, phys);
    if (dma_addr == DMA_ADDR_INVALID)
        return false;
    return static_cast<u64>(dma_addr) + size - 1 <= min_not_zero_limit(dev->coherent_dma_mask, dev->bus_dma_limit);
}

gfp_t dma_direct_optimal_gfp_mask(struct device *dev)
{
    u64 dma_limit = min_not_zero_limit(dev->coherent_dma_mask, dev->bus_dma_limit);
    u64 phys_limit = dma_to_phys(dev, static_cast<dma_addr_t>(dma_limit));
    // Neither zone exists here: both hints select ordinary low memory.
    if (phys_limit <= DMA_BIT_MASK(zone_dma_bits))
        return __GFP_DMA;
    return __GFP_DMA32;
}

unsigned int size_order(size_t size) { return order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT); }

struct page *__dma_direct_alloc_pages(struct device *dev, size_t size, gfp_t gfp, bool allow_highmem)
{
    WARN_ON_ONCE(!PAGE_ALIGNED(size));
    gfp |= dma_direct_optimal_gfp_mask(dev);
    struct page *page = dma_alloc_contiguous(dev, size, gfp);
    if (page) {
        if (!dma_coherent_ok(dev, page_to_phys(page), size) || (!allow_highmem && PageHighMem(page))) {
            dma_free_contiguous(dev, page, size);
            page = nullptr;
        }
    }
    if (!page)
        page = alloc_pages(gfp & ~(__GFP_DMA | __GFP_DMA32), size_order(size));
    // There is no lower zone to retry in.
    if (page && !dma_coherent_ok(dev, page_to_phys(page), size)) {
        dma_free_contiguous(dev, page, size);
        return nullptr;
    }
    return page;
}

void report_overflow(struct device *dev, dma_addr_t addr, size_t size)
{
    WARN_ONCE(1, "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
              dev_name(dev), &addr, size, dev->dma_mask ? *dev->dma_mask : 0ULL, dev->bus_dma_limit);
}

} // namespace

bool dma_capable(struct device *dev, dma_addr_t addr, size_t size, bool is_ram)
{
    if (addr == DMA_ADDR_INVALID)
        return false;
    dma_addr_t end = addr + size - 1;
    // A wrapped end lies below the start of memory.
    if (is_ram && (end < addr ? end : addr) < phys_to_dma(dev, PFN_PHYS(min_low_pfn)))
        return false;
    return end <= min_not_zero_limit(*dev->dma_mask, dev->bus_dma_limit);
}

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                               enum dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t phys = page_to_phys(page) + offset;
    dma_addr_t addr = phys_to_dma(dev, phys);
    if (unlikely(!dma_capable(dev, addr, size, true))) {
        report_overflow(dev, addr, size);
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
            // What was mapped before goes back without cache work.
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
    if (unlikely(!dma_capable(dev, addr, size, false))) {
        static bool logged;
        if (!logged) {
            logged = true;
            dev_err(dev, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &addr, size, *dev->dma_mask,
                    dev->bus_dma_limit);
        }
        WARN_ON_ONCE(1);
        return DMA_ADDR_INVALID;
    }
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
    struct page *page = __dma_direct_alloc_pages(dev, size, gfp, false);
    if (!page)
        return nullptr;
    memset(page_address(page), 0, size);
    *dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
    return page;
}

void dma_direct_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
                           enum dma_data_direction dir)
{
    dma_free_contiguous(dev, page, size);
}

void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    if (attrs & DMA_ATTRIB_QUIET)
        gfp |= __GFP_NOWARN;

    // A page cookie without a kernel mapping, for coherent and
    // non-coherent devices alike; not zeroed.
    if (attrs & DMA_ATTRIB_NO_KMAP) {
        struct page *page = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO, true);
        if (!page)
            return nullptr;
        *dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
        return page;
    }
    if (!dev->dma_coherent)
        return arch_dma_alloc(dev, size, dma_handle, gfp, attrs);

    struct page *page = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO, true);
    if (!page)
        return nullptr;
    void *ret;
    if (PageHighMem(page)) {
        // The remap gets no default protection: name the kernel's own,
        // never executable.
        ret = dma_common_contiguous_remap(page, size, dma_pgprot(dev, dma_kernel_pgprot(), attrs),
                                          __builtin_return_address(0));
        if (!ret) {
            dma_free_contiguous(dev, page, size);
            return nullptr;
        }
    } else {
        ret = page_address(page);
    }
    memset(ret, 0, size);
    *dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
    return ret;
}

void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    if (attrs & DMA_ATTRIB_NO_KMAP) {
        dma_free_contiguous(dev, static_cast<struct page *>(cpu_addr), size);
        return;
    }
    if (!dev->dma_coherent) {
        arch_dma_free(dev, size, cpu_addr, dma_addr, attrs);
        return;
    }
    if (is_vmalloc_addr(cpu_addr))
        vunmap(cpu_addr);
    dma_free_contiguous(dev, pfn_to_page(PHYS_PFN(dma_to_phys(dev, dma_addr))), size);
}

int dma_direct_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size, unsigned long attrs)
{
    struct page *page = pfn_to_page(PHYS_PFN(dma_to_phys(dev, dma_addr)));
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (!ret)
        sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
    return ret;
}

bool dma_direct_can_mmap(struct device *dev) { return true; }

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
    if (mask >= DMA_BIT_MASK(32))
        return 1;
    // The last page of memory must be reachable.
    dma_addr_t max = phys_to_dma(dev, PFN_PHYS(max_pfn - 1));
    if (max == DMA_ADDR_INVALID)
        return 0;
    return max <= mask;
}

u64 dma_direct_get_required_mask(struct device *dev)
{
    dma_addr_t max = phys_to_dma_direct(dev, PFN_PHYS(max_pfn - 1));
    if (!max)
        return 0;
    return (1ULL << (fls(max) - 1)) * 2 - 1;
}

size_t dma_direct_max_mapping_size(struct device *dev) { return SIZE_MAX; }

bool dma_direct_need_sync(struct device *dev, dma_addr_t dma_addr) { return !dev->dma_coherent; }

int dma_direct_set_offset(struct device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size)
{
    if (dev->dma_range_map) {
        dev_err(dev, "attempt to add DMA range to existing map\n");
        return -EINVAL;
    }
    // Equal starts: no offset, no map.
    if (cpu_start == dma_start)
        return 0;
    auto *map = static_cast<struct bus_dma_region *>(kcalloc(2, sizeof(struct bus_dma_region), GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    map[0].cpu_start = cpu_start;
    map[0].dma_start = dma_start;
    map[0].offset = static_cast<u64>(cpu_start) - static_cast<u64>(dma_start);
    map[0].size = size;
    dev->dma_range_map = map;
    return 0;
}
