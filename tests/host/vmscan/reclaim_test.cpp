// Reclaim over the page-cache test memory: the folio decisions on file and
// anonymous folios (there is no swap), shadow entries and the refault
// distance, the list-ratio test, the OOM badness and the dirty limits.
#include "../vma/vma_env.h"
#include "../vma/pagecache_env.h"
#include <norix/vmscan.h>
#include <norix/swap.h>
#include <norix/oom.h>
#include <norix/writeback.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/mman.h>
#include <norix/vmstat.h>
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>

namespace {

// The node counters reclaim reads (the test memory keeps its own exact
// ones apart); set for one test.
struct NodeCount {
    enum node_stat_item item;
    long value;
    NodeCount(enum node_stat_item i, long v) : item(i), value(v) { atomic_long_add(v, &vm_node_stat[i]); }
    ~NodeCount() { atomic_long_sub(value, &vm_node_stat[item]); }
};

struct scan_control direct_reclaim()
{
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.may_writepage = 1;
    sc.priority = DEF_PRIORITY;
    sc.reclaim_idx = MAX_NR_ZONES - 1;
    return sc;
}

// Isolate a folio the caller holds, drop the caller's reference and run the
// decisions on it; what is left goes back to the LRU. Returns the pages
// reclaimed (the folio is gone when that is 1).
unsigned long reclaim_one(struct folio *folio, struct reclaim_stat *stat)
{
    lru_add_drain();
    EXPECT_TRUE(folio_isolate_lru(folio));
    folio_put(folio);
    LIST_HEAD(list);
    list_add(&folio->lru, &list);
    struct scan_control sc = direct_reclaim();
    unsigned long n = shrink_folio_list(&list, NODE_DATA(0), &sc, stat, false);
    if (!list_empty(&list)) {
        list_del(&folio->lru);
        folio_putback_lru(folio);
    }
    return n;
}

TEST(Reclaim, CleanFileFolioIsFreedLeavingAShadowThatActivatesItsRefault)
{
    TestFile f(4 * PAGE_SIZE, 0);
    NodeCount working_set(NR_ACTIVE_FILE, 10);
    struct reclaim_stat stat;
    long refaults = node_item(WORKINGSET_REFAULT_FILE);
    long activations = node_item(WORKINGSET_ACTIVATE_FILE);

    struct folio *folio = f.read_page(1);
    ASSERT_NE(folio, nullptr);
    EXPECT_EQ(reclaim_one(folio, &stat), 1u);
    EXPECT_EQ(f.mapping()->nrpages, 0u);
    void *shadow = xa_load(&f.mapping()->i_pages, 1);
    ASSERT_TRUE(xa_is_value(shadow));

    // Back at once: the distance is 1, within the working set.
    folio = f.read_page(1);
    ASSERT_NE(folio, nullptr);
    EXPECT_TRUE(PageActive(&folio->page));
    EXPECT_EQ(node_item(WORKINGSET_REFAULT_FILE), refaults + 1);
    EXPECT_EQ(node_item(WORKINGSET_ACTIVATE_FILE), activations + 1);
    folio_put(folio);
}

TEST(Reclaim, RefaultFartherThanTheWorkingSetIsNotActivated)
{
    TestFile f(4 * PAGE_SIZE, 0);
    NodeCount working_set(NR_ACTIVE_FILE, 10);
    struct reclaim_stat stat;
    struct folio *folio = f.read_page(2);
    ASSERT_NE(folio, nullptr);
    ASSERT_EQ(reclaim_one(folio, &stat), 1u);
    void *shadow = xa_load(&f.mapping()->i_pages, 2);
    bool workingset = true;
    EXPECT_TRUE(workingset_test_recent(shadow, true, &workingset));
    EXPECT_FALSE(workingset); // it had never been active

    // Evictions elsewhere move the clock past every page that is resident.
    struct lruvec *lruvec = &NODE_DATA(0)->__lruvec;
    long far = 1000;
    atomic_long_add(far, &lruvec->nonresident_age);
    EXPECT_FALSE(workingset_test_recent(shadow, true, &workingset));
    folio = f.read_page(2);
    ASSERT_NE(folio, nullptr);
    EXPECT_FALSE(PageActive(&folio->page));
    folio_put(folio);
    atomic_long_sub(far, &lruvec->nonresident_age);
}

TEST(Reclaim, DirectReclaimNeverWritesDirtyFileFolios)
{
    TestFile f(4 * PAGE_SIZE, 0);
    struct reclaim_stat stat;
    struct folio *folio = f.read_page(0);
    ASSERT_NE(folio, nullptr);
    folio_mark_dirty(folio);
    folio_get(folio); // kept to look at afterwards
    EXPECT_EQ(reclaim_one(folio, &stat), 0u);
    EXPECT_TRUE(f.writes.empty());
    EXPECT_TRUE(PageReclaim(&folio->page));
    EXPECT_TRUE(PageActive(&folio->page));
    EXPECT_EQ(stat.nr_activate[1], 1u);
    EXPECT_EQ(stat.nr_unqueued_dirty, 1u);
    EXPECT_EQ(f.mapping()->nrpages, 1u);
    folio_put(folio);
}

TEST(Reclaim, AnonymousFolioStaysMappedWithoutSwap)
{
    AddressSpace as;
    unsigned long addr = test_mmap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    struct vm_area_struct *vma = lock_mm_and_find_vma(as.mm(), addr, nullptr);
    ASSERT_NE(vma, nullptr);
    ASSERT_FALSE(handle_mm_fault(vma, addr, FAULT_FLAG_USER | FAULT_FLAG_WRITE, nullptr) & VM_FAULT_ERROR);
    mmap_read_unlock(as.mm());
    lru_add_drain();

    struct lruvec *lruvec = &NODE_DATA(0)->__lruvec;
    struct list_head *anon = &lruvec->lists[LRU_ACTIVE_ANON];
    if (list_empty(anon))
        anon = &lruvec->lists[LRU_INACTIVE_ANON];
    ASSERT_FALSE(list_empty(anon));
    struct folio *folio = list_first_entry(anon, struct folio, lru);
    ASSERT_TRUE(folio_test_anon(folio));
    struct reclaim_stat stat;
    // One page-table reference earns one more pass on the inactive list.
    folio_get(folio);
    folio_get(folio);
    EXPECT_EQ(reclaim_one(folio, &stat), 0u);
    EXPECT_EQ(stat.nr_ref_keep, 1u);
    EXPECT_TRUE(PageReferenced(&folio->page));
    // Then it would go to swap; there is none, so it is activated.
    ClearPageActive(&folio->page);
    folio_get(folio);
    EXPECT_EQ(reclaim_one(folio, &stat), 0u);
    EXPECT_EQ(stat.nr_activate[0], 1u);
    EXPECT_TRUE(folio_mapped(folio));
    folio_put(folio);
}

TEST(Reclaim, InactiveListIsLowByTheSquareRootRatio)
{
    struct lruvec *lruvec = &NODE_DATA(0)->__lruvec;
    struct {
        long inactive, active;
        bool low;
    } cases[] = {
        {131072, 393216, false}, // 2 GiB, 25 %: ratio 4, 0.5 GiB x 4 is not below 1.5 GiB
        {100000, 400000, true},  // 1.9 GiB: ratio 3
        {10, 11, true},          // under a GiB: ratio 1
        {100, 100, false},
    };
    for (const auto &c : cases) {
        NodeCount inactive(NR_INACTIVE_FILE, c.inactive), active(NR_ACTIVE_FILE, c.active);
        EXPECT_EQ(inactive_is_low(lruvec, LRU_INACTIVE_FILE), c.low) << c.inactive << "/" << c.active;
    }
}

TEST(Reclaim, WithoutSwapOnlyFileListsAreScanned)
{
    struct lruvec *lruvec = &NODE_DATA(0)->__lruvec;
    struct scan_control sc = direct_reclaim();
    sc.priority = 0;
    unsigned long nr[NR_LRU_LISTS] = {};
    get_scan_count(lruvec, &sc, nr);
    EXPECT_EQ(nr[LRU_INACTIVE_ANON], 0u);
    EXPECT_EQ(nr[LRU_ACTIVE_ANON], 0u);
}

// A process for the badness score: one thread with an address space.
struct TestProcess {
    struct task_struct task = {};
    struct signal_struct signal = {};
    TestProcess(struct mm_struct *mm, pid_t tgid, short adj, unsigned int flags = 0)
    {
        INIT_LIST_HEAD(&signal.thread_head);
        list_add(&task.thread_node, &signal.thread_head);
        spin_lock_init(&task.alloc_lock);
        task.signal = &signal;
        task.mm = mm;
        task.tgid = tgid;
        task.pid = tgid;
        task.flags = flags;
        signal.oom_score_adj = adj;
    }
};

TEST(Oom, BadnessSparesInitKernelThreadsAndTheUnkillable)
{
    AddressSpace as;
    add_mm_counter(as.mm(), MM_ANONPAGES, 100);
    long base = 100 + (long)atomic_long_read(&as.mm()->pgtables_bytes) / (long)PAGE_SIZE;
    struct {
        pid_t tgid;
        short adj;
        unsigned int flags;
        long points;
    } cases[] = {
        {1, 0, 0, LONG_MIN},                     // the global init process
        {50, 0, PF_KTHREAD, LONG_MIN},           // a kernel thread
        {51, OOM_SCORE_ADJ_MIN, 0, LONG_MIN},    // never to be killed
        {52, 0, 0, base},                        // resident pages and page tables
        {53, OOM_SCORE_ADJ_MAX, 0, base + 1000000}, // 1000 x (1,000,000 / 1000)
        {54, -500, 0, base - 500000},
    };
    for (const auto &c : cases) {
        TestProcess p(as.mm(), c.tgid, c.adj, c.flags);
        EXPECT_EQ(oom_badness(&p.task, 1000000), c.points) << c.tgid;
    }
    set_bit(MMF_OOM_SKIP, &as.mm()->flags);
    TestProcess reaped(as.mm(), 55, 0);
    EXPECT_EQ(oom_badness(&reaped.task, 1000000), LONG_MIN);
    clear_bit(MMF_OOM_SKIP, &as.mm()->flags);
    add_mm_counter(as.mm(), MM_ANONPAGES, -100);
}

TEST(DirtyLimits, ThresholdsFollowRatiosAndBytes)
{
    int saved_ratio = vm_dirty_ratio, saved_bg = dirty_background_ratio;
    unsigned long avail = global_dirtyable_memory();
    unsigned long bg, dirty;

    global_dirty_limits(&bg, &dirty);
    EXPECT_EQ(dirty, 20 * PAGE_SIZE / 100 * avail / PAGE_SIZE);
    EXPECT_EQ(bg, 10 * PAGE_SIZE / 100 * avail / PAGE_SIZE);

    // A background setting at or above the dirty one gives half of it.
    vm_dirty_ratio = 10;
    dirty_background_ratio = 30;
    global_dirty_limits(&bg, &dirty);
    EXPECT_EQ(bg, dirty / 2);

    // Byte settings win over ratios, rounded up to pages.
    vm_dirty_bytes = 10 * PAGE_SIZE + 1;
    global_dirty_limits(&bg, &dirty);
    EXPECT_EQ(dirty, 11u);
    vm_dirty_bytes = 0;
    vm_dirty_ratio = saved_ratio;
    dirty_background_ratio = saved_bg;
}

TEST(DirtyLimits, HardLimitRisesAtOnceAndFallsByAThirtySecond)
{
    struct wb_domain dom;
    ASSERT_EQ(wb_domain_init(&dom, GFP_KERNEL), 0);
    struct dirty_throttle_control dtc = {};
    dtc.dom = &dom;
    dtc.thresh = 1000;
    unsigned long now = dom.dirty_limit_tstamp + HZ;
    domain_update_dirty_limit(&dtc, now);
    EXPECT_EQ(dom.dirty_limit, 1000u);
    // Within 200 ms nothing moves.
    dtc.thresh = 200;
    domain_update_dirty_limit(&dtc, now + 1);
    EXPECT_EQ(dom.dirty_limit, 1000u);
    domain_update_dirty_limit(&dtc, now + HZ);
    EXPECT_EQ(dom.dirty_limit, 1000u - 800u / 32);
}

} // namespace
