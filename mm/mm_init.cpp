// Memory map and zone set-up at boot: zone bounds from the architecture,
// spanned and present pages from the boot memory regions, the memory map,
// the pageblock bitmaps, and the hand-over of free memory to the buddy
// allocator.
#include <norix/buffer_head.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include "internal.h"
#include <norix/memblock.h>
#include <norix/init.h>
#include <norix/string.h>
#include <norix/highmem.h>
#include <norix/vmalloc.h>
#include <norix/sections.h>
#include <norix/cmdline.h>
#include <norix/kstrtox.h>

unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_pfn;
unsigned long highest_memmap_pfn;
void *high_memory;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
int movable_zone;
bool mirrored_kernelcore;

static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
static unsigned long zone_movable_pfn[1];
static unsigned long dma_reserve;
static bool _init_on_alloc_enabled_early;
static bool _init_on_free_enabled_early;

enum meminit_context { MEMINIT_EARLY, MEMINIT_HOTPLUG };

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
    memset(page, 0, sizeof(*page));
    set_page_zone(page, (enum zone_type)zone);
    init_page_count(page);
    page_mapcount_reset(page);
    INIT_LIST_HEAD(&page->lru);
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
    unsigned long start_pfn = PFN_DOWN(start);
    unsigned long end_pfn = PFN_UP(end);

    for (; start_pfn < end_pfn; start_pfn++) {
        if (pfn_valid(start_pfn)) {
            struct page *page = pfn_to_page(start_pfn);
            INIT_LIST_HEAD(&page->lru);
            __SetPageReserved(page);
        }
    }
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
    __free_pages_core(page, order);
}

static void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
    unsigned long this_start_pfn, this_end_pfn;
    int i;

    *start_pfn = ~0UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, nid, &this_start_pfn, &this_end_pfn, nullptr) {
        *start_pfn = min(*start_pfn, this_start_pfn);
        *end_pfn = max(*end_pfn, this_end_pfn);
    }
    if (*start_pfn == ~0UL)
        *start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

unsigned long required_kernelcore;
unsigned long required_kernelcore_percent;
unsigned long required_movablecore;
unsigned long required_movablecore_percent;

// Carve the movable zone out of the top of memory so that the kernel keeps
// `required_kernelcore` pages (or the node keeps `required_movablecore`
// movable ones). Only memory of the highest populated zone may move.
static void find_zone_movable_pfns_for_nodes(void)
{
    unsigned long start_pfn, end_pfn, node_end_pfn = 0;
    unsigned long totalpages = 0;
    unsigned long usable_startpfn;
    int i, nid;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        totalpages += end_pfn - start_pfn;
        node_end_pfn = max(node_end_pfn, end_pfn);
    }
    movable_zone = arch_zone_highest_possible_pfn[ZONE_HIGHMEM] > arch_zone_lowest_possible_pfn[ZONE_HIGHMEM]
                       ? ZONE_HIGHMEM
                       : ZONE_NORMAL;

    if (mirrored_kernelcore) {
        bool mem_below_4gb_not_mirrored = false;
        struct memblock_region *r;

        if (!memblock_has_mirror()) {
            pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
            goto out;
        }
        for_each_mem_region(r)
            if (!memblock_is_mirror(r))
                mem_below_4gb_not_mirrored = true;
        if (mem_below_4gb_not_mirrored)
            pr_warn("This configuration results in unmirrored kernel memory.\n");
        // Only memory at or above 4 GiB could move, and there is none.
        goto out;
    }

    if (required_kernelcore_percent)
        required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
    if (required_movablecore_percent)
        required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

    if (required_movablecore) {
        unsigned long corepages;

        required_movablecore = ALIGN(required_movablecore, MAX_ORDER_NR_PAGES);
        required_movablecore = min(totalpages, required_movablecore);
        corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    if (!required_kernelcore || required_kernelcore >= totalpages)
        goto out;

    usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
    {
        unsigned long kernelcore_remaining = required_kernelcore;

        for_each_mem_pfn_range(i, 0, &start_pfn, &end_pfn, nullptr) {
            unsigned long size_pages;

            start_pfn = max(start_pfn, zone_movable_pfn[0]);
            if (start_pfn >= end_pfn)
                continue;
            // Memory below the movable zone's base is kernel memory anyway.
            if (start_pfn < usable_startpfn) {
                unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;

                kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
                required_kernelcore -= min(kernel_pages, required_kernelcore);
                if (end_pfn <= usable_startpfn) {
                    zone_movable_pfn[0] = end_pfn;
                    continue;
                }
                start_pfn = usable_startpfn;
            }
            size_pages = end_pfn - start_pfn;
            if (size_pages > kernelcore_remaining)
                size_pages = kernelcore_remaining;
            zone_movable_pfn[0] = start_pfn + size_pages;
            kernelcore_remaining -= size_pages;
            if (!kernelcore_remaining)
                break;
        }
    }
    zone_movable_pfn[0] = ALIGN(zone_movable_pfn[0], MAX_ORDER_NR_PAGES);

out:
    if (zone_movable_pfn[0] >= node_end_pfn)
        zone_movable_pfn[0] = 0;
}

