// The page walker over real tables of a test address space: the order of
// the callbacks over areas, holes and missing tables, early stops, the
// steering actions, raw-frame areas, bad slots, walks without areas and
// per-file walks; the mapped-page counts of the reverse map; and the
// teardown batch: its overflow bounds, deferred reverse-map removal and the
// whole-space flush of overlapping batches.
#include "vma_env.h"
#include <norix/pagewalk.h>
#include <norix/mmu_gather.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/rmap.h>
#include <norix/fs.h>
#include <host/layer.h>
#include <asm/pgtable.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr unsigned long BASE = 0x10000000UL; // 2 MiB aligned
const unsigned long RW = PROT_READ | PROT_WRITE;

void touch(unsigned long addr)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = lock_mm_and_find_vma(mm, addr, nullptr);
    ASSERT_NE(vma, nullptr);
    vm_fault_t r = handle_mm_fault(vma, addr, FAULT_FLAG_USER | FAULT_FLAG_WRITE, nullptr);
    ASSERT_FALSE(r & (VM_FAULT_RETRY | VM_FAULT_COMPLETED | VM_FAULT_ERROR));
    mmap_read_unlock(mm);
}

// Every callback appends a line; the walk is checked against the list.
struct Trace {
    std::vector<std::string> lines;
    int stop_after_ptes = -1; // pte_entry returns 7 at this count
    int ptes = 0;
    int pmd_action = ACTION_SUBTREE;
    int pmd_again_once = 0;
    bool skip_all = false;
};

Trace *trace(struct mm_walk *walk) { return static_cast<Trace *>(walk->private_); }

std::string hex(unsigned long v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%lx", v);
    return buf;
}

int on_pmd(pmdval_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
    Trace *t = trace(walk);
    t->lines.push_back("pmd " + hex(addr) + "-" + hex(next));
    if (t->pmd_again_once) {
        t->pmd_again_once--;
        walk->action = ACTION_AGAIN;
        return 0;
    }
    walk->action = (enum page_walk_action)t->pmd_action;
    return 0;
}

int on_pte(pteval_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
    Trace *t = trace(walk);
    // Only present entries are listed, to keep the expectations short.
    if (*pte & SWPTE_VALID)
        t->lines.push_back("pte " + hex(addr));
    if (++t->ptes == t->stop_after_ptes)
        return 7;
    return 0;
}

int on_hole(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk)
{
    trace(walk)->lines.push_back("hole " + hex(addr) + "-" + hex(next) + " " + std::to_string(depth) +
                                 (walk->vma ? " vma" : ""));
    return 0;
}

int on_pre(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    trace(walk)->lines.push_back("pre " + hex(start) + "-" + hex(end));
    return 0;
}

void on_post(struct mm_walk *walk) { trace(walk)->lines.push_back("post"); }

int on_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    return trace(walk)->skip_all ? 1 : 0;
}

const struct mm_walk_ops full_ops = {
    .pmd_entry = on_pmd,
    .pte_entry = on_pte,
    .pte_hole = on_hole,
    .pre_vma = on_pre,
    .post_vma = on_post,
};

std::vector<std::string> walk(unsigned long start, unsigned long end, Trace &t, const struct mm_walk_ops *ops,
                              int *result = nullptr)
{
    mmap_read_lock(current->mm);
    int r = walk_page_range(current->mm, start, end, ops, &t);
    mmap_read_unlock(current->mm);
    if (result)
        *result = r;
    return t.lines;
}

using Lines = std::vector<std::string>;

