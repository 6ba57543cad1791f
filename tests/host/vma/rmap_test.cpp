// Reverse mapping and the fork copy over real tables of test address
// spaces: pages of locked areas held on the unevictable list, migration
// entries by kind and their fate at fork and teardown, pinned pages copied
// for the child at once, inherited poison markers, and table freeing that
// keeps what a neighbour may use.
#include "vma_env.h"
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/mmu_gather.h>
#include <norix/rmap.h>
#include <norix/swapops.h>
#include <norix/pagemap.h>
#include <host/layer.h>
#include <asm/pgtable.h>
#include <gtest/gtest.h>
#include <cstring>

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);

namespace {

constexpr unsigned long BASE = 0x10000000UL; // 2 MiB aligned
const unsigned long RW = PROT_READ | PROT_WRITE;

unsigned long rss(struct mm_struct *mm, int member) { return (unsigned long)percpu_counter_sum(&mm->rss_stat[member]); }

pteval_t *entry_ptr(struct mm_struct *mm, unsigned long addr)
{
    pmdval_t *pmd = pmd_pair(mm->pgd, addr);
    return *pmd ? &pte_offset_kernel(pmd, addr)[0] : nullptr;
}

pteval_t entry(struct mm_struct *mm, unsigned long addr)
{
    pteval_t *p = entry_ptr(mm, addr);
    return p ? *p : 0;
}

void write_fault(unsigned long addr)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = lock_mm_and_find_vma(mm, addr, nullptr);
    ASSERT_NE(vma, nullptr);
    vm_fault_t r = handle_mm_fault(vma, addr, FAULT_FLAG_USER | FAULT_FLAG_WRITE, nullptr);
    ASSERT_FALSE(r & (VM_FAULT_RETRY | VM_FAULT_COMPLETED | VM_FAULT_ERROR));
    mmap_read_unlock(mm);
}

struct folio *mapped_folio(struct mm_struct *mm, unsigned long addr)
{
    pteval_t pte = entry(mm, addr);
    EXPECT_TRUE(pte & SWPTE_VALID);
    return page_folio(pfn_to_page(pte >> PAGE_SHIFT));
}

struct vm_area_struct *area(unsigned long addr) { return find_vma(current->mm, addr); }

// The migration kind of a non-present entry, or -1.
int migration_type(pteval_t pte)
{
    if (!is_swap_pte(pte) || !is_migration_entry(pte_to_swp_entry(pte)))
        return -1;
    return (int)swp_type(pte_to_swp_entry(pte));
}

void expect_clean_log()
{
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

TEST(ReverseMap, LockedAreasHoldTheirPagesOnTheUnevictableList)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    vm_flags_set(area(BASE), VM_LOCKED);
    mmap_write_unlock(as.mm());

    // A new page of a locked area goes straight to the unevictable list.
    write_fault(BASE);
    write_fault(BASE + PAGE_SIZE);
    struct folio *folio = mapped_folio(as.mm(), BASE);
    struct folio *other = mapped_folio(as.mm(), BASE + PAGE_SIZE);
    EXPECT_TRUE(PageMlocked(&folio->page));
    EXPECT_TRUE(PageUnevictable(&folio->page));
    EXPECT_TRUE(PageLRU(&folio->page));
    EXPECT_EQ(folio->mlock_count, 1u);

    // Each further locked mapping counts; the lock stays until the last.
    mmap_read_lock(as.mm());
    struct vm_area_struct *vma = area(BASE);
    page_add_anon_rmap(&folio->page, vma, BASE, RMAP_NONE);
    EXPECT_EQ(folio->mlock_count, 2u);
    folio_remove_rmap_pte(folio, &folio->page, vma);
    EXPECT_EQ(folio->mlock_count, 1u);
    EXPECT_TRUE(PageMlocked(&folio->page));

    // Reclaim's unmap meets the locked area, leaves the page mapped and
    // counts the lock it found (the count is a belief, settled when the
    // page is freed or found evictable).
    folio_get(folio);
    folio_get(other);
    folio_lock(folio);
    try_to_unmap(folio, (enum ttu_flags)0);
    folio_unlock(folio);
    EXPECT_TRUE(folio_mapped(folio));
    EXPECT_EQ(folio->mlock_count, 2u);
    mmap_read_unlock(as.mm());

    // Unmapping the last locked mapping makes a page evictable again.
    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
    EXPECT_FALSE(PageMlocked(&other->page));
    EXPECT_FALSE(PageUnevictable(&other->page));
    EXPECT_EQ(folio->mlock_count, 1u);
    folio_put(other);
    folio_put(folio);

    // Special areas never lock their pages.
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    write_fault(BASE);
    folio = mapped_folio(as.mm(), BASE);
    mmap_write_lock(as.mm());
    vm_flags_set(area(BASE), VM_LOCKED | VM_IO);
    page_add_anon_rmap(&folio->page, area(BASE), BASE, RMAP_NONE);
    EXPECT_FALSE(PageMlocked(&folio->page));
    vm_flags_clear(area(BASE), VM_LOCKED | VM_IO);
    folio_remove_rmap_pte(folio, &folio->page, area(BASE));
    mmap_write_unlock(as.mm());
    ASSERT_EQ(test_munmap(BASE, PAGE_SIZE), 0);
    expect_clean_log();
}

