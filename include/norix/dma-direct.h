#pragma once
// The direct DMA path (kernel/dma/direct*.cpp): bus address = physical
// address, shifted by the device's range map; reachability against the
// device's masks; cache maintenance for devices that do not snoop.
#include <norix/dma-mapping.h>

// The first region that holds the address wins; none gives all ones.
static inline dma_addr_t translate_phys_to_dma(struct device *dev, phys_addr_t paddr)
{
    for (const struct bus_dma_region *m = dev->dma_range_map; m->size; m++)
        if (paddr >= m->cpu_start && paddr - m->cpu_start < m->size)
            return static_cast<dma_addr_t>(paddr - m->offset);
    return DMA_ADDR_INVALID;
}

static inline phys_addr_t translate_dma_to_phys(struct device *dev, dma_addr_t dma_addr)
{
    for (const struct bus_dma_region *m = dev->dma_range_map; m->size; m++)
        if (dma_addr >= m->dma_start && dma_addr - m->dma_start < m->size)
            return static_cast<phys_addr_t>(dma_addr + m->offset);
    return ~static_cast<phys_addr_t>(0);
}

static inline dma_addr_t phys_to_dma(struct device *dev, phys_addr_t paddr)
{
    return dev->dma_range_map ? translate_phys_to_dma(dev, paddr) : static_cast<dma_addr_t>(paddr);
}

static inline phys_addr_t dma_to_phys(struct device *dev, dma_addr_t dma_addr)
{
    return dev->dma_range_map ? translate_dma_to_phys(dev, dma_addr) : static_cast<phys_addr_t>(dma_addr);
}

// The translation used for allocations.
static inline dma_addr_t phys_to_dma_direct(struct device *dev, phys_addr_t phys) { return phys_to_dma(dev, phys); }

// Whether a streaming mapping of RAM [addr, addr + size) is reachable; for
// MMIO (is_ram false) the start-of-memory rule is skipped.
bool dma_capable(struct device *dev, dma_addr_t addr, size_t size, bool is_ram);

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                               enum dma_data_direction dir, unsigned long attrs);
void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                           unsigned long attrs);
int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
                      unsigned long attrs);
void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
                         unsigned long attrs);
dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
                                   unsigned long attrs);
void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                       enum dma_data_direction dir);
void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir);
void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
                                   enum dma_data_direction dir);
void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
struct page *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                    enum dma_data_direction dir, gfp_t gfp);
void dma_direct_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
                           enum dma_data_direction dir);
int dma_direct_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size, unsigned long attrs);
bool dma_direct_can_mmap(struct device *dev);
int dma_direct_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                    unsigned long attrs);
int dma_direct_supported(struct device *dev, u64 mask);
u64 dma_direct_get_required_mask(struct device *dev);
size_t dma_direct_max_mapping_size(struct device *dev);
bool dma_direct_need_sync(struct device *dev, dma_addr_t dma_addr);
int dma_direct_set_offset(struct device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size);

// The architecture's allocator for coherent buffers of devices that do not
// snoop (mapped uncached or write-combined).
void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void arch_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
// A kernel mapping of contiguous pages that have none (high memory).
// The kernel's own protection, never executable: for remaps of memory a
// device sees coherently anyway.
pgprot_t dma_kernel_pgprot(void);
void *dma_common_contiguous_remap(struct page *page, size_t size, pgprot_t prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size);