TEST(PageWalk, AreasHolesAndMissingTablesInAddressOrder)
{
    AddressSpace as;
    // Area A: two pages, the second touched. Gap. Area B spans a 2 MiB
    // boundary, its second page table with one page touched; a third slot
    // inside another area has no table at all.
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    const unsigned long b = BASE + 0x200000 - PAGE_SIZE;
    ASSERT_EQ(test_mmap(b, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), b);
    touch(BASE + PAGE_SIZE);
    touch(BASE + 0x200000 + PAGE_SIZE);

    Trace t;
    int r = -1;
    const unsigned long c = BASE + 0x600000 - PAGE_SIZE;
    ASSERT_EQ(test_mmap(c, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), c);
    Lines got = walk(BASE - PAGE_SIZE, c + 3 * PAGE_SIZE, t, &full_ops, &r);
    EXPECT_EQ(r, 0);
    Lines want = {
        "hole fffff000-10000000 -1",
        "pre 10000000-10002000",
        "pmd 10000000-10002000",
        "pte 10001000",
        "post",
        "hole 10002000-101ff000 -1",
        "pre 101ff000-10202000",
        "pmd 101ff000-10200000",
        "pmd 10200000-10202000",
        "pte 10201000",
        "post",
        "hole 10202000-105ff000 -1",
        "pre 105ff000-10601000",
        "hole 105ff000-10600000 0 vma",
        "hole 10600000-10601000 0 vma",
        "post",
        "hole 10601000-10602000 -1",
    };
    want[0] = "hole " + hex(BASE - PAGE_SIZE) + "-10000000 -1";
    EXPECT_EQ(got, want);

    // Bad ranges and no address space.
    const struct mm_walk_ops none = {};
    EXPECT_EQ(walk_page_range(as.mm(), BASE, BASE, &none, nullptr), -EINVAL);
    EXPECT_EQ(walk_page_range(nullptr, BASE, BASE + PAGE_SIZE, &none, nullptr), -EINVAL);
    mmap_read_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    EXPECT_EQ(walk_page_range_vma(vma, BASE, BASE + 3 * PAGE_SIZE, &none, nullptr), -EINVAL);
    EXPECT_EQ(walk_page_range_vma(vma, BASE + PAGE_SIZE, BASE + PAGE_SIZE, &none, nullptr), -EINVAL);
    Trace whole;
    EXPECT_EQ(walk_page_vma(vma, &full_ops, &whole), 0);
    EXPECT_EQ(whole.lines, (Lines{"pre 10000000-10002000", "pmd 10000000-10002000", "pte 10001000", "post"}));
    mmap_read_unlock(as.mm());
}

TEST(PageWalk, CallbackResultStopsTheWalkAtOnce)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 8 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    for (int i = 0; i < 8; i++)
        touch(BASE + i * PAGE_SIZE);
    Trace t;
    t.stop_after_ptes = 3;
    int r = 0;
    Lines got = walk(BASE, BASE + 8 * PAGE_SIZE, t, &full_ops, &r);
    EXPECT_EQ(r, 7);
    // post_vma still runs; nothing after it does.
    EXPECT_EQ(got, (Lines{"pre 10000000-10008000", "pmd 10000000-10008000", "pte 10000000", "pte 10001000",
                          "pte 10002000", "post"}));
    // The table lock was dropped on the early return.
    touch(BASE);
}

TEST(PageWalk, ActionsSteerTheLevelBelow)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    touch(BASE);
    struct Case {
        int action, again;
        Lines want;
    } cases[] = {
        {ACTION_SUBTREE, 0, {"pmd 10000000-10002000", "pte 10000000"}},
        {ACTION_CONTINUE, 0, {"pmd 10000000-10002000"}},
        {ACTION_SUBTREE, 2, {"pmd 10000000-10002000", "pmd 10000000-10002000", "pmd 10000000-10002000", "pte 10000000"}},
    };
    const struct mm_walk_ops ops = {.pmd_entry = on_pmd, .pte_entry = on_pte};
    for (const Case &c : cases) {
        Trace t;
        t.pmd_action = c.action;
        t.pmd_again_once = c.again;
        EXPECT_EQ(walk(BASE, BASE + 2 * PAGE_SIZE, t, &ops), c.want) << c.action << " " << c.again;
    }
}

