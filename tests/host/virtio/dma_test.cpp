// The DMA mapping interface on the direct path and through an operations
// table: masks, streaming maps with their cache maintenance, scatterlist
// results, coherent and page allocations, the no-DMA table.
#include <gtest/gtest.h>
#include <norix/dma-mapping.h>
#include <norix/slab.h>
#include <host/layer.h>
#include <asm/cacheflush.h>
#include "../slab/fake_pages.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// The architecture's side, recorded.
struct Sync {
    phys_addr_t paddr;
    size_t size;
    int dir;
    bool for_device;
};
static std::vector<Sync> syncs;
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
    syncs.push_back({paddr, size, dir, true});
}
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
    syncs.push_back({paddr, size, dir, false});
}
static void no_flush(const void *, const void *) {}
struct cpu_cache_fns cpu_cache = {.dma_flush_range = no_flush};
void *high_memory;

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    struct page *page = alloc_pages(gfp, order);
    return page ? page_address(page) : nullptr;
}
void free_pages_exact(void *virt, size_t size)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    __free_pages(virt_to_page(virt), order);
}
// Memory runs from 0x40000000 for the fake pages' 16 MiB.
unsigned long min_low_pfn = 0x40000, max_pfn = 0x41000;
const char *dev_driver_string(const struct device *) { return "model"; }
int movable_zone;
bool is_vmalloc_addr(const void *) { return false; }
void _dev_err(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk("%s", buf);
}
// The architecture's allocator for non-coherent devices, recorded.
static int arch_allocs;
void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long)
{
    arch_allocs++;
    void *cpu = alloc_pages_exact(size, gfp | __GFP_ZERO);
    if (cpu)
        *handle = phys_to_dma_direct(dev, __pa(cpu));
    return cpu;
}
void arch_dma_free(struct device *, size_t size, void *cpu, dma_addr_t, unsigned long)
{
    arch_allocs--;
    free_pages_exact(cpu, size);
}
// Remaps of high pages, recorded with the protection asked for.
static pgprot_t remap_prot;
static int remaps;
void *dma_common_contiguous_remap(struct page *page, size_t, pgprot_t prot, const void *)
{
    remap_prot = prot;
    remaps++;
    return page_address(page);
}
pgprot_t dma_kernel_pgprot(void) { return 0x65f; }
// No contiguous area: blocks come from the page allocator, unless a test
// hands out a page of its own.
static struct page *next_contiguous;
struct page *dma_alloc_contiguous(struct device *, size_t, gfp_t)
{
    struct page *page = next_contiguous;
    next_contiguous = nullptr;
    return page;
}
void dma_free_contiguous(struct device *, struct page *page, size_t size)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    __free_pages(page, order);
}
// No device has its own coherent pool here.
bool dma_alloc_from_dev_coherent(struct device *, ssize_t, dma_addr_t *, void **) { return false; }
bool dma_release_from_dev_coherent(struct device *, int, void *) { return false; }
bool dma_mmap_from_dev_coherent(struct device *, struct vm_area_struct *, void *, size_t, int *) { return false; }
// User mappings, recorded.
static unsigned long remapped_pfn, remapped_size;
int remap_pfn_range(struct vm_area_struct *, unsigned long, unsigned long pfn, unsigned long size, pgprot_t)
{
    remapped_pfn = pfn;
    remapped_size = size;
    return 0;
}
int vm_map_pages(struct vm_area_struct *, struct page **, unsigned long) { return 0; }
void *vmap(struct page **, unsigned int, unsigned long, u32) { return nullptr; }
void vunmap(const void *) {}

// Managed resources: one list, enough for the dmam calls.
struct Res {
    dr_release_t release;
    char data[32];
};
static std::vector<Res *> resources;
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t, int, const char *)
{
    auto *r = new Res{release, {}};
    return r->data;
}
static Res *res_of(void *data) { return reinterpret_cast<Res *>(static_cast<char *>(data) - offsetof(Res, data)); }
void devres_free(void *res) { delete res_of(res); }
void devres_add(struct device *, void *res) { resources.push_back(res_of(res)); }
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (auto it = resources.begin(); it != resources.end(); ++it) {
        if ((*it)->release == release && match(dev, (*it)->data, match_data)) {
            delete *it;
            resources.erase(it);
            return 0;
        }
    }
    return -ENOENT;
}

