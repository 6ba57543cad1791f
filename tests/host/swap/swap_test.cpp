// Swap over memory-backed devices: the header and swapon's refusals, slot
// counts against a model, cluster and run allocation, the slot caches,
// the swap cache with its shadows, anonymous pages pushed out by reclaim
// and brought back by faults, and swapoff bringing every page back.
#include "swap_device.h"
#include "../vma/vma_env.h"
#include "../vma/pagecache_env.h"
#include "../../../mm/memory_internal.h"
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/vmscan.h>
#include <norix/rmap.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/mman.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/vmstat.h>
#include <norix/workqueue.h>
#include <norix/vmalloc.h>
#include <norix/sched/signal.h>
#include <norix/shmem_fs.h>
#include <norix/writeback.h>
#include <unistd.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

// The block cgroup controller as the throttling test sets it.
static bool test_cgroup_congested;
static std::vector<struct gendisk *> test_throttles;
bool blk_cgroup_congested(void) { return test_cgroup_congested; }
void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay)
{
    EXPECT_TRUE(use_memdelay);
    test_throttles.push_back(disk);
}

namespace {

struct SwapTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        if (!swap_avail_heads)
            ASSERT_EQ(swapfile_init(), 0);
    }
    void SetUp() override { host_take_log(); }
    void TearDown() override
    {
        // Every test leaves no area behind.
        EXPECT_EQ(total_swap_pages, 0);
        EXPECT_EQ(get_nr_swap_pages(), 0);
    }
};

unsigned char map_byte(struct swap_info_struct *si, unsigned long offset) { return si->swap_map[offset]; }
long rss(struct mm_struct *mm, int member) { return percpu_counter_sum(&mm->rss_stat[member]); }

// The continuation digit n (1 = first page) of a slot.
unsigned char cont_byte(struct swap_info_struct *si, unsigned long offset, int n)
{
    struct page *head = vmalloc_to_page(si->swap_map + offset);
    struct page *page = head;
    for (int i = 0; i < n; i++)
        page = list_next_entry(page, lru);
    unsigned char *map = (unsigned char *)kmap_local_page(page);
    unsigned char b = map[offset % PAGE_SIZE];
    kunmap_local(map);
    return b;
}

// One slot taken as reclaim takes it: reserved for a cache folio.
swp_entry_t take_slot()
{
    swp_entry_t entry{0};
    EXPECT_EQ(get_swap_pages(1, &entry), 1);
    return entry;
}

// ---------------------------------------------------------------------------
// The header and swapon.

TEST_F(SwapTest, SwaponRefusesBadHeadersWithTheirMessagesAndFreesTheType)
{
    struct Case {
        const char *what;
        void (*write)(SwapDevice &d);
        const char *message; // nullptr: none
    } cases[] = {
        {"no signature", [](SwapDevice &d) { memset(d.page(0), 0, PAGE_SIZE); },
         "Unable to find swap-space signature"},
        {"version 2", [](SwapDevice &d) { ((union swap_header *)d.page(0))->info.version = 2; },
         "Unable to handle swap header version 2"},
        {"last_page 0", [](SwapDevice &d) { d.format(0); }, "Empty swap-file"},
        {"longer than the file", [](SwapDevice &d) { d.format(16); },
         "Swap area shorter than signature indicates"},
        {"bad pages in a regular file", [](SwapDevice &d) { d.format(7, {3}); }, nullptr},
    };
    for (auto &c : cases) {
        SwapDevice d("/swapfile", 8, false);
        d.format(7);
        c.write(d);
        host_take_log();
        EXPECT_EQ(d.swapon(), -EINVAL) << c.what;
        std::string log = host_take_log();
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log.find("swap"), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(d.area(), nullptr) << c.what;
        for (unsigned t = 0; t < nr_swapfiles; t++)
            EXPECT_EQ(swap_info[t]->flags, 0u) << c.what;
    }
}

