#pragma once
// The DMA mapping interface: bus addresses for kernel buffers, cache
// maintenance at the hand-over points, coherent buffers and DMA masks.
// A device with a dma_map_ops table is served by it, every other one by
// the direct path (bus address = physical address through the device's
// range map).
#include <norix/types.h>
#include <norix/device.h>
#include <norix/dma-direction.h>
#include <norix/scatterlist.h>
#include <norix/err.h>

struct vm_area_struct;

#define DMA_ADDR_INVALID ((dma_addr_t)~0u)
#define DMA_MAPPING_ERROR DMA_ADDR_INVALID

#define DMA_ATTRIB_WRITE_COMBINED 0x4UL
#define DMA_ATTRIB_NO_KMAP 0x10UL
#define DMA_ATTRIB_NO_CPU_SYNC 0x20UL
#define DMA_ATTRIB_SINGLE_PAGES 0x80UL
#define DMA_ATTRIB_QUIET 0x100UL

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

struct bus_dma_region {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset;
};

struct dma_map_ops {
    unsigned int flags;
    void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
    void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
    struct page *(*alloc_pages_op)(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                   enum dma_data_direction dir, gfp_t gfp);
    void (*free_pages)(struct device *dev, size_t size, struct page *vaddr, dma_addr_t dma_handle,
                       enum dma_data_direction dir);
    struct sg_table *(*alloc_noncontiguous)(struct device *dev, size_t size, enum dma_data_direction dir,
                                            gfp_t gfp, unsigned long attrs);
    void (*free_noncontiguous)(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir);
    int (*mmap)(struct device *, struct vm_area_struct *, void *, dma_addr_t, size_t, unsigned long attrs);
    int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                       unsigned long attrs);
    dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset, size_t size,
                           enum dma_data_direction dir, unsigned long attrs);
    void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
                       unsigned long attrs);
    int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                  unsigned long attrs);
    void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                     unsigned long attrs);
    dma_addr_t (*map_resource)(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
                               unsigned long attrs);
    void (*unmap_resource)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
                           unsigned long attrs);
    void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir);
    void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                   enum dma_data_direction dir);
    void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir);
    void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir);
    void (*cache_sync)(struct device *dev, void *vaddr, size_t size, enum dma_data_direction direction);
    int (*dma_supported)(struct device *dev, u64 mask);
    u64 (*get_required_mask)(struct device *dev);
    size_t (*max_mapping_size)(struct device *dev);
    size_t (*opt_mapping_size)(void);
    unsigned long (*get_merge_boundary)(struct device *dev);
};

// Bit 0 of dma_map_ops.flags: the table supports peer-to-peer transfers.
#define DMA_F_PCI_P2PDMA_SUPPORTED (1 << 0)

extern const struct dma_map_ops dma_dummy_ops;

struct dma_devres {
    size_t size;
    void *vaddr;
    dma_addr_t dma_handle;
    unsigned long attrs;
};

struct dma_sgt_handle {
    struct sg_table sgt;
    struct page **pages;
};

static inline const struct dma_map_ops *get_dma_ops(struct device *dev) { return dev->dma_ops; }
static inline void set_dma_ops(struct device *dev, const struct dma_map_ops *ops) { dev->dma_ops = ops; }

static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    return dma_addr == DMA_ADDR_INVALID ? -ENOMEM : 0;
}

// Streaming mappings.
dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
                              enum dma_data_direction dir, unsigned long attrs);
void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                          unsigned long attrs);
unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                              unsigned long attrs);
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                        unsigned long attrs);
[[nodiscard]] int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir,
                                  unsigned long attrs);
dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs);
void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                        unsigned long attrs);
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
bool dma_need_sync(struct device *dev, dma_addr_t dma_addr);

static inline void dma_unmap_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir,
                                     unsigned long attrs)
{
    dma_unmap_sg_attrs(dev, sgt->sgl, sgt->orig_nents, dir, attrs);
}
static inline dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size,
                                              enum dma_data_direction dir, unsigned long attrs)
{
    return dma_map_page_attrs(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}
static inline void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size,
                                          enum dma_data_direction dir, unsigned long attrs)
{
    dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}
