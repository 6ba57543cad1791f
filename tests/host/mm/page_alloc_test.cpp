// The buddy allocator over a fake machine: 160 MiB of "RAM" at 0x40000000
// backed by a host buffer, 128 MiB of it low memory and the rest HighMem.
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/vmstat.h>
#include <host/layer.h>
#include "../../../mm/internal.h"
#include "mm_stubs.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr phys_addr_t kRamBase = 0x40000000;
constexpr phys_addr_t kRamSize = 160u << 20;
constexpr unsigned long kLowPfn = (kRamBase + (128u << 20)) >> PAGE_SHIFT;
constexpr unsigned long kEndPfn = (kRamBase + kRamSize) >> PAGE_SHIFT;
std::vector<unsigned char> ram(kRamSize + PAGE_SIZE);

std::string boot_log;
struct memblock pristine_memblock;
bool pristine_saved;

struct zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
struct zone *highmem() { return &contig_page_data.node_zones[ZONE_HIGHMEM]; }

struct BootConfig {
    unsigned long movablecore_pages = 0;
    unsigned long kernelcore_percent = 0;
    phys_addr_t hole_base = 0, hole_size = 0;
    bool cma_highmem = false;
};

void boot_machine(const BootConfig &cfg = {})
{
    if (!pristine_saved) {
        pristine_memblock = memblock;
        pristine_saved = true;
    }
    memblock = pristine_memblock;
    memblock.memory.regions[0] = {};
    memblock.reserved.regions[0] = {};
    memblock.memory.cnt = memblock.reserved.cnt = 1;
    memblock.memory.total_size = memblock.reserved.total_size = 0;

    memset(&contig_page_data, 0, sizeof(contig_page_data));
    for (auto &s : vm_zone_stat)
        atomic_long_set(&s, 0);
    for (auto &s : vm_node_stat)
        atomic_long_set(&s, 0);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        memset(&per_cpu(vm_event_states, cpu), 0, sizeof(struct vm_event_state));
        memset(&per_cpu(boot_nodestats, cpu), 0, sizeof(struct per_cpu_nodestat));
        per_cpu_pages_init(&per_cpu(boot_pageset, cpu), &per_cpu(boot_zonestats, cpu));
    }
    atomic_long_set(&_totalram_pages, 0);
    atomic_long_set(&_totalhigh_pages, 0);
    nr_kernel_pages = nr_all_pages = 0;
    mem_map = nullptr;
    check_pages_enabled = init_on_alloc = init_on_free = false;
    min_free_kbytes = 1024;
    user_min_free_kbytes = -1;
    percpu_pagelist_high_fraction = 0;

    unsigned long buf = ((unsigned long)ram.data() + PAGE_SIZE - 1) & PAGE_MASK;
    host_phys_virt_offset = buf - kRamBase;
    host_phys_pfn_offset = kRamBase >> PAGE_SHIFT;

    memblock_add(kRamBase, kRamSize);
    if (cfg.hole_size)
        memblock_remove(cfg.hole_base, cfg.hole_size);
    required_movablecore = cfg.movablecore_pages;
    required_kernelcore_percent = cfg.kernelcore_percent;
    required_kernelcore = required_movablecore_percent = 0;
    memblock_reserve(kRamBase, 0x100000);   // the "kernel image"
    memblock_allow_resize();
    memblock_set_current_limit(PFN_PHYS(kLowPfn));
    max_low_pfn = kLowPfn;
    max_pfn = kEndPfn;

    unsigned long max_zone_pfn[MAX_NR_ZONES] = { kLowPfn, kEndPfn, 0 };
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    // Boot memory is counted as it is handed over.
    for (int z = 0; z < MAX_NR_ZONES; z++)
        atomic_long_set(&contig_page_data.node_zones[z].managed_pages, 0);
    memblock_free_all();
    // The architecture hands high memory over itself (or to CMA).
    if (cfg.cma_highmem) {
        for (unsigned long pfn = kLowPfn; pfn < kEndPfn; pfn += pageblock_nr_pages)
            init_cma_reserved_pageblock(pfn_to_page(pfn));
        totalcma_pages = kEndPfn - kLowPfn;
    }
    for (unsigned long pfn = kLowPfn; pfn < kEndPfn && !cfg.cma_highmem; pfn++) {
        if (!memblock_is_memory(PFN_PHYS(pfn)))
            continue;
        struct page *page = pfn_to_page(pfn);
        __ClearPageReserved(page);
        set_page_count(page, 1);
        __free_page(page);
        adjust_managed_page_count(page, 1);
    }
    host_percpu_reset();
    setup_per_cpu_pageset();
    boot_log = host_take_log();
}