TEST_F(SwapTest, BadPageListOfADeviceIsCheckedAndHonoured)
{
    {
        SwapDevice d("/dev/sw0", 16, true);
        d.format(15, {0});
        EXPECT_EQ(d.swapon(), -EINVAL);
        d.format(15, {16});
        EXPECT_EQ(d.swapon(), -EINVAL);
        // Only the header would be left.
        d.format(1, {1});
        host_take_log();
        EXPECT_EQ(d.swapon(), -EINVAL);
        EXPECT_NE(host_take_log().find("Empty swap-file"), std::string::npos);
    }
    SwapDevice d("/dev/sw0", 16, true);
    d.format(15, {3, 9});
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    EXPECT_EQ(si->max, 16u);
    EXPECT_EQ(si->pages, 13u);
    EXPECT_EQ(map_byte(si, 0), SWAP_MAP_BAD);
    EXPECT_EQ(map_byte(si, 3), SWAP_MAP_BAD);
    EXPECT_EQ(map_byte(si, 9), SWAP_MAP_BAD);
    EXPECT_NE(host_take_log().find("Adding 52k swap on /dev/sw0.  Priority:-2 extents:1 across:52k "),
              std::string::npos);
    // All slots are handed out, never the bad ones.
    swp_entry_t slots[16];
    int n = get_swap_pages(16, slots);
    EXPECT_EQ(n, 13);
    for (int i = 0; i < n; i++) {
        unsigned long off = swp_offset(slots[i]);
        EXPECT_TRUE(off != 0 && off != 3 && off != 9) << off;
    }
    swapcache_free_entries(slots, n);
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, AnOppositeEndianHeaderIsAcceptedAndTheMediumKeepsItsBytes)
{
    SwapDevice d("/dev/sw1", 16, true);
    d.format(15, {5});
    auto *h = (union swap_header *)d.page(0);
    h->info.version = __builtin_bswap32(h->info.version);
    h->info.last_page = __builtin_bswap32(h->info.last_page);
    h->info.nr_badpages = __builtin_bswap32(h->info.nr_badpages);
    h->info.badpages[0] = __builtin_bswap32(h->info.badpages[0]);
    std::vector<unsigned char> before(d.page(0), d.page(0) + PAGE_SIZE);

    ASSERT_EQ(d.swapon(), 0);
    EXPECT_EQ(d.area()->pages, 14u);
    EXPECT_EQ(map_byte(d.area(), 5), SWAP_MAP_BAD);
    // The cached page 0 reads as the medium does.
    struct folio *folio = filemap_get_folio(d.file()->f_mapping, 0);
    ASSERT_FALSE(IS_ERR(folio));
    void *cached = kmap_local_folio(folio, 0);
    EXPECT_EQ(memcmp(cached, before.data(), PAGE_SIZE), 0);
    kunmap_local(cached);
    folio_put(folio);
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, FilesWithHolesOrInUseAreRefusedAndPrioritiesFollowSwapons)
{
    {
        SwapDevice d("/holes", 8, false);
        d.format(7);
        d.holes.insert(5);
        EXPECT_EQ(d.swapon(), -EINVAL);
        EXPECT_NE(host_take_log().find("swapon: swapfile has holes"), std::string::npos);
    }
    SwapDevice a("/a", 8, false), b("/b", 8, false), c("/c", 8, false);
    for (SwapDevice *d : {&a, &b, &c}) {
        d->format(7);
        ASSERT_EQ(d->swapon(), 0);
    }
    EXPECT_EQ(a.swapon(), -EBUSY);
    EXPECT_EQ(a.area()->prio, -2);
    EXPECT_EQ(b.area()->prio, -3);
    EXPECT_EQ(c.area()->prio, -4);
    // Off with the middle one: the last moves up, the next swapon gets -4.
    ASSERT_EQ(b.swapoff(), 0);
    EXPECT_EQ(c.area()->prio, -3);
    EXPECT_EQ(b.swapoff(), -EINVAL);
    ASSERT_EQ(b.swapon(SWAP_FLAG_PREFER | 7), 0);
    EXPECT_EQ(b.area()->prio, 7);
    SwapDevice d("/d", 8, false);
    d.format(7);
    ASSERT_EQ(d.swapon(), 0);
    EXPECT_EQ(d.area()->prio, -4);
    for (SwapDevice *x : {&a, &b, &c, &d})
        EXPECT_EQ(x->swapoff(), 0);
}

TEST_F(SwapTest, CongestedCgroupIsThrottledAgainstTheFirstAvailableDisk)
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
    ASSERT_NE(page, nullptr);
    struct folio *folio = page_folio(page);
    SwapDevice low("/low", 8, true), high("/high", 8, false);
    low.format(7);
    high.format(7);
    ASSERT_EQ(low.swapon(SWAP_FLAG_PREFER | 1), 0);
    ASSERT_EQ(high.swapon(SWAP_FLAG_PREFER | 5), 0);

    struct Case {
        bool congested;
        gfp_t gfp;
        bool throttled;
    } cases[] = {
        {false, GFP_KERNEL, false},
        {true, GFP_NOIO, false}, // no I/O allowed: nothing to wait for
        {true, GFP_KERNEL, true},
    };
    for (const Case &c : cases) {
        test_cgroup_congested = c.congested;
        test_throttles.clear();
        folio_throttle_swaprate(folio, c.gfp);
        ASSERT_EQ(test_throttles.size(), c.throttled ? 1u : 0u) << c.congested << " " << c.gfp;
        if (c.throttled)
            EXPECT_EQ(test_throttles[0], high.area()->bdev->bd_disk);
    }
    // With the preferred area gone the next one's disk is chosen; with
    // none at all nothing is throttled.
    ASSERT_EQ(high.swapoff(), 0);
    test_throttles.clear();
    folio_throttle_swaprate(folio, GFP_KERNEL);
    ASSERT_EQ(test_throttles.size(), 1u);
    EXPECT_EQ(test_throttles[0], low.area()->bdev->bd_disk);
    ASSERT_EQ(low.swapoff(), 0);
    test_throttles.clear();
    folio_throttle_swaprate(folio, GFP_KERNEL);
    EXPECT_TRUE(test_throttles.empty());
    test_cgroup_congested = false;
    __free_page(page);
}

TEST_F(SwapTest, HostFormattedAreasOfSeveralSizesAndLabelsAreAccepted)
{
    struct {
        unsigned long pages;
        const char *label;
    } cases[] = {{10, nullptr}, {64, "swap-a"}, {300, "a label"}, {1024, "x"}};
    for (auto &c : cases) {
        char path[] = "/tmp/norix-mkswap-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)(c.pages * PAGE_SIZE)), 0);
        close(fd);
        std::string cmd = std::string("mkswap ") + (c.label ? std::string("-L '") + c.label + "' " : "") +
                          path + " > /dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            unlink(path);
            GTEST_SKIP() << "no mkswap on this host";
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), {});
        unlink(path);
        ASSERT_EQ(image.size(), c.pages * PAGE_SIZE);
        auto *h = (union swap_header *)image.data();
        unsigned long last_page = h->info.last_page;

        SwapDevice d("/mkswapped", c.pages, false);
        memcpy(d.page(0), image.data(), image.size());
        host_take_log();
        ASSERT_EQ(d.swapon(), 0) << c.pages;
        EXPECT_EQ(d.area()->max, last_page + 1) << c.pages;
        char line[160];
        snprintf(line, sizeof(line), "Adding %luk swap on /mkswapped.  Priority:-2 extents:1 across:%luk ",
                 last_page * 4, last_page * 4);
        EXPECT_NE(host_take_log().find(line), std::string::npos) << line;
        ASSERT_EQ(d.swapoff(), 0);

        // One page short of what the header says.
        SwapDevice t("/truncated", last_page, false);
        memcpy(t.page(0), image.data(), last_page * PAGE_SIZE);
        EXPECT_EQ(t.swapon(), -EINVAL);
        EXPECT_NE(host_take_log().find("Swap area shorter than signature indicates"), std::string::npos);
    }
}