#define dma_map_single(d, a, s, r) dma_map_single_attrs(d, a, s, r, 0)
#define dma_unmap_single(d, a, s, r) dma_unmap_single_attrs(d, a, s, r, 0)
#define dma_map_page(d, p, o, s, r) dma_map_page_attrs(d, p, o, s, r, 0)
#define dma_unmap_page(d, a, s, r) dma_unmap_page_attrs(d, a, s, r, 0)
#define dma_map_sg(d, s, n, r) dma_map_sg_attrs(d, s, n, r, 0)
#define dma_unmap_sg(d, s, n, r) dma_unmap_sg_attrs(d, s, n, r, 0)

// Coherent buffers.
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs);
static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, dma_handle, gfp, 0);
}
static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
    dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}
int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs);
int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                          size_t size, unsigned long attrs);
bool dma_can_mmap(struct device *dev);
pgprot_t dma_pgprot(struct device *dev, pgprot_t prot, unsigned long attrs);
// The protection of coherent memory for a device that does not snoop the
// caches: uncached but bufferable (TEX 1, C and B clear), not executable.
static inline pgprot_t pgprot_dmacoherent(pgprot_t prot) { return (prot & ~0x3cu) | 0x4u | 0x200u; }

// Coherent memory for callers that cannot sleep (building a mapping may):
// carved from a pool mapped once at start-up. The CPU address, zeroed, with
// its first page, or NULL when the pool has no room.
void *dma_alloc_from_pool(struct device *dev, size_t size, struct page **ret_page, gfp_t gfp);
// True when [start, start + size) came from the pool, which takes it back.
bool dma_free_from_pool(struct device *dev, void *start, size_t size);

// Page allocations for streaming DMA.
struct page *dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, enum dma_data_direction dir,
                             gfp_t gfp);
void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
                    enum dma_data_direction dir);
struct sg_table *dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir, gfp_t gfp,
                                         unsigned long attrs);
void dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir);
int dma_mmap_pages(struct device *dev, struct vm_area_struct *vma, size_t size, struct page *page);
int dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt);
void *dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt);
void dma_vunmap_noncontiguous(struct device *dev, void *vaddr);

// Masks and limits.
[[nodiscard]] int dma_set_mask(struct device *dev, u64 mask);
[[nodiscard]] int dma_set_coherent_mask(struct device *dev, u64 mask);
static inline int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
    int rc = dma_set_mask(dev, mask);
    if (rc == 0)
        (void)dma_set_coherent_mask(dev, mask);
    return rc;
}
int dma_supported(struct device *dev, u64 mask);
u64 dma_get_required_mask(struct device *dev);
size_t dma_max_mapping_size(struct device *dev);
size_t dma_opt_mapping_size(struct device *dev);
unsigned long dma_get_merge_boundary(struct device *dev);
bool dma_pci_p2pdma_supported(struct device *dev);
static inline u64 dma_get_mask(struct device *dev)
{
    return dev->dma_mask && *dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32);
}

// Device-managed coherent buffers.
void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
static inline void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dmam_alloc_attrs(dev, size, dma_handle, gfp, 0);
}

// Routines for operations tables to build on (kernel/dma/ops_helpers.cpp).
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size, unsigned long attrs);
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                    unsigned long attrs);
struct page *dma_common_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                    enum dma_data_direction dir, gfp_t gfp);
void dma_common_free_pages(struct device *dev, size_t size, struct page *vaddr, dma_addr_t dma_handle,
                           enum dma_data_direction dir);

// The direct path: include/norix/dma-direct.h.

// Architecture hooks (cache maintenance for devices that do not snoop).
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, enum dma_data_direction dir);

// The device's own coherent pool: when the device has one, its answer is
// final (true, with the buffer or NULL in *ret).
bool dma_alloc_from_dev_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
bool dma_release_from_dev_coherent(struct device *dev, int order, void *vaddr);
bool dma_mmap_from_dev_coherent(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, size_t size,
                                int *ret);
// Contiguous (CMA) areas: NULL when the device has none to give.
struct page *dma_alloc_contiguous(struct device *dev, size_t size, gfp_t gfp);
void dma_free_contiguous(struct device *dev, struct page *page, size_t size);

#include <norix/dma-direct.h>