unsigned long free_pages_of(struct zone *zone) { return zone_page_state_snapshot(zone, NR_FREE_PAGES); }

// Every block on a free list is a correctly marked, aligned Buddy head of
// its zone; nr_free counts them; no two free buddies are left unmerged;
// the blocks add up to the zone's free counter.
void check_free_lists(struct zone *zone)
{
    unsigned long pages = 0;
    for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
        unsigned long blocks = 0;
        for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
            struct page *page;
            list_for_each_entry(page, &zone->free_area[order].free_list[mt], buddy_list) {
                unsigned long pfn = page_to_pfn(page);
                ASSERT_TRUE(PageBuddy(page));
                ASSERT_EQ(buddy_order(page), order);
                ASSERT_EQ(page_zone(page), zone);
                ASSERT_EQ(pfn & ((1UL << order) - 1), 0u);
                ASSERT_EQ(page_ref_count(page), 0);
                if (order < MAX_ORDER && zone_spans_pfn(zone, pfn ^ (1UL << order)))
                    ASSERT_EQ(find_buddy_page_pfn(page, pfn, order, nullptr), nullptr) << "unmerged at " << pfn;
                blocks++;
            }
        }
        ASSERT_EQ(blocks, zone->free_area[order].nr_free) << "order " << order;
        pages += blocks << order;
    }
    ASSERT_EQ(pages, free_pages_of(zone));
}

class PageAlloc : public ::testing::Test {
protected:
    void SetUp() override { boot_machine(); }
};

} // namespace

TEST_F(PageAlloc, BootFiguresAddUp)
{
    EXPECT_EQ(normal()->zone_start_pfn, kRamBase >> PAGE_SHIFT);
    EXPECT_EQ(normal()->spanned_pages, kLowPfn - (kRamBase >> PAGE_SHIFT));
    EXPECT_EQ(highmem()->spanned_pages, kEndPfn - kLowPfn);
    EXPECT_FALSE(page_group_by_mobility_disabled);
    EXPECT_NE(boot_log.find("[mem 0x0000000040000000-0x0000000047ffffff]"), std::string::npos) << boot_log;
    EXPECT_NE(boot_log.find("[mem 0x0000000048000000-0x0000000049ffffff]"), std::string::npos) << boot_log;
    EXPECT_NE(boot_log.find("Built 1 zonelists, mobility grouping on.  Total pages: "), std::string::npos);
    check_free_lists(normal());
    check_free_lists(highmem());
    // All RAM is free except the image, the memory map and the bitmaps.
    std::set<unsigned long> reserved_pfns;
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        struct memblock_region *r = &memblock.reserved.regions[i];
        for (unsigned long pfn = PFN_DOWN(r->base); pfn < PFN_UP(r->base + r->size); pfn++)
            reserved_pfns.insert(pfn);
    }
    unsigned long reserved_pages = reserved_pfns.size();
    unsigned long lowfree = free_pages_of(normal());
    EXPECT_EQ(lowfree + reserved_pages, kLowPfn - (kRamBase >> PAGE_SHIFT));
    EXPECT_EQ(free_pages_of(highmem()), kEndPfn - kLowPfn);
    EXPECT_EQ(totalram_pages(), lowfree + (kEndPfn - kLowPfn));
    EXPECT_EQ(totalhigh_pages(), kEndPfn - kLowPfn);
    EXPECT_EQ(zone_managed_pages(normal()), lowfree);

    mem_init_print_info();
    std::string log = host_take_log();
    unsigned long avail, total, code, rw, ro, init, bss, resv, cma, high;
    ASSERT_EQ(sscanf(strstr(log.c_str(), "Memory: "),
                     "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
                     "%luK reserved, %luK cma-reserved, %luK highmem)",
                     &avail, &total, &code, &rw, &ro, &init, &bss, &resv, &cma, &high),
              10);
    EXPECT_EQ(total, kRamSize / 1024);
    EXPECT_EQ(avail + resv, total);
    EXPECT_EQ(high, (kEndPfn - kLowPfn) * 4);
}