TEST(ReverseMap, MigrationEntriesTellWriteExclusiveAndShared)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    for (int i = 0; i < 3; i++)
        write_fault(BASE + i * PAGE_SIZE);
    ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);

    // Page 0 is writable, page 1 read-only but this process's alone;
    // page 2 becomes shared with a child.
    struct folio *folios[3];
    for (int i = 0; i < 3; i++) {
        folios[i] = mapped_folio(mm, BASE + i * PAGE_SIZE);
        folio_get(folios[i]); // the migrator's reference
    }
    struct mm_struct *child = mm_alloc();
    ASSERT_NE(child, nullptr);
    // The first two are migrated before the fork, while still exclusive.
    mmap_read_lock(mm);
    for (int i = 0; i < 2; i++) {
        folio_lock(folios[i]);
        try_to_migrate(folios[i], (enum ttu_flags)0);
        folio_unlock(folios[i]);
        EXPECT_FALSE(folio_mapped(folios[i]));
    }
    mmap_read_unlock(mm);
    EXPECT_EQ(migration_type(entry(mm, BASE)), SWP_MIGRATION_WRITE);
    EXPECT_EQ(migration_type(entry(mm, BASE + PAGE_SIZE)), SWP_MIGRATION_READ_EXCLUSIVE);
    EXPECT_EQ(migration_entry_pfn(pte_to_swp_entry(entry(mm, BASE))), folio_pfn(folios[0]));
    // The entries still count as resident pages.
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 3UL);

    // Fork turns every exclusive or write migration entry of a private
    // area into a read one, on both sides, and counts it for the child.
    ASSERT_EQ(dup_mmap(child, mm), 0);
    EXPECT_EQ(migration_type(entry(mm, BASE)), SWP_MIGRATION_READ);
    EXPECT_EQ(migration_type(entry(child, BASE)), SWP_MIGRATION_READ);
    EXPECT_EQ(migration_type(entry(child, BASE + PAGE_SIZE)), SWP_MIGRATION_READ);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 3UL);

    // A page the fork shared becomes a read entry in both.
    mmap_read_lock(mm);
    folio_lock(folios[2]);
    try_to_migrate(folios[2], (enum ttu_flags)0);
    folio_unlock(folios[2]);
    mmap_read_unlock(mm);
    EXPECT_FALSE(folio_mapped(folios[2]));
    EXPECT_EQ(migration_type(entry(mm, BASE + 2 * PAGE_SIZE)), SWP_MIGRATION_READ);
    EXPECT_EQ(migration_type(entry(child, BASE + 2 * PAGE_SIZE)), SWP_MIGRATION_READ);

    // Teardown clears migration entries and balances the counters; the
    // pages stay with the migrator.
    mmput(child);
    ASSERT_EQ(test_munmap(BASE, 3 * PAGE_SIZE), 0);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 0UL);
    for (auto *folio : folios) {
        EXPECT_EQ(folio_ref_count(folio), 1);
        folio_put(folio);
    }
    expect_clean_log();
}

TEST(ReverseMap, MigrationRefusesPinnedPagesAndUnknownFlags)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    write_fault(BASE);
    struct folio *folio = mapped_folio(mm, BASE);
    pteval_t before = entry(mm, BASE);

    mmap_read_lock(mm);
    folio_lock(folio);
    // Mlock handling is not migration's to ignore: a warning, no change.
    try_to_migrate(folio, TTU_IGNORE_MLOCK);
    EXPECT_EQ(entry(mm, BASE), before);
    EXPECT_NE(host_take_log().find("WARNING"), std::string::npos);

    // A page that may be pinned keeps its exclusive, writable entry.
    page_ref_add(&folio->page, GUP_PIN_COUNTING_BIAS);
    try_to_migrate(folio, (enum ttu_flags)0);
    EXPECT_EQ(entry(mm, BASE), before);
    EXPECT_TRUE(PageAnonExclusive(&folio->page));
    page_ref_add(&folio->page, -GUP_PIN_COUNTING_BIAS);
    folio_unlock(folio);
    mmap_read_unlock(mm);
    ASSERT_EQ(test_munmap(BASE, PAGE_SIZE), 0);
    expect_clean_log();
}