namespace {

struct DmaTest : ::testing::Test {
    struct device dev = {};
    u64 mask = DMA_BIT_MASK(32);
    void SetUp() override
    {
        fake_pages_init();
        high_memory = __va(0x41000000);
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = DMA_BIT_MASK(32);
        syncs.clear();
        host_take_log();
    }
    void TearDown() override { EXPECT_EQ(fake_pages_used(), 0); }
};

TEST_F(DmaTest, MasksAreCutToBusAddresses)
{
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(64)), 0);
    EXPECT_EQ(mask, 0xffffffffULL);
    EXPECT_EQ(dma_set_coherent_mask(&dev, DMA_BIT_MASK(44)), 0);
    EXPECT_EQ(dev.coherent_dma_mask, 0xffffffffULL);
    // A mask below the top of memory is not supported.
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(24)), -EIO);
    dev.dma_mask = nullptr;
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(32)), -EIO);
}

TEST_F(DmaTest, StreamingMapsSyncForNonCoherentDevices)
{
    struct page *page = alloc_page(GFP_KERNEL);
    dma_addr_t addr = dma_map_page(&dev, page, 16, 100, DMA_TO_DEVICE);
    EXPECT_EQ(addr, page_to_phys(page) + 16);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_TRUE(syncs[0].for_device);
    EXPECT_EQ(syncs[0].size, 100u);
    dma_unmap_page(&dev, addr, 100, DMA_FROM_DEVICE);
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_FALSE(syncs[1].for_device);
    EXPECT_EQ(syncs[1].paddr, addr);
    // No CPU sync asked for, or a coherent device: no maintenance.
    dma_map_page_attrs(&dev, page, 0, 8, DMA_TO_DEVICE, DMA_ATTRIB_NO_CPU_SYNC);
    dev.dma_coherent = true;
    dma_map_page(&dev, page, 0, 8, DMA_TO_DEVICE);
    EXPECT_EQ(syncs.size(), 2u);
    EXPECT_FALSE(dma_need_sync(&dev, addr));
    __free_page(page);

    // A range map shifts bus addresses; what lies outside it is refused.
    struct bus_dma_region map[] = {{0x40000000, 0x80000000, 0x100000, 0x40000000u - 0x80000000u}, {}};
    map[0].offset = static_cast<u64>(0x40000000) - 0x80000000;
    dev.dma_range_map = map;
    page = alloc_page(GFP_KERNEL);
    addr = dma_map_page(&dev, page, 0, 64, DMA_TO_DEVICE);
    EXPECT_EQ(addr, page_to_phys(page) - 0x40000000 + 0x80000000);
    EXPECT_EQ(dma_map_resource(&dev, 0x50000000, 4, DMA_TO_DEVICE, 0), 0x50000000u);
    EXPECT_EQ(dma_map_page(&dev, pfn_to_page(host_phys_pfn_offset + 0x200), 0, 64, DMA_TO_DEVICE),
              DMA_ADDR_INVALID);
    __free_page(page);
}

TEST_F(DmaTest, ScatterlistResults)
{
    struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], pages[0], 512, 0);
    sg_set_page(&sg[1], pages[1], 100, 8);
    EXPECT_EQ(dma_map_sg(&dev, sg, 2, DMA_FROM_DEVICE), 2u);
    EXPECT_EQ(sg_dma_address(&sg[1]), page_to_phys(pages[1]) + 8);

    // Zero entries: 0 from the direct path, a one-time warning, 0.
    unsigned long warns = host_warn_count();
    EXPECT_EQ(dma_map_sg(&dev, sg, 0, DMA_FROM_DEVICE), 0u);
    EXPECT_EQ(host_warn_count(), warns + 1);

    // No mask: nothing mapped; the table form reports success with 0.
    struct sg_table sgt = {sg, 5, 2};
    dev.dma_mask = nullptr;
    EXPECT_EQ(dma_map_sg(&dev, sg, 2, DMA_FROM_DEVICE), 0u);
    EXPECT_EQ(dma_map_sgtable(&dev, &sgt, DMA_FROM_DEVICE, 0), 0);
    EXPECT_EQ(sgt.nents, 0u);
    EXPECT_EQ(dma_map_page(&dev, pages[0], 0, 1, DMA_TO_DEVICE), DMA_ADDR_INVALID);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