TEST_F(PageAlloc, RandomOrdersReturnEveryPage)
{
    init_per_zone_wmark_min();
    for (unsigned seed : { 1u, 2u, 3u }) {
        for (bool movable : { false, true }) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " movable " << movable);
            unsigned long low_before = free_pages_of(normal()), high_before = free_pages_of(highmem());
            std::mt19937 rng(seed);
            std::vector<std::pair<struct page *, unsigned>> held;
            for (int step = 0; step < 3000; step++) {
                if (!held.empty() && rng() % 3 == 0) {
                    size_t i = rng() % held.size();
                    __free_pages(held[i].first, held[i].second);
                    held[i] = held.back();
                    held.pop_back();
                    continue;
                }
                unsigned order = rng() % 13;
                order = order > 8 ? rng() % 4 : order;
                gfp_t gfp = (movable && rng() % 2 ? GFP_HIGHUSER_MOVABLE : GFP_KERNEL) | __GFP_NOWARN;
                if (rng() % 4 == 0)
                    gfp |= __GFP_COMP;
                struct page *page = alloc_pages(gfp, order);
                if (!page)
                    continue;
                ASSERT_EQ(page_to_pfn(page) & ((1UL << order) - 1), 0u);
                ASSERT_EQ(page_ref_count(page), 1);
                ASSERT_EQ(PageHead(page), (gfp & __GFP_COMP) && order);
                held.push_back({ page, order });
            }
            for (auto [page, order] : held)
                __free_pages(page, order);
            drain_all_pages(nullptr);
            EXPECT_EQ(free_pages_of(normal()), low_before);
            EXPECT_EQ(free_pages_of(highmem()), high_before);
            check_free_lists(normal());
            check_free_lists(highmem());
        }
    }
}

TEST_F(PageAlloc, ExhaustAndRefill)
{
    unsigned long before = free_pages_of(normal());
    std::vector<struct page *> held;
    struct page *page;
    while ((page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0)) != nullptr)
        held.push_back(page);
    // Watermarks are still 0: everything but the order-0 margin goes.
    EXPECT_GE(held.size(), before - 1);
    for (auto p : held)
        __free_page(p);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
    check_free_lists(normal());
    // Highest order blocks are whole again.
    EXPECT_GT(normal()->free_area[MAX_ORDER].nr_free, 0u);
}

TEST_F(PageAlloc, SharedBlockKeepsOnlyFirstPage)
{
    unsigned long before = free_pages_of(normal());
    struct page *page = alloc_pages(GFP_KERNEL, 3);
    ASSERT_NE(page, nullptr);
    get_page(page);
    __free_pages(page, 3);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before - 1);
    EXPECT_EQ(page_ref_count(page), 1);
    __free_pages(page, 0);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
    check_free_lists(normal());
}

TEST_F(PageAlloc, WatermarkArithmetic)
{
    struct zone *z = normal();
    long reserve = z->lowmem_reserve[ZONE_NORMAL];
    struct Case {
        unsigned order;
        unsigned long mark;
        unsigned flags;
        long free;
        bool ok;
    } cases[] = {
        { 0, 100, 0, 100 + reserve, false },
        { 0, 100, 0, 101 + reserve, true },
        // High priority and cannot block: 100 - 50 - 12 = 38.
        { 0, 100, ALLOC_MIN_RESERVE | ALLOC_NON_BLOCK, 38 + reserve, false },
        { 0, 100, ALLOC_MIN_RESERVE | ALLOC_NON_BLOCK, 39 + reserve, true },
        { 0, 100, ALLOC_MIN_RESERVE, 51 + reserve, true },
        { 0, 100, ALLOC_OOM, 51 + reserve, true },
        { 0, 100, ALLOC_OOM, 50 + reserve, false },
        // Order 3 takes 7 pages off the free count first.
        { 3, 100, 0, 107 + reserve, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(__zone_watermark_ok(z, c.order, c.mark, ZONE_NORMAL, c.flags, c.free), c.ok)
            << c.order << " " << c.mark << " " << c.flags << " " << c.free;

    // An order-2 request fails when only orders 0 and 1 are free, whatever the count.
    struct zone fake = {};
    for (auto &a : fake.free_area)
        for (auto &l : a.free_list)
            INIT_LIST_HEAD(&l);
    struct page blocks[2] = {};
    list_add(&blocks[0].buddy_list, &fake.free_area[0].free_list[MIGRATE_MOVABLE]);
    fake.free_area[0].nr_free = 1;
    list_add(&blocks[1].buddy_list, &fake.free_area[1].free_list[MIGRATE_MOVABLE]);
    fake.free_area[1].nr_free = 1;
    EXPECT_FALSE(__zone_watermark_ok(&fake, 2, 0, ZONE_NORMAL, 0, 1000));
    EXPECT_TRUE(__zone_watermark_ok(&fake, 1, 0, ZONE_NORMAL, 0, 1000));
}

TEST_F(PageAlloc, ListSizingAndWatermarks)
{
    struct zone z = {};
    struct Case {
        long managed;
        int batch;
    } cases[] = { { 65536, 15 }, { 8191, 0 }, { 8192, 1 }, { 12288, 3 }, { 1 << 20, 63 } };
    for (auto c : cases) {
        atomic_long_set(&z.managed_pages, c.managed);
        EXPECT_EQ(zone_batchsize(&z), c.batch) << c.managed;
    }

    init_per_zone_wmark_min();
    // One low-memory zone takes the whole minimum.
    EXPECT_EQ(min_wmark_pages(normal()), (unsigned long)min_free_kbytes / 4);
    unsigned long hm = zone_managed_pages(highmem());
    unsigned long hm_min = std::min(std::max(hm / 1024, 32ul), 128ul);
    EXPECT_EQ(min_wmark_pages(highmem()), hm_min);
    unsigned long step = low_wmark_pages(normal()) - min_wmark_pages(normal());
    EXPECT_EQ(high_wmark_pages(normal()) - low_wmark_pages(normal()), step);
    EXPECT_EQ(step, std::max(min_wmark_pages(normal()) / 4, zone_managed_pages(normal()) * 10 / 10000));
    // Normal keeps HighMem's managed pages / 32 back from high-memory requests.
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_HIGHMEM], (long)(hm / 32));
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_NORMAL], 0);

    EXPECT_EQ(percpu_pagelist_high_fraction_set(5), -EINVAL);
    EXPECT_EQ(percpu_pagelist_high_fraction, 0);
    EXPECT_EQ(percpu_pagelist_high_fraction_set(8), 0);
    EXPECT_EQ(normal()->pageset_high, (int)(zone_managed_pages(normal()) / 8 / nr_cpu_ids));
}