static int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
    unsigned long long coremem;
    char *endptr;

    if (!p)
        return -EINVAL;
    coremem = simple_strtoull(p, &endptr, 0);
    if (*endptr == '%') {
        WARN_ON(coremem > 100);
        *percent = coremem;
    } else {
        coremem = memparse(p, &p);
        WARN_ON((coremem >> PAGE_SHIFT) > 0xffffffffULL);
        *core = coremem >> PAGE_SHIFT;
        *percent = 0UL;
    }
    return 0;
}

static int cmdline_parse_kernelcore(char *p)
{
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int cmdline_parse_movablecore(char *p)
{
    return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                                unsigned long node_end_pfn, unsigned long *zone_start_pfn,
                                                unsigned long *zone_end_pfn)
{
    unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

    *zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
    *zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);

    if (zone_movable_pfn[nid]) {
        if (zone_type == ZONE_MOVABLE) {
            *zone_start_pfn = zone_movable_pfn[nid];
            *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
        } else if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid]) {
            *zone_end_pfn = zone_movable_pfn[nid];
        } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
            *zone_end_pfn = *zone_start_pfn;
        }
    }
    if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
        return 0;
    *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
    *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
    return *zone_end_pfn - *zone_start_pfn;
}

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
                                      unsigned long node_end_pfn)
{
    unsigned long realtotalpages = 0, totalpages = 0;

    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = pgdat->node_zones + i;
        unsigned long zone_start_pfn, zone_end_pfn;
        unsigned long spanned, absent;

        spanned = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn, &zone_start_pfn,
                                             &zone_end_pfn);
        absent = spanned ? __absent_pages_in_range(pgdat->node_id, zone_start_pfn, zone_end_pfn) : 0;
        zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
        zone->spanned_pages = spanned;
        zone->present_pages = spanned - absent;
        totalpages += spanned;
        realtotalpages += spanned - absent;
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
    pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

static unsigned long usemap_size(unsigned long zone_start_pfn, unsigned long zonesize)
{
    unsigned long usemapsize;

    zonesize += zone_start_pfn & (pageblock_nr_pages - 1);
    usemapsize = round_up(zonesize, pageblock_nr_pages);
    usemapsize = usemapsize >> pageblock_order;
    usemapsize *= NR_PAGEBLOCK_BITS;
    usemapsize = round_up(usemapsize, 32);
    return usemapsize / 8;
}

static void setup_usemap(struct zone *zone)
{
    unsigned long usemapsize = usemap_size(zone->zone_start_pfn, zone->spanned_pages);

    zone->pageblock_flags = nullptr;
    if (usemapsize) {
        zone->pageblock_flags = (unsigned long *)memblock_alloc_node(usemapsize, 64, 0);
        if (!zone->pageblock_flags)
            panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)usemapsize,
                  zone->name, 0);
    }
}

static unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
    return PAGE_ALIGN(spanned_pages * sizeof(struct page)) >> PAGE_SHIFT;
}

static void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
    struct pglist_data *pgdat = zone->zone_pgdat;
    int zone_idx = zone_idx(zone) + 1;

    if (zone_idx > pgdat->nr_zones)
        pgdat->nr_zones = zone_idx;
    zone->zone_start_pfn = zone_start_pfn;
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].nr_free = 0;
    }
    zone->initialized = 1;
}

static void free_area_init_core(struct pglist_data *pgdat)
{
    lruvec_init(&pgdat->__lruvec);
    pgdat->per_cpu_nodestats = &boot_nodestats;

    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = pgdat->node_zones + j;
        unsigned long size = zone->spanned_pages;
        unsigned long freesize = zone->present_pages;
        unsigned long memmap_pages = calc_memmap_size(size, freesize);

        // The memory map of low-memory zones comes out of their own pages.
        if (!is_highmem_idx((enum zone_type)j)) {
            if (freesize >= memmap_pages) {
                freesize -= memmap_pages;
                if (memmap_pages)
                    pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
            } else {
                pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
                        freesize);
            }
        }
        if (j == ZONE_NORMAL && freesize > dma_reserve) {
            freesize -= dma_reserve;
            if (dma_reserve)
                pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        if (!is_highmem_idx((enum zone_type)j))
            nr_kernel_pages += freesize;
        else if (nr_kernel_pages > memmap_pages * 2)
            nr_kernel_pages -= memmap_pages;
        nr_all_pages += freesize;

        // An estimate until boot memory is really handed over.
        atomic_long_set(&zone->managed_pages, freesize);
        zone->name = zone_names[j];
        zone->zone_pgdat = pgdat;
        spin_lock_init(&zone->lock);
        zone_pcp_init(zone);

        if (!size)
            continue;
        setup_usemap(zone);
        init_currently_empty_zone(zone, zone->zone_start_pfn, size);
    }
}

static void alloc_node_mem_map(struct pglist_data *pgdat)
{
    if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
        return;

    unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
    unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages, MAX_ORDER_NR_PAGES);
    unsigned long size = (end - start) * sizeof(struct page);
    struct page *map = (struct page *)memblock_alloc_try_nid_raw(size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);

    if (!map)
        panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, pgdat->node_id);
    pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
    pr_debug("%s: node %d, pgdat %08lx, node_mem_map %08lx\n", __func__, pgdat->node_id, (unsigned long)pgdat,
             (unsigned long)pgdat->node_mem_map);
    // mem_map indexes from the first frame of RAM.
    mem_map = pgdat->node_mem_map - (pgdat->node_start_pfn - ARCH_PFN_OFFSET);
}

static void free_area_init_node(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    unsigned long start_pfn = 0, end_pfn = 0;

    WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);
    get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);

    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;
    pgdat->per_cpu_nodestats = nullptr;

    if (start_pfn != end_pfn) {
        pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid, (unsigned long long)start_pfn << PAGE_SHIFT,
                end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0);
        calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    } else {
        pr_info("Initmem setup node %d as memoryless\n", nid);
        for (int z = 0; z < MAX_NR_ZONES; z++) {
            struct zone *zone = pgdat->node_zones + z;
            zone->present_pages = 0;
            zone->spanned_pages = 0;
            zone->zone_start_pfn = 0;
        }
        pgdat->node_spanned_pages = 0;
        pgdat->node_present_pages = 0;
    }
    alloc_node_mem_map(pgdat);
    free_area_init_core(pgdat);
}

static void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                              unsigned long zone_end_pfn, enum meminit_context context, int migratetype)
{
    unsigned long pfn, end_pfn = start_pfn + size;

    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;

    for (pfn = start_pfn; pfn < end_pfn; pfn++) {
        struct page *page = pfn_to_page(pfn);

        __init_single_page(page, pfn, zone, nid);
        if (context == MEMINIT_HOTPLUG)
            __SetPageReserved(page);
        if (pageblock_aligned(pfn))
            set_pageblock_migratetype(page, migratetype);
    }
}