TEST_F(DmaTest, CoherentAndPageAllocations)
{
    dma_addr_t handle;
    void *cpu = dma_alloc_coherent(&dev, 6000, &handle, GFP_KERNEL);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(handle, __pa(cpu));
    EXPECT_EQ(static_cast<char *>(cpu)[5999], 0);
    dma_free_coherent(&dev, 6000, cpu, handle);
    EXPECT_EQ(dma_alloc_attrs(&dev, 4096, &handle, GFP_KERNEL | __GFP_COMP, 0), nullptr);
    dma_free_attrs(&dev, 4096, nullptr, 0, 0);

    struct page *page = dma_alloc_pages(&dev, 100, &handle, DMA_BIDIRECTIONAL, GFP_KERNEL);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(handle, page_to_phys(page));
    dma_free_pages(&dev, 100, page, handle, DMA_BIDIRECTIONAL);
    EXPECT_EQ(dma_alloc_pages(&dev, 100, &handle, DMA_BIDIRECTIONAL, GFP_KERNEL | __GFP_HIGHMEM), nullptr);

    struct sg_table *sgt = dma_alloc_noncontiguous(&dev, 5000, DMA_FROM_DEVICE, GFP_KERNEL, 0);
    ASSERT_NE(sgt, nullptr);
    EXPECT_EQ(sgt->nents, 1u);
    EXPECT_EQ(sgt->sgl->length, 8192u);
    EXPECT_EQ(dma_vmap_noncontiguous(&dev, 5000, sgt), page_address(sg_page(sgt->sgl)));
    dma_free_noncontiguous(&dev, 5000, sgt, DMA_FROM_DEVICE);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(dma_alloc_noncontiguous(&dev, 5000, DMA_FROM_DEVICE, GFP_KERNEL, DMA_ATTRIB_QUIET), nullptr);
    EXPECT_EQ(host_warn_count(), warns + 1);
}

TEST_F(DmaTest, UserMappingsStayInsideTheBuffer)
{
    dma_addr_t handle;
    void *cpu = dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &handle, GFP_KERNEL);
    ASSERT_NE(cpu, nullptr);
    struct vm_area_struct vma = {};
    vma.vm_start = 0x10000;
    struct {
        unsigned long pgoff, pages;
        int want;
    } cases[] = {{0, 3, 0}, {1, 2, 0}, {2, 2, -ENXIO}, {3, 1, -ENXIO}};
    for (auto &c : cases) {
        vma.vm_pgoff = c.pgoff;
        vma.vm_end = vma.vm_start + c.pages * PAGE_SIZE;
        remapped_size = 0;
        EXPECT_EQ(dma_mmap_attrs(&dev, &vma, cpu, handle, 3 * PAGE_SIZE, 0), c.want) << c.pgoff;
        EXPECT_EQ(dma_mmap_pages(&dev, &vma, 3 * PAGE_SIZE, virt_to_page(cpu)), c.want) << c.pgoff;
        if (!c.want) {
            EXPECT_EQ(remapped_pfn, PHYS_PFN(handle) + c.pgoff);
            EXPECT_EQ(remapped_size, c.pages * PAGE_SIZE);
        }
    }
    dma_free_coherent(&dev, 3 * PAGE_SIZE, cpu, handle);
}

TEST_F(DmaTest, ManagedBuffersMatchByAddress)
{
    dma_addr_t handle;
    void *cpu = dmam_alloc_coherent(&dev, 4096, &handle, GFP_KERNEL);
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(resources.size(), 1u);
    // Freed with a different size: still found, with a warning.
    unsigned long warns = host_warn_count();
    dmam_free_coherent(&dev, 2048, cpu, handle);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_TRUE(resources.empty());
}