TEST_F(PageAlloc, PageblockBitsStayApart)
{
    struct page *page = pfn_to_page(kRamBase >> PAGE_SHIFT);
    const unsigned long stride = pageblock_nr_pages;
    for (int b = 0; b < 8; b++)
        set_pfnblock_flags_mask(page + b * stride, b % 6, page_to_pfn(page) + b * stride, MIGRATETYPE_MASK);
    set_pfnblock_flags_mask(page + 3 * stride, 1 << PB_migrate_skip, page_to_pfn(page) + 3 * stride,
                            1 << PB_migrate_skip);
    for (int b = 0; b < 8; b++)
        EXPECT_EQ(get_pfnblock_flags_mask(page, page_to_pfn(page) + b * stride, MIGRATETYPE_MASK),
                  (unsigned long)(b % 6));
    EXPECT_EQ(get_pfnblock_flags_mask(page, page_to_pfn(page) + 3 * stride, 0xf), 3ul | 8);

    page_group_by_mobility_disabled = 1;
    set_pageblock_migratetype(page, MIGRATE_MOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_UNMOVABLE);
    set_pageblock_migratetype(page, MIGRATE_ISOLATE);
    EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_ISOLATE);
    page_group_by_mobility_disabled = 0;
}

TEST_F(PageAlloc, FallbackStealsForeignBlocks)
{
    // Every free block starts Movable; an Unmovable request must fall back.
    struct page *page = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(page, nullptr);
    // Stealing a large block relabels its pageblock.
    EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_UNMOVABLE);
    bool can_steal;
    struct free_area area = {};
    for (auto &l : area.free_list)
        INIT_LIST_HEAD(&l);
    struct page blk = {};
    list_add(&blk.buddy_list, &area.free_list[MIGRATE_MOVABLE]);
    area.nr_free = 1;
    EXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_UNMOVABLE, false, &can_steal), MIGRATE_MOVABLE);
    EXPECT_TRUE(can_steal);
    list_del(&blk.buddy_list);
    list_add(&blk.buddy_list, &area.free_list[MIGRATE_RECLAIMABLE]);
    EXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_MOVABLE, false, &can_steal), MIGRATE_RECLAIMABLE);
    EXPECT_FALSE(can_steal);
    EXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_MOVABLE, true, &can_steal), -1);
    EXPECT_EQ(find_suitable_fallback(&area, 6, MIGRATE_MOVABLE, true, &can_steal), MIGRATE_RECLAIMABLE);
    __free_page(page);
}