TEST_F(SwapTest, TwentyNinthAreaIsRefused)
{
    std::vector<std::unique_ptr<SwapDevice>> areas;
    for (int i = 0; i < MAX_SWAPFILES; i++) {
        areas.push_back(std::make_unique<SwapDevice>(("/s" + std::to_string(i)).c_str(), 4, false));
        areas.back()->format(3);
        ASSERT_EQ(areas.back()->swapon(), 0) << i;
    }
    SwapDevice extra("/extra", 4, false);
    extra.format(3);
    EXPECT_EQ(extra.swapon(), -EPERM);
    for (auto &a : areas)
        EXPECT_EQ(a->swapoff(), 0);
}

// ---------------------------------------------------------------------------
// Counts.

TEST_F(SwapTest, CountsFollowAModelThroughContinuationPages)
{
    SwapDevice d("/dev/counts", 16, true);
    d.format(15);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    swp_entry_t e = take_slot();
    unsigned long off = swp_offset(e);
    // The reclaim path's first reference, then the cache bit goes.
    ASSERT_EQ(swap_duplicate(e), 0);
    put_swap_folio(nullptr, e);
    long model = 1;
    auto up_to = [&](long n) {
        while (model < n) {
            ASSERT_EQ(swap_duplicate(e), 0);
            model++;
        }
    };
    auto down_to = [&](long n) {
        while (model > n) {
            swap_free(e);
            model--;
        }
    };
    up_to(62);
    EXPECT_EQ(map_byte(si, off), 62);
    up_to(63);
    EXPECT_EQ(map_byte(si, off), COUNT_CONTINUED);
    EXPECT_EQ(cont_byte(si, off, 1), 1);
    EXPECT_TRUE(si->flags & SWP_CONTINUED);
    up_to(8063);
    EXPECT_EQ(map_byte(si, off), SWAP_MAP_MAX | COUNT_CONTINUED);
    EXPECT_EQ(cont_byte(si, off, 1), 0x7f);
    EXPECT_EQ(swp_swapcount(e), 8063);
    up_to(8064);
    EXPECT_EQ(map_byte(si, off), COUNT_CONTINUED);
    EXPECT_EQ(cont_byte(si, off, 1), 0x80);
    EXPECT_EQ(cont_byte(si, off, 2), 1);
    EXPECT_EQ(swp_swapcount(e), 8064);
    up_to(9000);
    EXPECT_EQ(swp_swapcount(e), 9000);
    down_to(8063);
    EXPECT_EQ(swp_swapcount(e), 8063);
    down_to(62);
    EXPECT_EQ(map_byte(si, off), 62);
    EXPECT_EQ(swp_swapcount(e), 62);
    down_to(0);
    // The last reference hands the slot back.
    EXPECT_EQ(map_byte(si, off), 0);
    EXPECT_EQ(si->inuse_pages, 0u);
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, CacheBitAndTmpfsOwnershipStates)
{
    SwapDevice d("/dev/states", 16, true);
    d.format(15);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    swp_entry_t e = take_slot();
    unsigned long off = swp_offset(e);
    EXPECT_EQ(map_byte(si, off), SWAP_HAS_CACHE);
    // Held only by the cache: no user to prepare a cache folio for.
    EXPECT_EQ(swapcache_prepare(e), -EEXIST);
    swap_shmem_alloc(e);
    EXPECT_EQ(map_byte(si, off), SWAP_MAP_SHMEM | SWAP_HAS_CACHE);
    // tmpfs has one reference: no duplicates of it.
    EXPECT_EQ(__swap_duplicate(e, 1), -EINVAL);
    put_swap_folio(nullptr, e);
    EXPECT_EQ(map_byte(si, off), SWAP_MAP_SHMEM);
    EXPECT_EQ(swapcache_prepare(e), 0);
    EXPECT_EQ(swapcache_prepare(e), -EEXIST);
    swapcache_clear(si, e);
    swap_free(e);
    EXPECT_EQ(map_byte(si, off), 0);
    EXPECT_EQ(swapcache_prepare(e), -ENOENT);
    EXPECT_EQ(swapcache_prepare(swp_entry(si->type, 0)), -ENOENT); // the header
    // Duplicating or freeing a free slot changes nothing.
    EXPECT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(map_byte(si, off), 0);
    unsigned long warns = host_warn_count();
    free_swap_and_cache(e);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(map_byte(si, off), 0);
    EXPECT_EQ(d.swapoff(), 0);
}

// ---------------------------------------------------------------------------
// Allocation.