TEST(PageWalk, RawFrameAreasAreHolesUnlessTheCallerDecides)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    touch(BASE);
    mmap_write_lock(as.mm());
    vm_flags_set(find_vma(as.mm(), BASE), VM_PFNMAP);
    mmap_write_unlock(as.mm());

    Trace t;
    EXPECT_EQ(walk(BASE, BASE + 2 * PAGE_SIZE, t, &full_ops), (Lines{"hole 10000000-10002000 -1 vma"}));

    // A test_walk callback overrides the rule both ways.
    struct mm_walk_ops with_test = full_ops;
    with_test.test_walk = on_test;
    Trace walked;
    EXPECT_EQ(walk(BASE, BASE + 2 * PAGE_SIZE, walked, &with_test),
              (Lines{"pre 10000000-10002000", "pmd 10000000-10002000", "pte 10000000", "post"}));
    Trace skipped;
    skipped.skip_all = true;
    EXPECT_EQ(walk(BASE, BASE + 2 * PAGE_SIZE, skipped, &with_test), Lines{});

    mmap_write_lock(as.mm());
    vm_flags_clear(find_vma(as.mm(), BASE), VM_PFNMAP);
    mmap_write_unlock(as.mm());
}

TEST(PageWalk, SectionSlotsAreReportedOnceAndSkipped)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    host_take_log();
    // A section where a table belongs: the walk reports it, clears it and
    // then sees an empty slot.
    pmdval_t *pmd = pmd_pair(as.mm()->pgd, BASE);
    pmd[0] = 0x60000000 | PMD_TYPE_SECT;
    pmd[1] = 0x60100000 | PMD_TYPE_SECT;
    Trace t;
    EXPECT_EQ(walk(BASE, BASE + 2 * PAGE_SIZE, t, &full_ops),
              (Lines{"pre 10000000-10002000", "pmd 10000000-10002000", "hole 10000000-10002000 0 vma", "post"}));
    std::string log = host_take_log();
    EXPECT_NE(log.find("mm/pgtable-generic.cpp:54: bad pmd 60000002."), std::string::npos) << log;
    EXPECT_EQ(log.find("bad pmd", log.find("bad pmd") + 1), std::string::npos) << log;
    EXPECT_EQ(pmd[0], 0u);
    EXPECT_EQ(pmd[1], 0u);
}

TEST(PageWalk, RawTablesWithoutAreasSkipSections)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    touch(BASE + PAGE_SIZE);
    // An explicit table: the process's slot with a table, then a section
    // slot, then an empty one.
    std::vector<pmdval_t> table(PTRS_PER_PGD * 2);
    const pmdval_t *user = pmd_pair(as.mm()->pgd, BASE);
    pmdval_t *slot = pmd_pair(table.data(), BASE);
    slot[0] = user[0];
    slot[1] = user[1];
    slot[2] = 0x60000000 | PMD_TYPE_SECT;
    slot[3] = 0x60100000 | PMD_TYPE_SECT;

    Trace t;
    const struct mm_walk_ops ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .pte_hole = on_hole};
    host_take_log();
    EXPECT_EQ(walk_page_range_novma(as.mm(), BASE, BASE + 0x600000, &ops, table.data(), &t), 0);
    EXPECT_EQ(t.lines, (Lines{"pmd 10000000-10200000", "pte 10001000", "pmd 10200000-10400000",
                              "hole 10400000-10600000 0"}));
    // The section is left as it was: raw tables are only read.
    EXPECT_EQ(slot[2], 0x60000000u | PMD_TYPE_SECT);
    EXPECT_EQ(host_take_log().find("bad pmd"), std::string::npos);
    EXPECT_EQ(walk_page_range_novma(as.mm(), BASE, BASE, &ops, table.data(), &t), -EINVAL);
}