TEST_F(PageAlloc, BadPagesAreReportedAndLeaked)
{
    unsigned long before = free_pages_of(normal());

    // Checks off: the busy flag is cleared and the page is freed.
    struct page *page = alloc_page(GFP_KERNEL);
    SetPageLocked(page);
    __free_page(page);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
    EXPECT_FALSE(PageLocked(page));

    check_pages_enabled = true;
    host_take_log();
    page = alloc_page(GFP_KERNEL);
    SetPageLocked(page);
    page->memcg_data = 1;
    __free_page(page);
    drain_all_pages(nullptr);
    std::string log = host_take_log();
    EXPECT_NE(log.find("BUG: Bad page state in process"), std::string::npos) << log;
    // The last failing condition names the report.
    EXPECT_NE(log.find("page still charged to cgroup"), std::string::npos) << log;
    EXPECT_EQ(free_pages_of(normal()), before - 1);

    // A corrupted tail of a compound block keeps the whole block out.
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    head[3].mapping = (struct address_space *)0x1234;
    __free_pages(head, 2);
    drain_all_pages(nullptr);
    log = host_take_log();
    EXPECT_NE(log.find("corrupted mapping in tail page"), std::string::npos) << log;
    EXPECT_EQ(free_pages_of(normal()), before - 1 - 4);
    check_pages_enabled = false;

    // Sixty reports a minute; the rest are only counted. The earlier
    // reports' window has long ended, so a fresh one opens on the way.
    jiffies = 100000;
    for (int i = 0; i < 130; i++)
        bad_page(pfn_to_page(kLowPfn - 1), "test");
    jiffies += 60 * HZ + 1;
    host_take_log();
    bad_page(pfn_to_page(kLowPfn - 1), "test");
    log = host_take_log();
    EXPECT_NE(log.find("messages suppressed"), std::string::npos) << log;
}

TEST_F(PageAlloc, ExactAndZeroedAllocations)
{
    unsigned long before = free_pages_of(normal());
    unsigned char *p = (unsigned char *)__get_free_pages(GFP_KERNEL, 1);
    memset(p, 0xaa, 2 * PAGE_SIZE);
    free_pages((unsigned long)p, 1);
    p = (unsigned char *)get_zeroed_page(GFP_KERNEL);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        ASSERT_EQ(p[i], 0);
    free_page((unsigned long)p);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
}

TEST_F(PageAlloc, SelfTestPasses)
{
    init_per_zone_wmark_min();
    EXPECT_EQ(page_alloc_selftest(), 0);
    EXPECT_NE(host_take_log().find("page_alloc selftest: passed"), std::string::npos);
}

TEST_F(PageAlloc, ExactSizesGiveBackTheTail)
{
    struct Case {
        size_t size;
        unsigned long used;
    } cases[] = { { 5000, 2 }, { 12289, 4 }, { 9000, 3 }, { 4096, 1 } };
    for (auto c : cases) {
        drain_all_pages(nullptr);
        unsigned long before = free_pages_of(normal());
        void *p = alloc_pages_exact(c.size, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        drain_all_pages(nullptr);
        EXPECT_EQ(before - free_pages_of(normal()), c.used) << c.size;
        for (unsigned long i = 0; i < c.used; i++)
            EXPECT_EQ(page_ref_count(virt_to_page((char *)p + i * PAGE_SIZE)), 1);
        free_pages_exact(p, c.size);
        drain_all_pages(nullptr);
        EXPECT_EQ(free_pages_of(normal()), before) << c.size;
    }
    check_free_lists(normal());
}

TEST_F(PageAlloc, BulkFillsOnlyEmptySlots)
{
    init_per_zone_wmark_min();
    drain_all_pages(nullptr);
    unsigned long before = free_pages_of(normal());
    struct page *array[16] = {};
    for (int i = 0; i < 5; i++)
        array[i] = alloc_page(GFP_KERNEL);
    EXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL, 16, array), 16ul);
    std::set<struct page *> distinct(array, array + 16);
    EXPECT_EQ(distinct.size(), 16u);
    // Exactly one missing: the single-page path.
    __free_page(array[7]);
    array[7] = nullptr;
    EXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL, 16, array), 16ul);
    ASSERT_NE(array[7], nullptr);

    LIST_HEAD(list);
    EXPECT_EQ(alloc_pages_bulk_list(GFP_KERNEL, 8, &list), 8ul);
    EXPECT_EQ(list_count_nodes(&list), 8u);
    free_unref_page_list(&list);
    for (auto p : array)
        __free_page(p);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
    check_free_lists(normal());
}