TEST(Fork, PinnedPagesAreCopiedForTheChildAtOnce)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    write_fault(BASE);
    write_fault(BASE + PAGE_SIZE);
    struct folio *pinned = mapped_folio(mm, BASE);
    memset(lowmem_page_address(&pinned->page), 0x5c, PAGE_SIZE);
    set_bit(MMF_HAS_PINNED, &mm->flags);
    page_ref_add(&pinned->page, GUP_PIN_COUNTING_BIAS);

    struct mm_struct *child = mm_alloc();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(dup_mmap(child, mm), 0);
    // The parent keeps its exclusive, writable mapping of the pinned page.
    pteval_t ppte = entry(mm, BASE), cpte = entry(child, BASE);
    EXPECT_FALSE(ppte & SWPTE_RDONLY);
    EXPECT_TRUE(PageAnonExclusive(&pinned->page));
    // The child has its own copy, writable and dirty.
    EXPECT_NE(ppte >> PAGE_SHIFT, cpte >> PAGE_SHIFT);
    EXPECT_FALSE(cpte & SWPTE_RDONLY);
    EXPECT_TRUE(cpte & SWPTE_DIRTY);
    EXPECT_EQ(memcmp(lowmem_page_address(pfn_to_page(cpte >> PAGE_SHIFT)), lowmem_page_address(&pinned->page),
                     PAGE_SIZE),
              0);
    // An unpinned page is shared as usual.
    EXPECT_EQ(entry(mm, BASE + PAGE_SIZE) >> PAGE_SHIFT, entry(child, BASE + PAGE_SIZE) >> PAGE_SHIFT);
    EXPECT_TRUE(entry(mm, BASE + PAGE_SIZE) & SWPTE_RDONLY);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 2UL);

    mmput(child);
    page_ref_add(&pinned->page, -GUP_PIN_COUNTING_BIAS);
    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
    expect_clean_log();
}

TEST(Fork, OnlyPoisonMarkersAreInherited)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    write_fault(BASE);
    mmap_write_lock(mm);
    set_pte_ext(entry_ptr(mm, BASE + PAGE_SIZE), make_pte_marker(PTE_MARKER_POISONED | PTE_MARKER_UFFD_WP), 0);
    mmap_write_unlock(mm);

    struct mm_struct *child = mm_alloc();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(dup_mmap(child, mm), 0);
    EXPECT_EQ(entry(child, BASE + PAGE_SIZE), make_pte_marker(PTE_MARKER_POISONED));
    mmput(child);
    // Teardown clears the marker.
    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(entry(mm, BASE + PAGE_SIZE), 0u);
    expect_clean_log();
}

TEST(PageTables, FreeingKeepsTablesANeighbourMayStillUse)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    // An untouched neighbour in the same 2 MiB slot keeps the table when
    // the page's own area goes.
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mmap(BASE + PMD_SIZE / 2, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + PMD_SIZE / 2);
    write_fault(BASE);
    ASSERT_EQ(test_munmap(BASE, PAGE_SIZE), 0);
    long bytes = atomic_long_read(&mm->pgtables_bytes);
    ASSERT_EQ(bytes, 2048);

    struct {
        unsigned long floor, ceiling;
        bool freed;
    } cases[] = {
        {BASE + PAGE_SIZE, BASE + 2 * PAGE_SIZE, false}, // floor inside the slot
        {BASE - PMD_SIZE, BASE + 2 * PAGE_SIZE, false},  // ceiling inside the slot
        {BASE - PMD_SIZE, BASE + PMD_SIZE, true},
    };
    for (auto &c : cases) {
        mmap_write_lock(mm);
        struct mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        free_pgd_range(&tlb, BASE, BASE + PAGE_SIZE, c.floor, c.ceiling);
        tlb_finish_mmu(&tlb);
        mmap_write_unlock(mm);
        EXPECT_EQ(*pmd_pair(mm->pgd, BASE) == 0, c.freed) << std::hex << c.floor << " " << c.ceiling;
        EXPECT_EQ(atomic_long_read(&mm->pgtables_bytes), c.freed ? 0 : bytes);
    }
    expect_clean_log();
}

} // namespace