TEST(PageWalk, FileWalkClipsEachAreaToTheOffsets)
{
    AddressSpace as;
    // Two areas that map offsets 0-3 and 2-5 of one (model) file.
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mmap(BASE + 0x100000, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + 0x100000);
    struct address_space mapping = {};
    mapping.i_mmap = RB_ROOT_CACHED;
    touch(BASE);
    mmap_write_lock(as.mm());
    struct vm_area_struct *first = find_vma(as.mm(), BASE);
    struct vm_area_struct *second = find_vma(as.mm(), BASE + 0x100000);
    unsigned long saved[2] = {first->vm_pgoff, second->vm_pgoff};
    first->vm_pgoff = 0;
    second->vm_pgoff = 2;
    vma_interval_tree_insert(first, &mapping.i_mmap);
    vma_interval_tree_insert(second, &mapping.i_mmap);

    const struct mm_walk_ops ops = {.pmd_entry = on_pmd};
    Trace t;
    EXPECT_EQ(walk_page_mapping(&mapping, 3, 2, &ops, &t), 0);
    EXPECT_EQ(t.lines, (Lines{"pmd 10003000-10004000", "pmd 10101000-10103000"}));

    // A positive test_walk answer ends the whole walk, not one area.
    Trace skipped;
    skipped.skip_all = true;
    const struct mm_walk_ops test_ops = {.pmd_entry = on_pmd, .test_walk = on_test};
    EXPECT_EQ(walk_page_mapping(&mapping, 0, 6, &test_ops, &skipped), 0);
    EXPECT_EQ(skipped.lines, Lines{});

    vma_interval_tree_remove(first, &mapping.i_mmap);
    vma_interval_tree_remove(second, &mapping.i_mmap);
    first->vm_pgoff = saved[0];
    second->vm_pgoff = saved[1];
    mmap_write_unlock(as.mm());
}

TEST(ReverseMap, MappedCountsFollowFirstAndLastMappings)
{
    AddressSpace as;
    long anon = node_item(NR_ANON_MAPPED);
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    for (int i = 0; i < 3; i++)
        touch(BASE + i * PAGE_SIZE);
    EXPECT_EQ(node_item(NR_ANON_MAPPED), anon + 3);

    mmap_read_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    pteval_t pte = pte_offset_kernel(pmd_pair(as.mm()->pgd, BASE), BASE + PAGE_SIZE)[0];
    struct page *page = pfn_to_page(pte >> PAGE_SHIFT);
    EXPECT_EQ(folio_total_mapcount(page_folio(page)), 1);
    EXPECT_EQ(page_mapped_in_vma(page, vma), 1);
    // A second mapping of a page already mapped is not a first one.
    page_add_anon_rmap(page, vma, BASE + PAGE_SIZE, RMAP_NONE);
    EXPECT_EQ(folio_total_mapcount(page_folio(page)), 2);
    EXPECT_EQ(node_item(NR_ANON_MAPPED), anon + 3);
    folio_remove_rmap_pte(page_folio(page), page, vma);
    EXPECT_EQ(node_item(NR_ANON_MAPPED), anon + 3);
    mmap_read_unlock(as.mm());

    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(node_item(NR_ANON_MAPPED), anon + 1);
    // The page is no longer in the (shrunk) area.
    mmap_read_lock(as.mm());
    EXPECT_EQ(page_mapped_in_vma(page, find_vma(as.mm(), BASE)), 0);
    mmap_read_unlock(as.mm());
}

// ---------------------------------------------------------------------------
// The teardown batch.

// A page that can be queued many times: each queueing takes a reference
// that the flush drops.
struct QueuedPage {
    struct page *page;
    QueuedPage()
    {
        page = alloc_page(GFP_KERNEL);
        EXPECT_NE(page, nullptr);
    }
    ~QueuedPage() { __free_page(page); }
    bool queue(struct mmu_gather *tlb, bool delay)
    {
        get_page(page);
        return __tlb_remove_page(tlb, page, delay);
    }
    int refs() const { return page_ref_count(page); }
};