TEST_F(PageAlloc, FragmentsCarveFromTheEnd)
{
    drain_all_pages(nullptr);
    unsigned long before = free_pages_of(normal());
    struct page_frag_cache nc = {};
    // Larger than the cached page: nothing, but the page stays cached.
    EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
    void *va = nc.va;
    ASSERT_NE(va, nullptr);
    char *a = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nc.va, va);
    EXPECT_EQ(nc.size, 32768);
    EXPECT_EQ((char *)nc.va + 32768 - 100, a);
    char *b = (char *)page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
    EXPECT_EQ(b, (char *)nc.va + ((32768 - 200) & ~63u));
    page_frag_free(a);
    page_frag_free(b);
    __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_pages_of(normal()), before);
}

TEST(PageAllocBoot, MovableZoneFromTheTop)
{
    boot_machine({ .movablecore_pages = 3000 });
    struct zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    // Rounded up to a whole pageblock, carved from the top of HighMem.
    EXPECT_EQ(movable->zone_start_pfn, kEndPfn - 4096);
    EXPECT_EQ(movable->spanned_pages, 4096u);
    EXPECT_EQ(zone_end_pfn(highmem()), kEndPfn - 4096);
    EXPECT_EQ(page_zonenum(pfn_to_page(kEndPfn - 1)), ZONE_MOVABLE);
    EXPECT_TRUE(PageHighMem(pfn_to_page(kEndPfn - 1)));
    struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page_zonenum(page), ZONE_MOVABLE);
    __free_page(page);

    boot_machine({ .kernelcore_percent = 100 });
    EXPECT_EQ(contig_page_data.node_zones[ZONE_MOVABLE].spanned_pages, 0u);
    boot_machine();
}

TEST(PageAllocBoot, HoleInsideAZoneIsReserved)
{
    boot_machine({ .hole_base = kRamBase + (64u << 20), .hole_size = 1u << 20 });
    EXPECT_EQ(normal()->present_pages, normal()->spanned_pages - 256);
    struct page *hole = pfn_to_page((kRamBase + (64u << 20)) >> PAGE_SHIFT);
    EXPECT_TRUE(PageReserved(hole));
    EXPECT_EQ(page_zonenum(hole), ZONE_NORMAL);
    EXPECT_NE(boot_log.find("On node 0, zone Normal: 256 pages in unavailable ranges"), std::string::npos) << boot_log;
    check_free_lists(normal());
    boot_machine();
}

TEST_F(PageAlloc, LargeHashTableSizing)
{
    unsigned long saved_kernel = nr_kernel_pages, saved_all = nr_all_pages;
    nr_kernel_pages = 200000;
    nr_all_pages = 1UL << 20;
    unsigned int shift = 0, mask = 0;
    void *t = alloc_large_system_hash("Test", 4, 0, 14, HASH_EARLY | HASH_ZERO, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 16u);
    EXPECT_EQ(mask, 0xffffu);
    EXPECT_NE(host_take_log().find("Test hash table entries: 65536 (order: 6, 262144 bytes, linear)"),
              std::string::npos);
    // A sixteenth of memory caps it.
    nr_all_pages = 256;
    alloc_large_system_hash("Small", 4, 0, 14, HASH_EARLY, &shift, nullptr, 0, 0);
    EXPECT_EQ(shift, 14u);
    nr_kernel_pages = saved_kernel;
    nr_all_pages = saved_all;
}

namespace {
struct page *list_head_page(struct zone *z, unsigned order, int mt)
{
    return list_first_entry_or_null(&z->free_area[order].free_list[mt], struct page, buddy_list);
}
struct page *list_tail_page(struct zone *z, unsigned order, int mt)
{
    struct list_head *l = &z->free_area[order].free_list[mt];
    return list_empty(l) ? nullptr : list_last_entry(l, struct page, buddy_list);
}
// Free `nr` pages of a split block as one block of `order`.
void free_block(struct page *page, unsigned order)
{
    for (unsigned i = 1; i < (1u << order); i++)
        set_page_count(page + i, 0);
    __free_pages(page, order);
}
} // namespace

