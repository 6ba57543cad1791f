// The page cache: the index with multi-page folios and its lookups, the
// readahead window against the sizes it must take, truncation, and file
// faults with fault-around.
#include "vma_env.h"
#include "pagecache_env.h"
#include <norix/pagevec.h>
#include <norix/swap.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/rmap.h>
#include <host/layer.h>
#include <asm/pgtable.h>
#include <gtest/gtest.h>
#include <tuple>

namespace {

struct folio *insert(TestFile &f, pgoff_t index, unsigned int order = 0)
{
    struct folio *folio = order ? alloc_test_folio(order) : page_folio(alloc_page(GFP_KERNEL));
    EXPECT_NE(folio, nullptr);
    EXPECT_EQ(filemap_add_folio(f.mapping(), folio, index, GFP_KERNEL), 0);
    SetPageUptodate(&folio->page);
    folio_unlock(folio);
    folio_put(folio); // the cache keeps its own references
    return folio;
}

TEST(PageCacheIndex, MultiPageFolioCoversItsRange)
{
    long frames = free_frame_count();
    {
        TestFile f(1 << 20);
        struct folio *big = insert(f, 8, 2); // indexes 8..11
        EXPECT_EQ(f.mapping()->nrpages, 4UL);
        EXPECT_EQ(folio_ref_count(big), 4);
        for (pgoff_t i = 8; i < 12; i++) {
            struct folio *got = filemap_get_folio(f.mapping(), i);
            ASSERT_FALSE(IS_ERR(got)) << i;
            EXPECT_EQ(got, big) << i;
            folio_put(got);
        }
        EXPECT_TRUE(IS_ERR(filemap_get_folio(f.mapping(), 12)));
        // Another folio over any of its indexes is refused and left as given.
        struct folio *small = page_folio(alloc_page(GFP_KERNEL));
        EXPECT_EQ(filemap_add_folio(f.mapping(), small, 10, GFP_KERNEL), -EEXIST);
        EXPECT_FALSE(folio_test_locked(small));
        EXPECT_EQ(folio_ref_count(small), 1);
        EXPECT_EQ(small->mapping, nullptr);
        folio_put(small);

        insert(f, 3);
        insert(f, 12);
        // Entries with their indexes; start moves past the large folio.
        struct folio_batch fbatch;
        pgoff_t indices[PAGEVEC_SIZE];
        folio_batch_init(&fbatch);
        pgoff_t start = 0;
        ASSERT_EQ(find_get_entries(f.mapping(), &start, 100, &fbatch, indices), 3u);
        EXPECT_EQ(indices[0], 3UL);
        EXPECT_EQ(indices[1], 8UL);
        EXPECT_EQ(indices[2], 12UL);
        EXPECT_EQ(start, 13UL);
        folio_batch_release(&fbatch);
        // Contiguous lookups stop at the first hole.
        start = 8;
        ASSERT_EQ(filemap_get_folios_contig(f.mapping(), &start, 100, &fbatch), 2u);
        EXPECT_EQ(start, 13UL);
        folio_batch_release(&fbatch);
        // A run to the end leaves start at the last index, not 0.
        start = 0;
        EXPECT_EQ(filemap_get_folios(f.mapping(), &start, (pgoff_t)-1, &fbatch), 3u);
        EXPECT_EQ(start, (pgoff_t)-1);
        folio_batch_release(&fbatch);
        // A lock lookup skips a folio straddling the range end.
        start = 0;
        EXPECT_EQ(find_lock_entries(f.mapping(), &start, 9, &fbatch, indices), 1u);
        EXPECT_EQ(indices[0], 3UL);
        folio_unlock(fbatch.folios[0]);
        folio_batch_release(&fbatch);
    }
    EXPECT_EQ(free_frame_count(), frames);
}

TEST(PageCacheIndex, ShadowEntriesAndMisses)
{
    TestFile f(1 << 20);
    for (pgoff_t i : {4, 5, 6, 7})
        insert(f, i);
    struct address_space *m = f.mapping();
    struct {
        pgoff_t got, want;
    } cases[] = {
        {page_cache_next_miss(m, 4, 4), 8},   // all four occupied: index + max_scan
        {page_cache_next_miss(m, 4, 10), 8},  // first gap
        {page_cache_next_miss(m, 2, 10), 2},  // empty at index
        {page_cache_next_miss(m, 4, 0), 4},   // nothing examined
        {page_cache_prev_miss(m, 7, 4), 3},   // fully cached run: index - max_scan
        {page_cache_prev_miss(m, 7, 10), 3},  // first gap below
        {page_cache_prev_miss(m, 0, 3), 0},   // empty at 0
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);

    // A shadow entry counts as a miss and is replaced by an insertion.
    xa_store(&m->i_pages, 8, xa_mk_value(77), GFP_KERNEL);
    EXPECT_EQ(page_cache_next_miss(m, 4, 10), 8UL);
    EXPECT_FALSE(filemap_range_has_page(m, 8 << PAGE_SHIFT, (9 << PAGE_SHIFT) - 1));
    void *shadow = nullptr;
    struct folio *folio = page_folio(alloc_page(GFP_KERNEL));
    __SetPageLocked(&folio->page);
    ASSERT_EQ(__filemap_add_folio(m, folio, 8, GFP_KERNEL, &shadow), 0);
    EXPECT_EQ(shadow, xa_mk_value(77));
    __ClearPageLocked(&folio->page);
    folio_put(folio);
    EXPECT_EQ(m->nrpages, 5UL);
}

TEST(PageCacheIndex, CreateWithoutLockWarnsAndLocks)
{
    TestFile f(1 << 20);
    unsigned long warns = host_warn_count();
    struct folio *folio = __filemap_get_folio(f.mapping(), 2, FGF_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(folio));
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_TRUE(folio_test_locked(folio));
    folio_unlock(folio);
    folio_put(folio);
    EXPECT_EQ(PTR_ERR(__filemap_get_folio(f.mapping(), 3, 0, 0)), -ENOENT);
    host_take_log();
}

// (start, size, async_size) of a window.
using Window = std::tuple<pgoff_t, unsigned, unsigned>;

TEST(Readahead, SequentialStreamRampsUp)
{
    TestFile f(256 * PAGE_SIZE, 32);
    std::vector<Window> windows;
    std::vector<pgoff_t> marks;
    Window last{~0UL, 0, 0};
    for (pgoff_t i = 0; i <= 60; i++) {
        struct folio *folio = filemap_get_folio(f.mapping(), i);
        if (!IS_ERR(folio)) {
            if (folio_test_readahead(folio))
                marks.push_back(i);
            folio_put(folio);
        }
        if (i == 60)
            break; // the window (60, 32, 32) is marked at 60
        folio = f.read_page(i);
        ASSERT_NE(folio, nullptr);
        EXPECT_EQ(*(unsigned char *)page_address(&folio->page), TestFile::pattern(i));
        folio_put(folio);
        struct file_ra_state *ra = &f.file()->f_ra;
        Window w{ra->start, ra->size, ra->async_size};
        if (w != last)
            windows.push_back(w);
        last = w;
    }
    std::vector<Window> want = {{0, 4, 3}, {4, 8, 8}, {12, 16, 16}, {28, 32, 32}, {60, 32, 32}};
    EXPECT_EQ(windows, want);
    std::vector<pgoff_t> want_marks = {1, 4, 12, 28, 60};
    EXPECT_EQ(marks, want_marks);
    // Every page was read once.
    EXPECT_EQ(f.reads.size(), 92u);
}

TEST(Readahead, FirstAndRandomReads)
{
    struct {
        unsigned ra_pages;
        size_t pages_read;
    } cases[] = {{32, 4}, {16, 2}, {4, 2}, {3, 3}, {1, 1}};
    for (auto &c : cases) {
        TestFile f(256 * PAGE_SIZE, c.ra_pages);
        folio_put(f.read_page(0));
        EXPECT_EQ(f.reads.size(), c.pages_read) << c.ra_pages;
    }
    // The first read of a one-page request with ra_pages 16: two pages.
    // A random read in the middle of an uncached file reads just one page
    // and leaves the window alone.
    TestFile f(256 * PAGE_SIZE, 32);
    f.file()->f_ra.prev_pos = 100 * PAGE_SIZE;
    folio_put(f.read_page(50));
    EXPECT_EQ(f.reads, std::vector<pgoff_t>{50});
    EXPECT_EQ(f.file()->f_ra.size, 0u);
    // Readahead never goes past the end of the file.
    TestFile small(3 * PAGE_SIZE + 10, 32);
    folio_put(small.read_page(0));
    EXPECT_EQ(small.reads.size(), 4u);
}

TEST(Readahead, AsyncHitWithEverythingCachedDoesNothing)
{
    TestFile f(256 * PAGE_SIZE, 8);
    for (pgoff_t i = 10; i < 30; i++)
        insert(f, i);
    struct folio *folio = filemap_get_folio(f.mapping(), 10);
    folio_set_readahead(folio);
    f.file()->f_ra.start = 100; // a window elsewhere
    page_cache_async_readahead(f.mapping(), &f.file()->f_ra, f.file(), folio, 10, 1);
    EXPECT_TRUE(f.reads.empty());
    EXPECT_FALSE(folio_test_readahead(folio));
    folio_put(folio);
}

TEST(Truncation, PartialPageIsZeroedAndTheRestDropped)
{
    long frames = free_frame_count();
    {
        TestFile f(8 * PAGE_SIZE, 0);
        for (pgoff_t i = 0; i < 8; i++)
            folio_put(f.read_page(i));
        EXPECT_EQ(f.mapping()->nrpages, 8UL);
        truncate_setsize(f.inode(), 2 * PAGE_SIZE + 100);
        EXPECT_EQ(f.mapping()->nrpages, 3UL);
        struct folio *folio = filemap_get_folio(f.mapping(), 2);
        ASSERT_FALSE(IS_ERR(folio));
        auto *p = (unsigned char *)page_address(&folio->page);
        EXPECT_EQ(p[99], TestFile::pattern(2));
        EXPECT_EQ(p[100], 0);
        EXPECT_EQ(p[PAGE_SIZE - 1], 0);
        folio_put(folio);
        // A hole inside one page zeroes only the hole and drops nothing.
        truncate_pagecache_range(f.inode(), 10, 19);
        folio = filemap_get_folio(f.mapping(), 0);
        p = (unsigned char *)page_address(&folio->page);
        EXPECT_EQ(p[9], TestFile::pattern(0));
        EXPECT_EQ(p[10], 0);
        EXPECT_EQ(p[19], 0);
        EXPECT_EQ(p[20], TestFile::pattern(0));
        folio_put(folio);
        EXPECT_EQ(f.mapping()->nrpages, 3UL);
    }
    EXPECT_EQ(free_frame_count(), frames);
}

TEST(Truncation, InvalidationKeepsDirtyAndUsedFolios)
{
    TestFile f(8 * PAGE_SIZE, 0);
    for (pgoff_t i = 0; i < 4; i++)
        folio_put(f.read_page(i));
    struct folio *dirty = filemap_get_folio(f.mapping(), 1);
    SetPageDirty(&dirty->page);
    struct folio *held = filemap_get_folio(f.mapping(), 2); // someone uses it
    unsigned long failed = 0;
    // Fresh folios sit in this CPU's batch, which holds a reference:
    // nothing can be dropped until the batch is drained.
    EXPECT_EQ(mapping_try_invalidate(f.mapping(), 0, 3, &failed), 0UL);
    EXPECT_EQ(failed, 4UL);
    lru_add_drain();
    failed = 0;
    EXPECT_EQ(mapping_try_invalidate(f.mapping(), 0, 3, &failed), 2UL);
    EXPECT_EQ(failed, 2UL);
    EXPECT_EQ(f.mapping()->nrpages, 2UL);
    // The strict form refuses a dirty folio without a laundering operation.
    folio_put(held);
    EXPECT_EQ(invalidate_inode_pages2(f.mapping()), -EBUSY);
    EXPECT_EQ(f.mapping()->nrpages, 1UL);
    ClearPageDirty(&dirty->page);
    folio_put(dirty);
}

// A mapping of the test file into the current address space.
unsigned long map_file(TestFile &f, unsigned long addr, unsigned long len, unsigned long flags)
{
    static const struct file_operations fops = {.mmap = generic_file_mmap};
    f.file()->f_op = &fops;
    f.file()->f_mode |= FMODE_WRITE;
    return vm_mmap_pgoff(f.file(), addr, len, PROT_READ | PROT_WRITE, flags, 0);
}

vm_fault_t fault_at(unsigned long addr, bool write)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = lock_mm_and_find_vma(mm, addr, nullptr);
    if (!vma)
        return VM_FAULT_SIGSEGV;
    vm_fault_t r = handle_mm_fault(vma, addr, FAULT_FLAG_USER | (write ? FAULT_FLAG_WRITE : 0), nullptr);
    if (!(r & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
        mmap_read_unlock(mm);
    return r;
}

pteval_t pte_at(unsigned long addr)
{
    pmdval_t *pmd = pmd_pair(current->mm->pgd, addr);
    return *pmd ? pte_offset_kernel(pmd, addr)[0] : 0;
}

TEST(FileFaults, FaultAroundMapsCachedNeighbours)
{
    constexpr unsigned long BASE = 0x20000000;
    TestFile f(64 * PAGE_SIZE, 0); // outlives the address space mapping it
    AddressSpace as;
    for (pgoff_t i = 0; i < 20; i++)
        folio_put(f.read_page(i));
    ASSERT_EQ(map_file(f, BASE, 64 * PAGE_SIZE, MAP_PRIVATE | MAP_FIXED), BASE);
    EXPECT_EQ(fault_at(BASE + 5 * PAGE_SIZE, false), VM_FAULT_NOPAGE);
    // The aligned window of 16 pages around the fault is mapped.
    for (unsigned long i = 0; i < 16; i++)
        EXPECT_TRUE(pte_at(BASE + i * PAGE_SIZE) & SWPTE_VALID) << i;
    EXPECT_FALSE(pte_at(BASE + 16 * PAGE_SIZE) & SWPTE_VALID);
    // Beyond the file's end: SIGBUS.
    EXPECT_EQ(fault_at(BASE + 63 * PAGE_SIZE, false) & VM_FAULT_SIGBUS, 0u);
    truncate_setsize(f.inode(), 10 * PAGE_SIZE);
    EXPECT_EQ(fault_at(BASE + 12 * PAGE_SIZE, false), VM_FAULT_SIGBUS);
    // Truncation unmapped the pages beyond the new end.
    EXPECT_FALSE(pte_at(BASE + 12 * PAGE_SIZE) & SWPTE_VALID);
    EXPECT_TRUE(pte_at(BASE + 9 * PAGE_SIZE) & SWPTE_VALID);
}

TEST(FileFaults, PrivateWriteCopiesAndSharedWriteDirties)
{
    constexpr unsigned long BASE = 0x20000000;
    TestFile f(4 * PAGE_SIZE, 0);
    AddressSpace as;
    ASSERT_EQ(map_file(f, BASE, 4 * PAGE_SIZE, MAP_PRIVATE | MAP_FIXED), BASE);
    EXPECT_EQ(fault_at(BASE, true) & VM_FAULT_ERROR, 0u);
    pteval_t pte = pte_at(BASE);
    struct page *copy = pfn_to_page(pte >> PAGE_SHIFT);
    EXPECT_TRUE(PageAnon(copy));
    EXPECT_EQ(*(unsigned char *)page_address(copy), TestFile::pattern(0));
    struct folio *cached = filemap_get_folio(f.mapping(), 0);
    EXPECT_NE(&cached->page, copy);
    EXPECT_FALSE(PageDirty(&cached->page));
    folio_put(cached);

    constexpr unsigned long SHARED = 0x30000000;
    ASSERT_EQ(map_file(f, SHARED, 4 * PAGE_SIZE, MAP_SHARED | MAP_FIXED), SHARED);
    EXPECT_EQ(fault_at(SHARED + PAGE_SIZE, true) & VM_FAULT_ERROR, 0u);
    cached = filemap_get_folio(f.mapping(), 1);
    EXPECT_TRUE(PageDirty(&cached->page));
    EXPECT_EQ(pfn_to_page(pte_at(SHARED + PAGE_SIZE) >> PAGE_SHIFT), &cached->page);
    ClearPageDirty(&cached->page);
    folio_put(cached);
    ASSERT_EQ(test_munmap(SHARED, 4 * PAGE_SIZE), 0);
    ASSERT_EQ(test_munmap(BASE, 4 * PAGE_SIZE), 0);
    host_take_log();
}

TEST(ReverseMap, WritebackWriteProtectsSharedEntriesAndUnmapFindsThem)
{
    constexpr unsigned long SHARED = 0x30000000;
    constexpr unsigned long PRIVATE = 0x40000000;
    TestFile f(4 * PAGE_SIZE, 0);
    AddressSpace as;
    ASSERT_EQ(map_file(f, SHARED, 4 * PAGE_SIZE, MAP_SHARED | MAP_FIXED), SHARED);
    ASSERT_EQ(map_file(f, PRIVATE, 4 * PAGE_SIZE, MAP_PRIVATE | MAP_FIXED), PRIVATE);
    EXPECT_EQ(fault_at(SHARED + PAGE_SIZE, true) & VM_FAULT_ERROR, 0u);
    EXPECT_EQ(fault_at(PRIVATE + PAGE_SIZE, false) & VM_FAULT_ERROR, 0u);
    EXPECT_TRUE(!(pte_at(SHARED + PAGE_SIZE) & SWPTE_RDONLY));

    // Writeback leaves the shared entry read-only and clean, so the next
    // write through it faults and dirties the folio again.
    EXPECT_EQ(filemap_write_and_wait_range(f.mapping(), 0, 4 * PAGE_SIZE - 1), 0);
    EXPECT_EQ(f.writes, std::vector<pgoff_t>{1});
    pteval_t pte = pte_at(SHARED + PAGE_SIZE);
    EXPECT_TRUE((pte & SWPTE_VALID) && (pte & SWPTE_RDONLY) && !(pte & SWPTE_DIRTY));
    struct folio *folio = filemap_get_folio(f.mapping(), 1);
    ASSERT_FALSE(IS_ERR(folio));
    EXPECT_FALSE(PageDirty(&folio->page));
    EXPECT_EQ(fault_at(SHARED + PAGE_SIZE, true) & VM_FAULT_ERROR, 0u);
    EXPECT_TRUE(PageDirty(&folio->page));
    EXPECT_TRUE(!(pte_at(SHARED + PAGE_SIZE) & SWPTE_RDONLY));

    // Both areas map the folio: both have a recent reference, and an
    // unmap removes both entries and their map counts.
    EXPECT_EQ(folio_mapcount(folio), 2);
    folio_lock(folio);
    unsigned long vm_flags;
    EXPECT_EQ(folio_referenced(folio, 1, nullptr, &vm_flags), 2);
    EXPECT_TRUE(vm_flags & VM_SHARED);
    EXPECT_EQ(folio_referenced(folio, 1, nullptr, &vm_flags), 0); // the young bits were cleared
    try_to_unmap(folio, TTU_SYNC);
    EXPECT_EQ(folio_mapcount(folio), 0);
    EXPECT_FALSE(pte_at(SHARED + PAGE_SIZE) & SWPTE_VALID);
    EXPECT_FALSE(pte_at(PRIVATE + PAGE_SIZE) & SWPTE_VALID);
    folio_unlock(folio);
    ClearPageDirty(&folio->page);
    folio_put(folio);
    ASSERT_EQ(test_munmap(SHARED, 4 * PAGE_SIZE), 0);
    ASSERT_EQ(test_munmap(PRIVATE, 4 * PAGE_SIZE), 0);
    host_take_log();
}

} // namespace

namespace {

TEST(Lru, BatchesAreDrainedBeforeCounting)
{
    TestFile f(32 * PAGE_SIZE, 0);
    lru_add_drain();
    long inactive = node_item(NR_INACTIVE_FILE), active = node_item(NR_ACTIVE_FILE);
    for (pgoff_t i = 0; i < 5; i++)
        folio_put(f.read_page(i));
    struct folio *folio = filemap_get_folio(f.mapping(), 0);
    // Still in the per-CPU batch: not on a list, not counted.
    EXPECT_FALSE(PageLRU(&folio->page));
    EXPECT_EQ(node_item(NR_INACTIVE_FILE), inactive);
    // A second use while batched activates it in the batch.
    folio_mark_accessed(folio);
    folio_mark_accessed(folio);
    lru_add_drain();
    EXPECT_TRUE(PageLRU(&folio->page));
    EXPECT_TRUE(PageActive(&folio->page));
    EXPECT_EQ(node_item(NR_INACTIVE_FILE), inactive + 4);
    EXPECT_EQ(node_item(NR_ACTIVE_FILE), active + 1);
    // Deactivation moves it back through a batch too.
    folio_deactivate(folio);
    EXPECT_EQ(node_item(NR_ACTIVE_FILE), active + 1);
    lru_add_drain();
    EXPECT_EQ(node_item(NR_ACTIVE_FILE), active);
    folio_put(folio);
    // Freeing takes folios off the lists.
    truncate_inode_pages(f.mapping(), 0);
    EXPECT_EQ(node_item(NR_INACTIVE_FILE), inactive);
    EXPECT_EQ(node_item(NR_ACTIVE_FILE), active);
}

} // namespace

namespace {

// A folio removed from the cache while page tables still map it is
// reported, and leaked rather than freed under them, even when the mapping
// is exiting.
TEST(PageCacheIndex, StillMappedFolioIsReportedAndNotFreed)
{
    TestFile f(8 * PAGE_SIZE, 0);
    struct folio *folio = insert(f, 1);
    set_bit(AS_EXITING, &f.mapping()->flags);
    folio_get(folio);
    atomic_set(&folio->page._mapcount, 0); // as if one entry mapped it
    int refs = folio_ref_count(folio);
    long frames = free_frame_count();
    host_take_log();
    folio_lock(folio);
    filemap_remove_folio(folio);
    folio_unlock(folio);
    std::string log = host_take_log();
    EXPECT_NE(log.find("BUG: Bad page cache in process"), std::string::npos) << log;
    EXPECT_EQ(folio->mapping, nullptr);
    EXPECT_EQ(folio_mapcount(folio), 1);
    EXPECT_EQ(folio_ref_count(folio), refs); // the cache's reference is kept
    EXPECT_EQ(free_frame_count(), frames);
    // Tidy up as the missing page-table entry would have.
    atomic_set(&folio->page._mapcount, -1);
    folio_put(folio);
    folio_put(folio);
}

} // namespace

namespace {

TEST(Fadvise, WillneedAndDontneedRespectPageEdges)
{
    TestFile f(100 * PAGE_SIZE, 8); // io_pages 32
    // WILLNEED with length 0 reads up to max(io_pages, ra_pages) pages.
    EXPECT_EQ(vfs_fadvise(f.file(), 10 * PAGE_SIZE, 0, 3), 0);
    EXPECT_EQ(f.reads.size(), 32u);
    EXPECT_EQ(f.reads.front(), 10UL);
    // Near the end it stops at the end of the file.
    f.reads.clear();
    EXPECT_EQ(vfs_fadvise(f.file(), 95 * PAGE_SIZE, 0, 3), 0);
    EXPECT_EQ(f.reads.size(), 5u);

    TestFile g(8 * PAGE_SIZE, 0);
    for (pgoff_t i = 0; i < 2; i++)
        folio_put(g.read_page(i));
    // A partial page that does not end the file is kept.
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 4095, 4), 0);
    EXPECT_EQ(g.mapping()->nrpages, 2UL);
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 4096, 4), 0);
    EXPECT_EQ(g.mapping()->nrpages, 1UL);
    EXPECT_TRUE(IS_ERR(filemap_get_folio(g.mapping(), 0)));
    // Advice about access patterns.
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 0, 1), 0);
    EXPECT_TRUE(g.file()->f_mode & FMODE_RANDOM);
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 0, 0), 0);
    EXPECT_FALSE(g.file()->f_mode & FMODE_RANDOM);
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 0, 9), -EINVAL);
    EXPECT_EQ(vfs_fadvise(g.file(), 0, -1, 0), -EINVAL);
    // A memory-backed file accepts and ignores advice.
    g.inode()->i_bdi = nullptr;
    EXPECT_EQ(vfs_fadvise(g.file(), 0, 4096, 4), 0);
    EXPECT_EQ(g.mapping()->nrpages, 1UL);
}

} // namespace