TEST_F(SwapTest, NonRotationalAreaHandsOutClustersFromTheHeadOfTheFreeList)
{
    SwapDevice d("/dev/ssd", 256 * 130, true);
    d.nonrot = true;
    d.format(256 * 130 - 1);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    ASSERT_NE(si->cluster_info, nullptr);
    EXPECT_NE(host_take_log().find("SS"), std::string::npos);
    // Free list order: 0 holds the header (used), then 64, 128, 1, 65, 129, 2...
    std::vector<unsigned> order;
    unsigned idx = cluster_list_first(&si->free_clusters);
    for (int i = 0; i < 6; i++) {
        order.push_back(idx);
        idx = si->cluster_info[idx].data;
    }
    EXPECT_EQ(order, (std::vector<unsigned>{64, 128, 1, 65, 129, 2}));
    // A batch comes from one cluster, in order.
    swp_entry_t slots[SWAP_BATCH];
    ASSERT_EQ(get_swap_pages(SWAP_BATCH, slots), SWAP_BATCH);
    unsigned long cluster = swp_offset(slots[0]) / SWAPFILE_CLUSTER;
    for (int i = 1; i < SWAP_BATCH; i++) {
        EXPECT_EQ(swp_offset(slots[i]) / SWAPFILE_CLUSTER, cluster);
        EXPECT_EQ(swp_offset(slots[i]), swp_offset(slots[i - 1]) + 1);
    }
    EXPECT_EQ(si->cluster_info[cluster].data, (unsigned)SWAP_BATCH);
    swapcache_free_entries(slots, SWAP_BATCH);
    EXPECT_EQ(si->inuse_pages, 0u);
    EXPECT_TRUE(si->cluster_info[cluster].flags & CLUSTER_FLAG_FREE);
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, FreedClusterWaitsForItsDiscardBeforeReuse)
{
    SwapDevice d("/dev/discard", 256 * 4, true);
    d.nonrot = true;
    d.max_discard = 1024;
    d.format(256 * 4 - 1);
    ASSERT_EQ(d.swapon(SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES), 0);
    struct swap_info_struct *si = d.area();
    EXPECT_EQ(si->flags & (SWP_AREA_DISCARD | SWP_PAGE_DISCARD), (unsigned long)SWP_PAGE_DISCARD);
    EXPECT_TRUE(d.discards.empty());
    swp_entry_t e = take_slot();
    unsigned long cluster = swp_offset(e) / SWAPFILE_CLUSTER;
    swapcache_free_entries(&e, 1);
    // Not reusable: its bytes read as bad until the discard ran.
    EXPECT_EQ(map_byte(si, cluster * SWAPFILE_CLUSTER + 5), SWAP_MAP_BAD);
    flush_work(&si->discard_work);
    ASSERT_EQ(d.discards.size(), 1u);
    EXPECT_EQ(d.discards[0].first, (sector_t)cluster * SWAPFILE_CLUSTER * 8);
    EXPECT_EQ(d.discards[0].second, (sector_t)SWAPFILE_CLUSTER * 8);
    EXPECT_EQ(map_byte(si, cluster * SWAPFILE_CLUSTER + 5), 0);
    EXPECT_EQ(d.swapoff(), 0);

    // Once at swapon: the whole area but its header.
    SwapDevice o("/dev/once", 64, true);
    o.max_discard = 1024;
    o.format(63);
    ASSERT_EQ(o.swapon(SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE), 0);
    ASSERT_EQ(o.discards.size(), 1u);
    EXPECT_EQ(o.discards[0], std::make_pair((sector_t)8, (sector_t)63 * 8));
    EXPECT_EQ(o.swapoff(), 0);
}