TEST_F(PageAlloc, MergeAndListEnd)
{
    struct zone *z = normal();
    struct page *b = alloc_pages(GFP_KERNEL, MAX_ORDER);
    ASSERT_NE(b, nullptr);
    split_page(b, MAX_ORDER);
    int mt = get_pageblock_migratetype(b);

    // Order-9 block without a free buddy of its parent: to the head.
    free_block(b + 2560, 9);
    EXPECT_EQ(list_head_page(z, 9, mt), b + 2560);

    // Order-9 block whose parent's buddy (order 10) is free: to the tail.
    free_block(b + 1024, 10);
    EXPECT_TRUE(PageBuddy(b + 1024));
    free_block(b, 9);
    EXPECT_TRUE(PageBuddy(b));
    EXPECT_EQ(list_tail_page(z, 9, mt), b);
    EXPECT_EQ(list_head_page(z, 9, mt), b + 2560);

    // Its neighbour merges with it, whatever list either sat on.
    {
        guard<spinlock_irqsave> g(&z->lock);
        list_move(&b->buddy_list, &z->free_area[9].free_list[MIGRATE_RECLAIMABLE]);
    }
    free_block(b + 512, 9);
    EXPECT_FALSE(PageBuddy(b + 512));
    ASSERT_TRUE(PageBuddy(b));
    EXPECT_EQ(buddy_order(b), 11u);
    EXPECT_EQ(list_head_page(z, 11, mt), b);

    free_block(b + 2048, 9);
    free_block(b + 3072, 10);
    EXPECT_TRUE(PageBuddy(b));
    EXPECT_EQ(buddy_order(b), (unsigned)MAX_ORDER);
    drain_all_pages(nullptr);
    check_free_lists(z);
}

TEST_F(PageAlloc, DisabledListsPassPagesThrough)
{
    init_per_zone_wmark_min();
    struct zone *z = normal();
    struct per_cpu_pages *pcp = per_cpu_ptr(z->per_cpu_pageset, 0);
    struct page *p = alloc_page(GFP_KERNEL);
    __free_page(p);
    EXPECT_GT(pcp->count, 0);
    zone_pcp_disable(z);
    EXPECT_EQ(pcp->count, 0);
    p = alloc_page(GFP_KERNEL);
    __free_page(p);
    EXPECT_EQ(pcp->count, 0);
    zone_pcp_enable(z);
    EXPECT_EQ(pcp->high, z->pageset_high);
}

TEST_F(PageAlloc, HighAtomicReserveLimits)
{
    struct zone *z = normal();
    struct alloc_context ac = {};
    gfp_t gfp = GFP_KERNEL;
    unsigned int flags = 0;
    prepare_alloc_pages(gfp, 0, 0, nullptr, &ac, &gfp, &flags);

    // Limit: managed / 100 + one pageblock, tested before each reservation.
    ASSERT_LT(zone_managed_pages(z) / 100, pageblock_nr_pages);
    unsigned long base = z->zone_start_pfn + pageblock_nr_pages;
    for (int i = 0; i < 3; i++)
        reserve_highatomic_pageblock(pfn_to_page(base + i * pageblock_nr_pages), z);
    EXPECT_EQ(z->nr_reserved_highatomic, 2 * pageblock_nr_pages);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base)), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base + 2 * pageblock_nr_pages)), MIGRATE_MOVABLE);

    // An ordinary request does not see the reserve as free.
    long free = zone_page_state(z, NR_FREE_PAGES);
    EXPECT_FALSE(__zone_watermark_ok(z, 0, free - 2 * pageblock_nr_pages, ZONE_NORMAL, 0, free));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, free - 2 * pageblock_nr_pages, ZONE_NORMAL, ALLOC_HIGHATOMIC, free));

    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, false));
    EXPECT_EQ(z->nr_reserved_highatomic, pageblock_nr_pages);
    // One block stays unless the request is about to fail.
    EXPECT_FALSE(unreserve_highatomic_pageblock(&ac, false));
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->nr_reserved_highatomic, 0u);
    check_free_lists(z);
}

TEST(PageAllocBoot, MovableRequestsPreferCmaWhenItDominates)
{
    boot_machine({ .cma_highmem = true });
    EXPECT_EQ(highmem()->cma_pages, kEndPfn - kLowPfn);
    EXPECT_EQ(zone_page_state(highmem(), NR_FREE_CMA_PAGES), kEndPfn - kLowPfn);
    struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_CMA);
    // Unmovable requests never take CMA blocks.
    struct page *k = alloc_pages(GFP_KERNEL, 0);
    EXPECT_EQ(page_zone(k), normal());
    __free_page(page);
    __free_page(k);
    drain_all_pages(nullptr);
    check_free_lists(highmem());
    totalcma_pages = 0;
    boot_machine();
}