static unsigned long init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
    unsigned long pfn;
    unsigned long pgcnt = 0;

    for (pfn = spfn; pfn < epfn; pfn++) {
        if (!pfn_valid(pageblock_start_pfn(pfn))) {
            pfn = pageblock_end_pfn(pfn) - 1;
            continue;
        }
        __init_single_page(pfn_to_page(pfn), pfn, zone, node);
        __SetPageReserved(pfn_to_page(pfn));
        pgcnt++;
    }
    if (pgcnt)
        pr_info("On node %d, zone %s: %lld pages in unavailable ranges", node, zone_names[zone],
                (long long)pgcnt);
    return pgcnt;
}

static void memmap_init(void)
{
    unsigned long start_pfn, end_pfn;
    unsigned long hole_pfn = 0;
    int i, j, zone_id = 0, nid;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        struct pglist_data *node = NODE_DATA(nid);

        for (j = 0; j < MAX_NR_ZONES; j++) {
            struct zone *zone = node->node_zones + j;
            unsigned long zone_start_pfn = zone->zone_start_pfn;
            unsigned long zone_end = zone_start_pfn + zone->spanned_pages;
            unsigned long range_start_pfn = clamp(start_pfn, zone_start_pfn, zone_end);
            unsigned long range_end_pfn = clamp(end_pfn, zone_start_pfn, zone_end);

            if (!zone->spanned_pages)
                continue;
            if (range_start_pfn < range_end_pfn)
                memmap_init_range(range_end_pfn - range_start_pfn, nid, j, range_start_pfn, zone_end,
                                  MEMINIT_EARLY, MIGRATE_MOVABLE);
            if (range_start_pfn < range_end_pfn) {
                // Holes between RAM ranges get reserved pages where the
                // memory map covers them (frames below RAM are not valid).
                if (hole_pfn < range_start_pfn)
                    init_unavailable_range(hole_pfn, range_start_pfn, j, nid);
                hole_pfn = range_end_pfn;
            }
            zone_id = j;
        }
    }
    (void)zone_id;
}

void free_area_init(unsigned long *max_zone_pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, nid;

    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

    start_pfn = PHYS_PFN(memblock_start_of_DRAM());
    for (i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        end_pfn = max(max_zone_pfn[i], start_pfn);
        arch_zone_lowest_possible_pfn[i] = start_pfn;
        arch_zone_highest_possible_pfn[i] = end_pfn;
        start_pfn = end_pfn;
    }

    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();

    pr_info("Zone ranges:\n");
    for (i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        pr_info("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %#018llx-%#018llx]\n", (unsigned long long)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                    ((unsigned long long)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }
    pr_info("Movable zone start for each node\n");
    if (zone_movable_pfn[0])
        pr_info("  Node %d: %#018llx\n", 0, (unsigned long long)zone_movable_pfn[0] << PAGE_SHIFT);
    pr_info("Early memory node ranges\n");
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        pr_info("  node %3d: [mem %#018llx-%#018llx]\n", nid, (unsigned long long)start_pfn << PAGE_SHIFT,
                ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);

    free_area_init_node(0);
    memmap_init();
}

/* Start-up of the memory core */

static inline unsigned long nr_free_pages(void) { return global_zone_page_state(NR_FREE_PAGES); }


void mem_init_print_info(void)
{
    unsigned long physpages, codesize, datasize, rosize, bss_size;
    unsigned long init_code_size, init_data_size;

#ifdef __NORIX_HOST__
    codesize = datasize = rosize = bss_size = init_code_size = init_data_size = 0;
#else
    physpages = 0;
    codesize = _etext - _stext;
    datasize = _edata - _sdata;
    rosize = __end_rodata - __start_rodata;
    bss_size = __bss_stop - __bss_start;
    init_data_size = __init_end - __init_begin;
    init_code_size = _einittext - _sinittext;
    // Sections that overlap are counted once.
#define adj_init_size(start, end, size, pos, adj)                     \
    do {                                                              \
        if (&start[0] <= &pos[0] && &pos[0] < &end[0] && size > adj)  \
            size -= adj;                                              \
    } while (0)
    adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
    adj_init_size(_stext, _etext, codesize, _sinittext, init_code_size);
    adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
    adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
    adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);
#undef adj_init_size
#endif
    physpages = contig_page_data.node_present_pages;

    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved, %luK highmem)\n",
            nr_free_pages() << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10,
            rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
            (physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10), totalcma_pages << (PAGE_SHIFT - 10),
            totalhigh_pages() << (PAGE_SHIFT - 10));
}