TEST_F(SwapTest, EqualPrioritiesTakeTurnsAndAFullAreaLeavesTheList)
{
    SwapDevice a("/ra", 300, true), b("/rb", 300, true), hi("/hi", 8, true);
    a.format(299);
    b.format(299);
    hi.format(7);
    ASSERT_EQ(a.swapon(), 0);
    ASSERT_EQ(b.swapon(), 0);
    ASSERT_EQ(hi.swapon(SWAP_FLAG_PREFER | 5), 0);
    // The higher priority is used until full: 7 slots.
    swp_entry_t slots[SWAP_BATCH];
    ASSERT_EQ(get_swap_pages(SWAP_BATCH, slots), 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(swp_type(slots[i]), (unsigned)hi.area()->type);
    EXPECT_EQ(hi.area()->highest_bit, 0u);
    EXPECT_TRUE(plist_node_empty(&hi.area()->avail_lists[0]));
    // Then the two automatic areas alternate, one call each.
    swp_entry_t x, y;
    ASSERT_EQ(get_swap_pages(1, &x), 1);
    ASSERT_EQ(get_swap_pages(1, &y), 1);
    EXPECT_NE(swp_type(x), swp_type(y));
    // A freed slot puts the full area back.
    swapcache_free_entries(&slots[3], 1);
    EXPECT_FALSE(plist_node_empty(&hi.area()->avail_lists[0]));
    swp_entry_t z;
    ASSERT_EQ(get_swap_pages(1, &z), 1);
    EXPECT_EQ(z.val, slots[3].val);
    swapcache_free_entries(&z, 1);
    swapcache_free_entries(slots, 3);
    swapcache_free_entries(&slots[4], 3);
    swapcache_free_entries(&x, 1);
    swapcache_free_entries(&y, 1);
    for (SwapDevice *d : {&a, &b, &hi})
        EXPECT_EQ(d->swapoff(), 0);
}

TEST_F(SwapTest, RotatingAreaFillsRunsInOrder)
{
    SwapDevice d("/dev/hdd", 1024, true);
    d.format(1023);
    ASSERT_EQ(d.swapon(), 0);
    // A call may stop early when its probe budget runs out; the next one
    // goes on where it stopped.
    std::vector<swp_entry_t> taken;
    while (taken.size() < SWAP_BATCH) {
        swp_entry_t slots[SWAP_BATCH];
        int n = get_swap_pages(SWAP_BATCH - (int)taken.size(), slots);
        if (n <= 0)
            break;
        taken.insert(taken.end(), slots, slots + n);
    }
    ASSERT_EQ(taken.size(), (size_t)SWAP_BATCH);
    for (int i = 0; i < SWAP_BATCH; i++)
        EXPECT_EQ(swp_offset(taken[i]), (unsigned long)i + 1);
    swapcache_free_entries(taken.data(), SWAP_BATCH);
    EXPECT_EQ(d.swapoff(), 0);
}

// ---------------------------------------------------------------------------
// Slot caches.

TEST_F(SwapTest, SlotCacheBatchesAllocationAndReturnsFreedSlotsInBatches)
{
    SwapDevice d("/dev/cache", 2048, true);
    d.nonrot = true;
    d.format(2047);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    struct folio *folio = folio_alloc(GFP_KERNEL, 0);
    swp_entry_t first = folio_alloc_swap(folio);
    ASSERT_NE(first.val, 0u);
    ASSERT_TRUE(swap_slots_cache_in_use());
    // A whole batch left the area for this CPU's cache.
    EXPECT_EQ(si->inuse_pages, (unsigned)SWAP_BATCH);
    std::vector<swp_entry_t> taken{first};
    for (int i = 1; i < 65; i++)
        taken.push_back(folio_alloc_swap(folio));
    EXPECT_EQ(si->inuse_pages, 2u * SWAP_BATCH);
    // Freed slots wait in the return cache; the 65th flushes 64.
    for (int i = 0; i < 64; i++)
        put_swap_folio(folio, taken[i]);
    EXPECT_EQ(si->inuse_pages, 2u * SWAP_BATCH);
    put_swap_folio(folio, taken[64]);
    EXPECT_EQ(si->inuse_pages, 2u * SWAP_BATCH - 64);
    // Large folios get no slot.
    struct folio *large = alloc_test_folio(1);
    EXPECT_EQ(folio_alloc_swap(large).val, 0u);
    folio_put(large);
    folio_put(folio);
    // swapoff drains the caches.
    EXPECT_EQ(d.swapoff(), 0);
    EXPECT_FALSE(swap_slots_cache_in_use());
}

// ---------------------------------------------------------------------------
// Pages out and back.

struct AnonPages {
    AddressSpace as;
    unsigned long addr;
    unsigned long n;
    AnonPages(unsigned long pages) : n(pages)
    {
        addr = test_mmap(0, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        for (unsigned long i = 0; i < n; i++)
            EXPECT_EQ(fault(i, true) & VM_FAULT_ERROR, 0u);
        for (unsigned long i = 0; i < n; i++)
            memset(page_address(page(i)), (int)(0x10 + i), PAGE_SIZE);
    }
    vm_fault_t fault(unsigned long i, bool write, unsigned int flags = 0)
    {
        struct vm_area_struct *vma = lock_mm_and_find_vma(as.mm(), addr + i * PAGE_SIZE, nullptr);
        vm_fault_t ret = handle_mm_fault(vma, addr + i * PAGE_SIZE,
                                         FAULT_FLAG_USER | flags | (write ? FAULT_FLAG_WRITE : 0), nullptr);
        if (!(ret & VM_FAULT_RETRY))
            mmap_read_unlock(as.mm());
        return ret;
    }
    pteval_t pte(unsigned long i)
    {
        pmdval_t *pmd = pmd_pair(as.mm()->pgd, addr + i * PAGE_SIZE);
        if (!*pmd)
            return 0;
        return *pte_offset_kernel(pmd, addr + i * PAGE_SIZE);
    }
    struct page *page(unsigned long i) { return pfn_to_page(pte(i) >> PAGE_SHIFT); }
    bool holds(unsigned long i)
    {
        unsigned char *p = (unsigned char *)page_address(page(i));
        for (size_t b = 0; b < PAGE_SIZE; b++)
            if (p[b] != (unsigned char)(0x10 + i))
                return false;
        return true;
    }
    // Reclaim the page at i as reclaim would after it aged out.
    unsigned long push_out(unsigned long i) { return push_out(std::vector<unsigned long>{i}); }
    // Reclaim the pages at `which` in one pass, in that order.
    unsigned long push_out(const std::vector<unsigned long> &which)
    {
        std::vector<struct folio *> folios;
        for (unsigned long i : which)
            folios.push_back(page_folio(page(i)));
        return reclaim(folios);
    }
    // One reclaim pass over these folios (on the LRU lists), in order.
    static unsigned long reclaim(const std::vector<struct folio *> &folios)
    {
        LIST_HEAD(list);
        lru_add_drain();
        for (struct folio *folio : folios) {
            folio_get(folio);
            EXPECT_TRUE(folio_isolate_lru(folio));
            folio_put(folio);
            ClearPageReferenced(&folio->page);
            list_add(&folio->lru, &list); // the pass takes from the tail
        }
        struct scan_control sc = {};
        sc.gfp_mask = GFP_KERNEL;
        sc.may_unmap = 1;
        sc.may_swap = 1;
        sc.may_writepage = 1;
        sc.priority = DEF_PRIORITY;
        sc.reclaim_idx = MAX_NR_ZONES - 1;
        struct reclaim_stat stat;
        unsigned long n = shrink_folio_list(&list, NODE_DATA(0), &sc, &stat, true);
        while (!list_empty(&list)) {
            struct folio *folio = list_first_entry(&list, struct folio, lru);
            list_del(&folio->lru);
            folio_putback_lru(folio);
        }
        return n;
    }
};

// A file system that does its own swap I/O: the whole file is one extent,
// and each swap_rw call is recorded and served from an image of the file.
struct OwnIoSwapFile {
    struct Call {
        loff_t pos;
        size_t len;
        bool write;
    };
    static inline std::vector<Call> calls;
    static inline std::vector<unsigned char> image;
    static inline int fail_writes;
    static int activate(void *sis, struct file *file, sector_t *span)
    {
        auto *si = (struct swap_info_struct *)sis;
        si->flags |= SWP_FS_OPS;
        *span = si->pages;
        return add_swap_extent(si, 0, si->max, 0);
    }
    static int rw(struct kiocb *iocb, struct iov_iter *iter)
    {
        size_t len = iov_iter_count(iter);
        bool write = iov_iter_rw(iter) == ITER_SOURCE;
        calls.push_back({iocb->ki_pos, len, write});
        if (write && fail_writes) {
            fail_writes--;
            return -ENOMEM;
        }
        if (image.size() < (size_t)iocb->ki_pos + len)
            image.resize(iocb->ki_pos + len);
        if (write)
            return (int)copy_from_iter(&image[iocb->ki_pos], len, iter);
        return (int)copy_to_iter(&image[iocb->ki_pos], len, iter);
    }
};

TEST_F(SwapTest, AnonymousPagesGoOutThroughReclaimAndComeBackByFault)
{
    SwapDevice d("/dev/anon", 64, true);
    d.format(63);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    {
        AnonPages p(3);
        long anon = rss(p.as.mm(), MM_ANONPAGES);
        for (unsigned long i = 0; i < 3; i++)
            ASSERT_EQ(p.push_out(i), 1u) << i;
        EXPECT_EQ(d.writes, 3u);
        EXPECT_EQ(si->inuse_pages, 3u);
        EXPECT_EQ(rss(p.as.mm(), MM_SWAPENTS), 3);
        EXPECT_EQ(rss(p.as.mm(), MM_ANONPAGES), anon - 3);
        // The entries: exclusive (no fork happened), one reference each,
        // and a shadow in the swap cache where the folio was.
        swp_entry_t e = pte_to_swp_entry(p.pte(1));
        EXPECT_TRUE(is_swap_pte(p.pte(1)));
        EXPECT_TRUE(pte_swp_exclusive(p.pte(1)));
        EXPECT_EQ(swp_type(e), (unsigned)si->type);
        EXPECT_EQ(map_byte(si, swp_offset(e)), 1);
        EXPECT_NE(get_shadow_from_swap_cache(e), nullptr);

        // A write fault on the synchronous device: read into a private
        // folio, mapped writable at once, slot given back.
        long refaults = node_item(WORKINGSET_REFAULT_ANON);
        EXPECT_EQ(p.fault(1, true) & (VM_FAULT_ERROR | VM_FAULT_MAJOR), VM_FAULT_MAJOR);
        EXPECT_TRUE(pte_present(p.pte(1)));
        EXPECT_TRUE(pte_write(p.pte(1)) && pte_dirty(p.pte(1)));
        EXPECT_TRUE(p.holds(1));
        EXPECT_EQ(map_byte(si, swp_offset(e)), 0);
        EXPECT_EQ(node_item(WORKINGSET_REFAULT_ANON), refaults + 1);
        // A read fault through readahead and the cache.
        d.synchronous = false;
        EXPECT_FALSE(p.fault(0, false) & VM_FAULT_ERROR);
        EXPECT_TRUE(p.holds(0));
        EXPECT_EQ(rss(p.as.mm(), MM_SWAPENTS), 1);
        d.synchronous = true;
    }
    // The address space is gone: so are its slots and cache folios.
    lru_add_drain();
    EXPECT_EQ(si->inuse_pages, 0u);
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, SwapFileWithItsOwnIoBatchesContiguousPages)
{
    SwapDevice d("/ownio", 64, false);
    d.format(63);
    static struct address_space_operations ops;
    ops = *d.file()->f_mapping->a_ops;
    ops.swap_activate = OwnIoSwapFile::activate;
    ops.swap_rw = OwnIoSwapFile::rw;
    d.file()->f_mapping->a_ops = &ops;
    OwnIoSwapFile::calls.clear();
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    EXPECT_TRUE(si->flags & SWP_FS_OPS);
    EXPECT_TRUE(si->flags & SWP_ACTIVATED);
    {
        // 33 pages reclaimed in one pass go to contiguous slots: one call
        // of 32 pages and one of the last page.
        AnonPages p(36);
        std::vector<unsigned long> first(33);
        for (unsigned long i = 0; i < 33; i++)
            first[i] = i;
        std::vector<struct folio *> folios;
        for (unsigned long i : first)
            folios.push_back(page_folio(p.page(i)));
        p.push_out(first);
        ASSERT_EQ(OwnIoSwapFile::calls.size(), 2u);
        EXPECT_TRUE(OwnIoSwapFile::calls[0].write);
        EXPECT_EQ(OwnIoSwapFile::calls[0].len, 32 * PAGE_SIZE);
        EXPECT_EQ(OwnIoSwapFile::calls[1].len, PAGE_SIZE);
        EXPECT_EQ(OwnIoSwapFile::calls[1].pos, OwnIoSwapFile::calls[0].pos + (loff_t)(32 * PAGE_SIZE));
        // Written and clean: a second pass drops them from the swap cache
        // without more I/O; reads then go through the same operation.
        lru_add_drain();
        std::vector<struct folio *> cached;
        for (struct folio *f : folios)
            if (PageSwapCache(&f->page) && PageLRU(&f->page))
                cached.push_back(f);
        EXPECT_FALSE(cached.empty());
        EXPECT_EQ(AnonPages::reclaim(cached), cached.size());
        EXPECT_EQ(OwnIoSwapFile::calls.size(), 2u);
        OwnIoSwapFile::calls.clear();
        for (unsigned long i : {0ul, 17ul, 32ul}) {
            EXPECT_FALSE(p.fault(i, false) & VM_FAULT_ERROR);
            EXPECT_TRUE(p.holds(i)) << i;
        }
        ASSERT_FALSE(OwnIoSwapFile::calls.empty());
        EXPECT_FALSE(OwnIoSwapFile::calls[0].write);

        // A failed write leaves the page dirty in the swap cache, and the
        // message says where.
        host_take_log();
        OwnIoSwapFile::fail_writes = 1;
        struct folio *folio = page_folio(p.page(35));
        EXPECT_EQ(p.push_out(35), 0u);
        EXPECT_NE(host_take_log().find("Write error -12 on dio swapfile ("), std::string::npos);
        EXPECT_TRUE(PageSwapCache(&folio->page));
        EXPECT_TRUE(PageDirty(&folio->page));
        EXPECT_FALSE(PageWriteback(&folio->page));
    }
    lru_add_drain();
    EXPECT_EQ(si->inuse_pages, 0u);
    EXPECT_EQ(d.swapoff(), 0);
}

// A tmpfs file of a few pages on a tmpfs superblock without limits.
struct TmpfsFile {
    struct shmem_sb_info sbinfo = {};
    struct super_block sb = {};
    struct shmem_inode_info info = {};
    struct inode *inode = &info.vfs_inode;
    explicit TmpfsFile(unsigned long pages)
    {
        free_frame_count(); // the test memory
        EXPECT_EQ(percpu_counter_init(&sbinfo.used_blocks, 0, GFP_KERNEL), 0);
        raw_spin_lock_init(&sbinfo.stat_lock);
        spin_lock_init(&sbinfo.shrinklist_lock);
        INIT_LIST_HEAD(&sbinfo.shrinklist);
        sb.s_fs_info = &sbinfo;
        sb.s_maxbytes = MAX_LFS_FILESIZE;
        spin_lock_init(&info.lock);
        INIT_LIST_HEAD(&info.shrinklist);
        INIT_LIST_HEAD(&info.swaplist);
        info.flags = VM_NORESERVE;
        address_space_init_once(&inode->i_data);
        inode->i_sb = &sb;
        inode->i_mode = S_IFREG;
        inode->i_size = (loff_t)(pages * PAGE_SIZE);
        spin_lock_init(&inode->i_lock);
        init_rwsem(&inode->i_rwsem);
        inode->i_mapping = &inode->i_data;
        inode->i_data.host = inode;
        inode->i_data.a_ops = &shmem_aops;
        inode->i_data.gfp_mask = GFP_HIGHUSER_MOVABLE;
    }
    ~TmpfsFile()
    {
        shmem_evict_inode(inode); // pages, slots and the swap list entry go
        percpu_counter_destroy(&sbinfo.used_blocks);
    }
    void write(pgoff_t index, unsigned char v)
    {
        struct folio *folio = nullptr;
        ASSERT_EQ(shmem_get_folio(inode, index, &folio, SGP_WRITE), 0);
        void *p = kmap_local_folio(folio, 0);
        memset(p, v, PAGE_SIZE);
        kunmap_local(p);
        SetPageUptodate(&folio->page);
        folio_mark_dirty(folio);
        folio_unlock(folio);
        folio_put(folio);
    }
    // The page's byte, or -1 for a hole (read as a reader would).
    int read(pgoff_t index)
    {
        struct folio *folio = nullptr;
        EXPECT_EQ(shmem_get_folio(inode, index, &folio, SGP_READ), 0);
        if (!folio)
            return -1;
        unsigned char *p = (unsigned char *)kmap_local_folio(folio, 0);
        int v = p[0];
        for (size_t i = 1; i < PAGE_SIZE; i++)
            if (p[i] != v)
                v = -2;
        kunmap_local(p);
        folio_unlock(folio);
        folio_put(folio);
        return v;
    }
    bool swapped(pgoff_t index) { return xa_is_value(xa_load(&inode->i_data.i_pages, index)); }
    struct folio *cached(pgoff_t index)
    {
        void *entry = xa_load(&inode->i_data.i_pages, index);
        return entry && !xa_is_value(entry) ? (struct folio *)entry : nullptr;
    }
};

TEST_F(SwapTest, TmpfsPagesGoOutToSwapComeBackAndPunchedHolesFreeTheirSlots)
{
    SwapDevice d("/dev/tmpfs-swap", 64, true);
    d.format(63);
    {
        TmpfsFile f(4);
        for (pgoff_t i = 0; i < 4; i++)
            f.write(i, (unsigned char)(0x70 + i));
        // Without an area the pages cannot leave: reclaim keeps them.
        EXPECT_EQ(AnonPages::reclaim({f.cached(1)}), 0u);
        EXPECT_FALSE(f.swapped(1));

        ASSERT_EQ(d.swapon(), 0);
        struct swap_info_struct *si = d.area();
        EXPECT_EQ(AnonPages::reclaim({f.cached(1), f.cached(2)}), 2u);
        EXPECT_TRUE(f.swapped(1) && f.swapped(2));
        EXPECT_FALSE(f.swapped(0) || f.swapped(3));
        EXPECT_EQ(f.info.swapped, 2u);
        EXPECT_EQ(si->inuse_pages, 2u);
        EXPECT_EQ(d.writes, 2u);
        // tmpfs owns the slot: its count byte says so.
        swp_entry_t e = radix_to_swp_entry(xa_load(&f.inode->i_data.i_pages, 1));
        EXPECT_EQ(map_byte(si, swp_offset(e)), SWAP_MAP_SHMEM);

        // A lookup reads the page back, and the slot is given up.
        EXPECT_EQ(f.read(1), 0x71);
        EXPECT_FALSE(f.swapped(1));
        EXPECT_EQ(f.info.swapped, 1u);
        EXPECT_EQ(si->inuse_pages, 1u);

        // Punching the swapped page frees its slot and leaves a hole.
        shmem_truncate_range(f.inode, 2 * PAGE_SIZE, 3 * PAGE_SIZE - 1);
        EXPECT_FALSE(f.swapped(2));
        EXPECT_EQ(f.read(2), -1);
        EXPECT_EQ(f.info.swapped, 0u);
        EXPECT_EQ(si->inuse_pages, 0u);
        EXPECT_EQ(f.read(0), 0x70);
        EXPECT_EQ(f.read(3), 0x73);

        // Out again, then evicted with the file: nothing left on the area.
        EXPECT_EQ(AnonPages::reclaim({f.cached(3)}), 1u);
        EXPECT_EQ(si->inuse_pages, 1u);
    }
    lru_add_drain();
    EXPECT_EQ(d.area()->inuse_pages, 0u);
    EXPECT_EQ(d.swapoff(), 0);
}

// A fault finding the cache folio locked (its read still in flight) does
// not map it: it retries, and maps it once the folio is unlocked.
TEST_F(SwapTest, FaultOnALockedCacheFolioRetries)
{
    SwapDevice d("/dev/busy", 64, true);
    d.format(63);
    d.synchronous = false;
    ASSERT_EQ(d.swapon(), 0);
    AnonPages p(1);
    ASSERT_EQ(p.push_out(0), 1u);
    swp_entry_t e = pte_to_swp_entry(p.pte(0));
    mmap_read_lock(p.as.mm());
    struct vm_area_struct *vma = find_vma(p.as.mm(), p.addr);
    struct page *page = read_swap_cache_async(e, GFP_KERNEL, vma, p.addr, nullptr);
    mmap_read_unlock(p.as.mm());
    ASSERT_NE(page, nullptr);
    struct folio *folio = page_folio(page);
    folio_lock(folio);
    EXPECT_EQ(p.fault(0, false, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT) & VM_FAULT_RETRY, VM_FAULT_RETRY);
    mmap_read_unlock(p.as.mm()); // kept by a no-wait retry
    EXPECT_TRUE(is_swap_pte(p.pte(0)));
    folio_unlock(folio);
    folio_put(folio);
    EXPECT_FALSE(p.fault(0, false) & VM_FAULT_ERROR);
    EXPECT_TRUE(p.holds(0));
    EXPECT_EQ(d.swapoff(), 0);
}

TEST_F(SwapTest, ReadErrorFailsTheFaultAndSwapoffLeavesAPoisonMarker)
{
    SwapDevice d("/dev/bad", 64, true);
    d.format(63);
    ASSERT_EQ(d.swapon(), 0);
    AnonPages p(2);
    ASSERT_EQ(p.push_out(0), 1u);
    ASSERT_EQ(p.push_out(1), 1u);
    d.fail_read = true;
    EXPECT_EQ(p.fault(0, false) & VM_FAULT_SIGBUS, VM_FAULT_SIGBUS);
    EXPECT_TRUE(is_swap_pte(p.pte(0)));
    d.fail_read = true;
    d.synchronous = false;
    host_take_log();
    ASSERT_EQ(d.swapoff(), 0);
    EXPECT_NE(host_take_log().find("Read-error on swap-device"), std::string::npos);
    swp_entry_t marker = pte_to_swp_entry(p.pte(0));
    EXPECT_TRUE(is_pte_marker_entry(marker) && (pte_marker_get(marker) & PTE_MARKER_POISONED));
    EXPECT_EQ(p.fault(0, false) & VM_FAULT_HWPOISON, VM_FAULT_HWPOISON);
    EXPECT_TRUE(pte_present(p.pte(1)));
    EXPECT_TRUE(p.holds(1));
}

TEST_F(SwapTest, SwapoffBringsBackEveryPageOfEveryAddressSpace)
{
    SwapDevice d("/dev/off", 128, true);
    d.format(127);
    ASSERT_EQ(d.swapon(), 0);
    struct swap_info_struct *si = d.area();
    AnonPages p(8);
    for (unsigned long i = 0; i < 8; i++)
        ASSERT_EQ(p.push_out(i), 1u);
    EXPECT_EQ(si->inuse_pages, 8u);
    // One slot held only by a clean cache folio, read back by readahead.
    d.synchronous = false;
    EXPECT_FALSE(p.fault(2, false) & VM_FAULT_ERROR);
    d.synchronous = true;
    ASSERT_EQ(d.swapoff(), 0);
    EXPECT_EQ(rss(p.as.mm(), MM_SWAPENTS), 0);
    for (unsigned long i = 0; i < 8; i++) {
        EXPECT_TRUE(pte_present(p.pte(i))) << i;
        EXPECT_TRUE(p.holds(i)) << i;
    }
    EXPECT_EQ(si->flags, 0u);
    EXPECT_EQ(si->swap_map, nullptr);
    EXPECT_TRUE(list_empty(&init_mm.mmlist));
}

} // namespace