TEST_F(PageAlloc, ReservesByPriority)
{
    init_per_zone_wmark_min();
    std::vector<struct page *> held;
    struct page *page;
    // Ordinary requests stop at the min watermark (the slow path's mark).
    while ((page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0)) != nullptr)
        held.push_back(page);
    drain_all_pages(nullptr);
    long free_now = zone_page_state(normal(), NR_FREE_PAGES);
    EXPECT_LE(free_now, (long)min_wmark_pages(normal()) + 1);

    // Atomic requests may go below it, to a quarter and a half less.
    int atomic = 0;
    while ((page = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0)) != nullptr) {
        held.push_back(page);
        atomic++;
    }
    EXPECT_GT(atomic, 0);
    drain_all_pages(nullptr);
    long min = min_wmark_pages(normal());
    long atomic_floor = min - min / 2 - (min - min / 2) / 4;
    EXPECT_LE(zone_page_state(normal(), NR_FREE_PAGES), atomic_floor + 1);

    // The allocator's own requests ignore the watermarks.
    page = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC, 0);
    EXPECT_NE(page, nullptr);
    if (page)
        held.push_back(page);

    // A failure is reported once, not for every request.
    host_take_log();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
    std::string log = host_take_log();
    size_t first = log.find("page allocation failure: order:12");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("page allocation failure", first + 1), std::string::npos);

    for (auto p : held)
        __free_page(p);
    drain_all_pages(nullptr);
    check_free_lists(normal());
}

TEST_F(PageAlloc, PerCpuListsStayBoundedAndDrainFromAnyCpu)
{
    init_per_zone_wmark_min();
    struct zone *z = normal();
    unsigned long before = free_pages_of(z);
    ASSERT_GT(z->pageset_high, z->pageset_batch);

    std::vector<struct page *> held;
    for (int i = 0; i < 4 * z->pageset_high; i++)
        held.push_back(alloc_page(GFP_KERNEL));

    // CPU 1 frees everything: its list never holds more than `high`, and
    // the free factor doubling the batch stops at 5.
    host_set_cpu(1);
    struct per_cpu_pages *pcp1 = per_cpu_ptr(z->per_cpu_pageset, 1);
    for (auto p : held) {
        __free_page(p);
        ASSERT_LT(pcp1->count, z->pageset_high);
        ASSERT_LE(pcp1->free_factor, 5);
    }
    EXPECT_GT(pcp1->count, 0);
    // An allocation halves the factor.
    short factor = pcp1->free_factor;
    struct page *p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(pcp1->free_factor, factor >> 1);
    __free_page(p);
    host_set_cpu(0);

    // The events of a dead CPU fold into the living ones.
    unsigned long events[NR_VM_EVENT_ITEMS];
    all_vm_events(events);
    unsigned long pgfree = events[PGFREE];
    EXPECT_GE(pgfree, held.size());
    page_alloc_cpu_dead(1);
    EXPECT_EQ(pcp1->count, 0);
    EXPECT_EQ(per_cpu(vm_event_states, 1).event[PGFREE], 0u);
    all_vm_events(events);
    EXPECT_EQ(events[PGFREE], pgfree);
    drain_local_pages(z);
    EXPECT_EQ(free_pages_of(z), before);
    check_free_lists(z);
}

// The memory options go through the kernel's own size and switch parsers:
// every size suffix up to T, and a switch refusing text it does not know.
TEST(MemoryOptions, ParsedByTheKernelHelpers)
{
    auto option = [](const char *name) -> int (*)(char *) {
        for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
            if (p->early && !strcmp(p->str, name))
                return p->setup_func;
        return nullptr;
    };
    auto kernelcore = option("kernelcore"), movablecore = option("movablecore"), on_alloc = option("init_on_alloc");
    ASSERT_TRUE(kernelcore && movablecore && on_alloc);

    const struct {
        const char *text;
        unsigned long long bytes;
    } sizes[] = {{"64k", 64ULL << 10}, {"512M", 512ULL << 20}, {"3G", 3ULL << 30}, {"2T", 2ULL << 40},
                 {"0x100000", 1ULL << 20}};
    for (auto c : sizes) {
        std::string text = c.text;
        required_kernelcore = 0;
        ASSERT_EQ(kernelcore(text.data()), 0);
        EXPECT_EQ(required_kernelcore, (unsigned long)(c.bytes >> PAGE_SHIFT)) << c.text;
        text = c.text;
        required_movablecore = 0;
        ASSERT_EQ(movablecore(text.data()), 0);
        EXPECT_EQ(required_movablecore, (unsigned long)(c.bytes >> PAGE_SHIFT)) << c.text;
    }
    required_kernelcore = required_movablecore = 0;

    for (const char *good : {"on", "off", "1", "0", "y", "N"}) {
        std::string text = good;
        EXPECT_EQ(on_alloc(text.data()), 0) << good;
    }
    for (const char *bad : {"maybe", "", "2"}) {
        std::string text = bad;
        EXPECT_EQ(on_alloc(text.data()), -EINVAL) << bad;
    }
    std::string off = "0";
    on_alloc(off.data());
}