// Queue until the gather asks for a flush; returns how many went in.
unsigned long fill(struct mmu_gather *tlb, QueuedPage &p, bool delay)
{
    unsigned long n = 1;
    while (!p.queue(tlb, delay))
        n++;
    return n;
}

TEST(MmuGather, BatchesGrowToTheirBoundThenAskForAFlush)
{
    AddressSpace as;
    QueuedPage p;
    long frames = free_frame_count();
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, as.mm());
    EXPECT_EQ(atomic_read(&as.mm()->tlb_flush_pending), 1);
    EXPECT_EQ(tlb.start, TASK_SIZE);
    EXPECT_EQ(tlb.end, 0UL);

    // On the board: 8 + 9 x 1021 slots; pointers are wider on the host.
    const unsigned long most = 8 + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH;
    EXPECT_EQ(fill(&tlb, p, false), most);
    EXPECT_EQ(tlb.batch_count, MAX_GATHER_BATCH_COUNT);
    EXPECT_EQ(free_frame_count(), frames - (long)MAX_GATHER_BATCH_COUNT);
    EXPECT_EQ(p.refs(), 1 + (int)most);
    take_user_tlb_flushes();
    tlb_flush_mmu(&tlb);
    EXPECT_EQ(p.refs(), 1);
    // Nothing was cleared: the flush freed pages without a TLB flush.
    UserTlbFlushes f = take_user_tlb_flushes();
    EXPECT_EQ(f.whole + f.ranges, 0UL);

    // The extra batches are kept for reuse until the end.
    EXPECT_EQ(fill(&tlb, p, false), most);
    EXPECT_EQ(free_frame_count(), frames - (long)MAX_GATHER_BATCH_COUNT);
    tlb_finish_mmu(&tlb);
    EXPECT_EQ(p.refs(), 1);
    EXPECT_EQ(free_frame_count(), frames);
    EXPECT_EQ(atomic_read(&as.mm()->tlb_flush_pending), 0);
}

TEST(MmuGather, NoExtraBatchMeansAFlushAfterTheEmbeddedOne)
{
    AddressSpace as;
    QueuedPage p;
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, as.mm());
    host_fail_all_allocs(true);
    EXPECT_EQ(fill(&tlb, p, false), 8UL);
    host_fail_all_allocs(false);
    tlb_flush_mmu(&tlb);
    EXPECT_EQ(p.refs(), 1);
    // Once memory is back the batch grows again.
    EXPECT_FALSE(p.queue(&tlb, false));
    for (int i = 0; i < 8; i++)
        EXPECT_FALSE(p.queue(&tlb, false));
    EXPECT_EQ(tlb.batch_count, 1u);
    tlb_finish_mmu(&tlb);
    EXPECT_EQ(p.refs(), 1);
}

TEST(MmuGather, DeferredReverseMapsWaitForTheFlushAndNeverReachAThirdBatch)
{
    AddressSpace as;
    QueuedPage p;
    // The page stands for a file page mapped many times over.
    atomic_set(&p.page->_mapcount, 8 + (int)MAX_GATHER_BATCH - 1);
    struct vm_area_struct vma = {};
    vma.vm_mm = as.mm();

    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, as.mm());
    EXPECT_EQ(fill(&tlb, p, true), 8 + MAX_GATHER_BATCH);
    EXPECT_TRUE(tlb.delayed_rmap);
    EXPECT_EQ(tlb.batch_count, 1u);
    EXPECT_EQ(folio_mapcount(page_folio(p.page)), 8 + (int)MAX_GATHER_BATCH);
    tlb_remove_tlb_entry(&tlb, nullptr, BASE);
    tlb_flush_mmu_tlbonly(&tlb);
    tlb_flush_rmaps(&tlb, &vma);
    EXPECT_EQ(folio_mapcount(page_folio(p.page)), 0);
    EXPECT_FALSE(tlb.delayed_rmap);
    // A second call finds nothing left to remove.
    tlb_flush_rmaps(&tlb, &vma);
    EXPECT_EQ(atomic_read(&p.page->_mapcount), -1);
    tlb_flush_mmu(&tlb);
    EXPECT_EQ(p.refs(), 1);
    tlb_finish_mmu(&tlb);
}