static int early_init_on_alloc(char *buf)
{
    if (!buf)
        return -EINVAL;
    return kstrtobool(buf, &_init_on_alloc_enabled_early);
}
early_param("init_on_alloc", early_init_on_alloc);

static int early_init_on_free(char *buf)
{
    if (!buf)
        return -EINVAL;
    return kstrtobool(buf, &_init_on_free_enabled_early);
}
early_param("init_on_free", early_init_on_free);

static void mem_debugging_and_hardening_init(void)
{
    init_on_alloc = _init_on_alloc_enabled_early;
    init_on_free = _init_on_free_enabled_early;
    if (init_on_alloc || init_on_free)
        check_pages_enabled = true;
}

static void report_meminit(void)
{
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "all(zero)", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free)
        pr_info("mem auto-init: clearing system memory may take some time...\n");
}

void mm_core_init(void)
{
    build_all_zonelists(nullptr);
    mem_debugging_and_hardening_init();
    report_meminit();
    mem_init();
    mem_init_print_info();
    kmem_cache_init();
    pgtable_cache_init();
    vmalloc_init();
}

void page_alloc_init_late(void)
{
    struct zone *zone;

    for_each_populated_zone(zone)
        set_zone_contiguous(zone);
    buffer_init();
}

void *page_address(const struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return highmem_page_address(page);
}

static unsigned int get_order_of(unsigned long size)
{
    unsigned int order = 0;

    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

void init_cma_reserved_pageblock(struct page *page)
{
    unsigned i = pageblock_nr_pages;
    struct page *p = page;

    do {
        __ClearPageReserved(p);
        set_page_count(p, 0);
    } while (++p, --i);

    set_pageblock_migratetype(page, MIGRATE_CMA);
    set_page_count(page, 1);
    __free_pages(page, pageblock_order);
    adjust_managed_page_count(page, pageblock_nr_pages);
    page_zone(page)->cma_pages += pageblock_nr_pages;
}

static inline unsigned int ilog2_ul(unsigned long n) { return BITS_PER_LONG - 1 - __builtin_clzl(n); }

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;
    gfp_t gfp_flags;
    bool virt = false;

    // Sized from the memory the kernel can use, a table entry per 2^scale bytes.
    if (!numentries) {
        numentries = nr_kernel_pages;
        numentries = ALIGN(numentries, 256UL);      // whole megabytes
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (unlikely((numentries * bucketsize) < PAGE_SIZE))
            numentries = PAGE_SIZE / bucketsize;
    }
    if (numentries & (numentries - 1))
        numentries = 1UL << (ilog2_ul(numentries) + 1);

    // At most a sixteenth of memory.
    if (max == 0) {
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
        max /= bucketsize;
    }
    max = min(max, 0x80000000ULL);

    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = max;

    log2qty = ilog2_ul(numentries);

    gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
    do {
        virt = false;
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY) {
            if (flags & HASH_ZERO)
                table = memblock_alloc(size, 64);
            else
                table = memblock_alloc_raw(size, 64);
        } else if (get_order_of(size) > MAX_ORDER) {
            table = vmalloc_huge(size, gfp_flags);
            virt = true;
        } else {
            table = alloc_pages_exact(size, gfp_flags);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);

    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
            ilog2_ul(size) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");

    if (_hash_shift)
        *_hash_shift = log2qty;
    if (_hash_mask)
        *_hash_mask = (1 << log2qty) - 1;
    return table;
}