TEST_F(DmaTest, TablesAndTheNoDmaTable)
{
    set_dma_ops(&dev, &dma_dummy_ops);
    struct page *page = alloc_page(GFP_KERNEL);
    EXPECT_EQ(dma_map_page(&dev, page, 0, 8, DMA_TO_DEVICE), DMA_ADDR_INVALID);
    struct scatterlist sg;
    sg_init_one(&sg, page_address(page), 8);
    EXPECT_EQ(dma_map_sg(&dev, &sg, 1, DMA_TO_DEVICE), 0u);
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(32)), -EIO);
    EXPECT_EQ(dma_map_resource(&dev, 0x1000, 4, DMA_TO_DEVICE, 0), DMA_ADDR_INVALID);
    EXPECT_EQ(dma_get_required_mask(&dev), 0xffffffffULL);
    EXPECT_EQ(dma_max_mapping_size(&dev), SIZE_MAX);
    EXPECT_EQ(dma_get_merge_boundary(&dev), 0ul);
    EXPECT_FALSE(dma_pci_p2pdma_supported(&dev));
    EXPECT_TRUE(dma_can_mmap(&dev));
    dma_addr_t handle;
    EXPECT_EQ(dma_alloc_coherent(&dev, 64, &handle, GFP_KERNEL), nullptr);
    // Non-coherent mappings of coherent buffers are bufferable, not executable.
    EXPECT_EQ(dma_pgprot(&dev, 0x3c | 0x1, 0), 0x4u | 0x200u | 0x1u);
    dev.dma_coherent = true;
    EXPECT_EQ(dma_pgprot(&dev, 0x3c, 0), 0x3cu);
    __free_page(page);
}

// The direct path itself.

TEST_F(DmaTest, DirectReachabilityAtTheMaskAndBusLimit)
{
    struct page *page = alloc_page(GFP_KERNEL);
    dma_addr_t base = page_to_phys(page);
    mask = base + 99;
    dev.dma_coherent = true;
    EXPECT_EQ(dma_map_page(&dev, page, 0, 100, DMA_TO_DEVICE), base) << "last byte exactly at the mask";
    EXPECT_EQ(dma_map_page(&dev, page, 0, 101, DMA_TO_DEVICE), DMA_ADDR_INVALID);
    // The warning comes once per boot (an earlier test may have drawn it).
    unsigned long warns = host_warn_count();
    EXPECT_EQ(dma_map_page(&dev, page, 0, 102, DMA_TO_DEVICE), DMA_ADDR_INVALID);
    EXPECT_EQ(host_warn_count(), warns);

    struct {
        u64 mask, bus_limit;
        size_t size;
        bool ok;
    } cases[] = {
        {base + 99, 0, 100, true}, {base + 99, 0, 101, false},     // no bus limit: the mask alone
        {0, base + 99, 100, true}, {0, base + 99, 101, false},     // no mask: the bus limit alone
        {~0ULL, base + 49, 50, true}, {base + 49, ~0ULL, 51, false}, // the smaller wins
    };
    for (auto &c : cases) {
        mask = c.mask;
        dev.bus_dma_limit = c.bus_limit;
        EXPECT_EQ(dma_capable(&dev, base, c.size, true), c.ok) << c.mask << " " << c.bus_limit << " " << c.size;
    }
    // A range wrapping past the top of the address space, and one below
    // memory, are refused for RAM; MMIO below memory is fine.
    mask = ~0ULL;
    dev.bus_dma_limit = 0;
    EXPECT_FALSE(dma_capable(&dev, 0xfffff000, 0x2000, true));
    EXPECT_FALSE(dma_capable(&dev, 0x1000, 16, true));
    EXPECT_TRUE(dma_capable(&dev, 0x1000, 16, false));
    EXPECT_FALSE(dma_capable(&dev, DMA_ADDR_INVALID, 1, false));
    __free_page(page);
}

TEST_F(DmaTest, DirectScatterlistFailureUndoesWithoutCacheWork)
{
    // The third of five entries lies outside the only region of the map.
    struct bus_dma_region map[] = {{0x40000000, 0x40000000, 0x100000, 0}, {}};
    dev.dma_range_map = map;
    struct page *pages[5];
    struct scatterlist sg[5];
    sg_init_table(sg, 5);
    for (int i = 0; i < 5; i++) {
        pages[i] = i == 2 ? pfn_to_page(host_phys_pfn_offset + 0x200) : alloc_page(GFP_KERNEL);
        sg_set_page(&sg[i], pages[i], 64, 0);
    }
    EXPECT_EQ(dma_direct_map_sg(&dev, sg, 5, DMA_TO_DEVICE, 0), -EIO);
    EXPECT_EQ(sg_dma_address(&sg[2]), DMA_ADDR_INVALID);
    // Two syncs for the device as the first two mapped; none when undone.
    EXPECT_EQ(syncs.size(), 2u);
    for (const Sync &s : syncs)
        EXPECT_TRUE(s.for_device);
    for (int i = 0; i < 5; i++)
        if (i != 2)
            __free_page(pages[i]);
}