TEST(MmuGather, RangesFlushOncePerAreaAndOverlapForcesAWholeFlush)
{
    AddressSpace as;
    struct vm_area_struct vma = {};
    vma.vm_mm = as.mm();
    vma.vm_start = BASE;
    vma.vm_end = BASE + 0x10000;

    take_user_tlb_flushes();
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, as.mm());
    tlb_start_vma(&tlb, &vma);
    tlb_remove_tlb_entry(&tlb, nullptr, BASE + 0x3000);
    tlb_remove_tlb_entry(&tlb, nullptr, BASE + 0x1000);
    tlb_end_vma(&tlb, &vma);
    UserTlbFlushes f = take_user_tlb_flushes();
    EXPECT_EQ(f.ranges, 1UL);
    EXPECT_EQ(f.last_start, BASE + 0x1000);
    EXPECT_EQ(f.last_end, BASE + 0x4000);
    // The range starts empty again: the finish has nothing to flush.
    tlb_finish_mmu(&tlb);
    f = take_user_tlb_flushes();
    EXPECT_EQ(f.whole + f.ranges, 0UL);

    // Two batches at once on one address space: the first to finish
    // cannot know what the other cleared, and flushes everything.
    struct mmu_gather a, b;
    tlb_gather_mmu(&a, as.mm());
    tlb_gather_mmu(&b, as.mm());
    EXPECT_EQ(atomic_read(&as.mm()->tlb_flush_pending), 2);
    tlb_finish_mmu(&a);
    f = take_user_tlb_flushes();
    EXPECT_EQ(f.whole, 1UL);
    EXPECT_EQ(atomic_read(&as.mm()->tlb_flush_pending), 1);
    tlb_finish_mmu(&b);
    f = take_user_tlb_flushes();
    EXPECT_EQ(f.whole + f.ranges, 0UL);

    // A freed table widens the range over the seam of its two halves.
    QueuedPage table;
    get_page(table.page);
    __SetPageTable(table.page);
    tlb_gather_mmu(&tlb, as.mm());
    pte_free_tlb(&tlb, table.page, BASE + 0x5000);
    EXPECT_TRUE(tlb.freed_tables);
    EXPECT_EQ(tlb.start, BASE + 0x5000);
    EXPECT_EQ(tlb.end, BASE + 0x101000);
    EXPECT_FALSE(PageTable(table.page));
    tlb_finish_mmu(&tlb);
    EXPECT_EQ(table.refs(), 1);
    f = take_user_tlb_flushes();
    EXPECT_EQ(f.ranges, 1UL);
}

TEST(MmuGather, UnmapOfManyPagesBalancesEverything)
{
    long frames = free_frame_count();
    {
        AddressSpace as;
        // More pages than one extra batch plus the embedded one would hold
        // is beyond this small memory; a few hundred across two slots show
        // the zap, the range flush and the table frees together.
        const unsigned long n = 600;
        const unsigned long start = BASE + 0x200000 - 300 * PAGE_SIZE;
        ASSERT_EQ(test_mmap(start, n * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), start);
        for (unsigned long i = 0; i < n; i++)
            touch(start + i * PAGE_SIZE);
        take_user_tlb_flushes();
        ASSERT_EQ(test_munmap(start, n * PAGE_SIZE), 0);
        UserTlbFlushes f = take_user_tlb_flushes();
        EXPECT_GE(f.ranges, 1UL);
        EXPECT_EQ(atomic_long_read(&as.mm()->pgtables_bytes), 0);
        EXPECT_EQ(atomic_read(&as.mm()->tlb_flush_pending), 0);
    }
    EXPECT_EQ(free_frame_count(), frames);
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
}

} // namespace