TEST_F(DmaTest, DirectAllocationsByCoherenceAndAttributes)
{
    dma_addr_t handle;
    // A page cookie, even for a non-coherent device, and not zeroed.
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0xa5, PAGE_SIZE);
    __free_page(page);
    void *cookie = dma_direct_alloc(&dev, 100, &handle, GFP_KERNEL, DMA_ATTRIB_NO_KMAP);
    ASSERT_EQ(cookie, page) << "the page just freed comes back";
    EXPECT_EQ(handle, page_to_phys(page));
    EXPECT_EQ(static_cast<unsigned char *>(page_address(page))[10], 0xa5);
    EXPECT_EQ(arch_allocs, 0);
    dma_direct_free(&dev, 100, cookie, handle, DMA_ATTRIB_NO_KMAP);

    // Non-coherent: the architecture's allocator; coherent: zeroed low pages.
    void *cpu = dma_direct_alloc(&dev, 100, &handle, GFP_KERNEL, 0);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(arch_allocs, 1);
    dma_direct_free(&dev, 100, cpu, handle, 0);
    EXPECT_EQ(arch_allocs, 0);
    dev.dma_coherent = true;
    cpu = dma_direct_alloc(&dev, 5000, &handle, GFP_KERNEL, 0);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(handle, __pa(cpu));
    EXPECT_EQ(static_cast<char *>(cpu)[8191], 0);
    dma_direct_free(&dev, 8192, cpu, handle, 0);
    EXPECT_EQ(remaps, 0);

    // A high page is remapped with the kernel's protection (never
    // executable), not an empty one, and still zeroed.
    page = alloc_page(GFP_KERNEL);
    set_page_zone(page, ZONE_HIGHMEM);
    next_contiguous = page;
    cpu = dma_direct_alloc(&dev, 100, &handle, GFP_KERNEL, 0);
    ASSERT_EQ(cpu, page_address(page));
    EXPECT_EQ(remaps, 1);
    EXPECT_EQ(remap_prot, 0x65fu);
    EXPECT_EQ(static_cast<unsigned char *>(cpu)[99], 0);
    dma_direct_free(&dev, 100, cpu, handle, 0);

    // Memory the coherent mask cannot reach is handed back.
    dev.coherent_dma_mask = 0x3fffffff;
    EXPECT_EQ(dma_direct_alloc(&dev, 100, &handle, GFP_KERNEL, 0), nullptr);
}

TEST_F(DmaTest, DirectQueriesAndOffsets)
{
    // 16 MiB of memory from 0x40000000.
    EXPECT_TRUE(dma_direct_supported(&dev, DMA_BIT_MASK(32)));
    EXPECT_TRUE(dma_direct_supported(&dev, 0x40ffffff));
    EXPECT_FALSE(dma_direct_supported(&dev, DMA_BIT_MASK(24)));
    EXPECT_EQ(dma_direct_get_required_mask(&dev), 0x7fffffffULL);
    EXPECT_EQ(dma_max_mapping_size(&dev), SIZE_MAX);

    // Equal starts need no map; an offset installs one; a second is refused.
    EXPECT_EQ(dma_direct_set_offset(&dev, 0x40000000, 0x40000000, 0x1000000), 0);
    EXPECT_EQ(dev.dma_range_map, nullptr);
    ASSERT_EQ(dma_direct_set_offset(&dev, 0x40000000, 0x0, 0x1000000), 0);
    ASSERT_NE(dev.dma_range_map, nullptr);
    EXPECT_EQ(phys_to_dma(&dev, 0x40001000), 0x1000u);
    EXPECT_EQ(dma_to_phys(&dev, 0x1000), 0x40001000u);
    EXPECT_EQ(phys_to_dma(&dev, 0x30000000), DMA_ADDR_INVALID);
    EXPECT_EQ(dma_direct_get_required_mask(&dev), 0xffffffULL) << "the last page's bus address is below 16 MiB";
    EXPECT_TRUE(dma_direct_supported(&dev, DMA_BIT_MASK(24)));
    const struct bus_dma_region *map = dev.dma_range_map;
    host_take_log();
    EXPECT_EQ(dma_direct_set_offset(&dev, 0x40000000, 0x1000, 0x1000), -EINVAL);
    EXPECT_NE(host_take_log().find("attempt to add DMA range to existing map"), std::string::npos);
    EXPECT_EQ(dev.dma_range_map, map);
    kfree(map);
}

} // namespace
