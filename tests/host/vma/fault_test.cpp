// Page faults over real page tables on a small host memory: anonymous
// faults and the zero page, copy-on-write after fork, reuse, stack growth
// at fault time, and teardown that gives every page back.
#include "vma_env.h"
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/rmap.h>
#include <host/layer.h>
#include <asm/pgtable.h>
#include <norix/mm_remap.h>
#include <gtest/gtest.h>
#include <cstring>

extern struct page *empty_zero_page;

namespace {

constexpr unsigned long BASE = 0x10000000UL;
const unsigned long RW = PROT_READ | PROT_WRITE;

// Exact resident counts (the kernel's reads are approximate).
unsigned long rss(struct mm_struct *mm, int member) { return (unsigned long)percpu_counter_sum(&mm->rss_stat[member]); }

// Fault addr in the current address space as the architecture would.
vm_fault_t fault(unsigned long addr, bool write)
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

// The software entry for addr, or 0.
pteval_t entry(struct mm_struct *mm, unsigned long addr)
{
    pmdval_t *pmd = pmd_pair(mm->pgd, addr);
    if (!*pmd)
        return 0;
    return pte_offset_kernel(pmd, addr)[0];
}

// The kernel's view of the user page at addr (which must be mapped).
unsigned char *user_page(struct mm_struct *mm, unsigned long addr)
{
    pteval_t pte = entry(mm, addr);
    EXPECT_TRUE(pte & SWPTE_VALID);
    return (unsigned char *)lowmem_page_address(pfn_to_page(pte >> PAGE_SHIFT)) + (addr & ~PAGE_MASK);
}

// A user write: fault if the entry does not allow it, then store.
void user_write(struct mm_struct *mm, unsigned long addr, unsigned char v)
{
    pteval_t pte = entry(mm, addr);
    if (!(pte & SWPTE_VALID) || (pte & SWPTE_RDONLY))
        ASSERT_EQ(fault(addr, true), 0u);
    *user_page(mm, addr) = v;
}

unsigned char user_read(struct mm_struct *mm, unsigned long addr)
{
    if (!(entry(mm, addr) & SWPTE_VALID))
        EXPECT_EQ(fault(addr, false), 0u);
    return *user_page(mm, addr);
}

TEST(Faults, ReadMapsTheZeroPageAndWriteCopiesIt)
{
    long frames = free_frame_count();
    {
        AddressSpace as;
        struct mm_struct *mm = as.mm();
        ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
        EXPECT_EQ(user_read(mm, BASE), 0);
        pteval_t pte = entry(mm, BASE);
        EXPECT_EQ(pfn_to_page(pte >> PAGE_SHIFT), empty_zero_page);
        EXPECT_TRUE(pte & SWPTE_RDONLY);
        EXPECT_EQ(rss(mm, MM_ANONPAGES), 0UL);

        user_write(mm, BASE + 8, 0x5a);
        pte = entry(mm, BASE);
        EXPECT_NE(pfn_to_page(pte >> PAGE_SHIFT), empty_zero_page);
        EXPECT_FALSE(pte & SWPTE_RDONLY);
        EXPECT_TRUE(pte & SWPTE_DIRTY);
        EXPECT_EQ(user_read(mm, BASE + 8), 0x5a);
        EXPECT_EQ(user_read(mm, BASE + 9), 0);
        EXPECT_EQ(rss(mm, MM_ANONPAGES), 1UL);

        // A first write without a read allocates directly.
        user_write(mm, BASE + PAGE_SIZE, 1);
        EXPECT_EQ(rss(mm, MM_ANONPAGES), 2UL);
        // One PTE page: its 512 software entries are what is counted.
        EXPECT_EQ(mm->pgtables_bytes.counter, 2048);

        // Unmapping gives the pages back.
        ASSERT_EQ(test_munmap(BASE, PAGE_SIZE), 0);
        EXPECT_EQ(rss(mm, MM_ANONPAGES), 1UL);
    }
    // Teardown freed pages and tables, and the counters balanced.
    EXPECT_EQ(free_frame_count(), frames);
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
}

TEST(Faults, NoAreaAndWrongAccess)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE);
    mmap_read_lock(as.mm());
    mmap_read_unlock(as.mm());
    EXPECT_EQ(lock_mm_and_find_vma(as.mm(), BASE + 0x100000, nullptr), nullptr);
    // Shared anonymous memory without a backing object cannot fault.
    mmap_write_lock(as.mm());
    struct vm_area_struct *vma = vma_lookup(as.mm(), BASE);
    vm_flags_set(vma, VM_SHARED | VM_MAYSHARE);
    mmap_write_unlock(as.mm());
    EXPECT_EQ(fault(BASE, false), VM_FAULT_SIGBUS);
}

TEST(Faults, ForkCopiesOnWrite)
{
    long frames = free_frame_count();
    AddressSpace parent;
    struct mm_struct *pmm = parent.mm();
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    user_write(pmm, BASE, 'p');
    user_write(pmm, BASE + PAGE_SIZE, 'q');

    struct mm_struct *cmm = mm_alloc();
    ASSERT_NE(cmm, nullptr);
    ASSERT_EQ(dup_mmap(cmm, pmm), 0);
    // Both sides lost write access to the shared pages.
    EXPECT_TRUE(entry(pmm, BASE) & SWPTE_RDONLY);
    EXPECT_TRUE(entry(cmm, BASE) & SWPTE_RDONLY);
    EXPECT_EQ(entry(pmm, BASE) >> PAGE_SHIFT, entry(cmm, BASE) >> PAGE_SHIFT);
    EXPECT_EQ(rss(cmm, MM_ANONPAGES), 2UL);
    EXPECT_EQ(cmm->map_count, 1);
    EXPECT_EQ(cmm->total_vm, 2UL);

    // The child writes: it gets its own copy.
    struct task_struct *saved = current;
    struct task_struct child = {};
    spin_lock_init(&child.alloc_lock);
    child.mm = child.active_mm = cmm;
    host_current_task = &child;
    user_write(cmm, BASE, 'c');
    host_current_task = saved;
    EXPECT_EQ(*user_page(cmm, BASE), 'c');
    EXPECT_EQ(*user_page(pmm, BASE), 'p');
    EXPECT_NE(entry(pmm, BASE) >> PAGE_SHIFT, entry(cmm, BASE) >> PAGE_SHIFT);

    // The parent's page has one user again: its write reuses it in place.
    unsigned long pfn = entry(pmm, BASE) >> PAGE_SHIFT;
    user_write(pmm, BASE, 'P');
    EXPECT_EQ(entry(pmm, BASE) >> PAGE_SHIFT, pfn);

    // The child goes; the parent's second page is then its own alone and
    // is reused, not copied.
    mmput(cmm);
    pfn = entry(pmm, BASE + PAGE_SIZE) >> PAGE_SHIFT;
    user_write(pmm, BASE + PAGE_SIZE, 'Q');
    EXPECT_EQ(entry(pmm, BASE + PAGE_SIZE) >> PAGE_SHIFT, pfn);
    EXPECT_EQ(user_read(pmm, BASE + PAGE_SIZE), 'Q');
    (void)frames;
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
}

TEST(Faults, ManyForkExitCyclesLeaveNothingBehind)
{
    long frames = free_frame_count();
    {
        AddressSpace as;
        struct mm_struct *mm = as.mm();
        ASSERT_EQ(test_mmap(BASE, 8 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
        ASSERT_EQ(test_mmap(BASE + 0x400000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE + 0x400000);
        for (unsigned long i = 0; i < 8; i++)
            user_write(mm, BASE + i * PAGE_SIZE, (unsigned char)i);
        EXPECT_EQ(user_read(mm, BASE + 0x400000), 0);
        long after_setup = free_frame_count();
        for (int i = 0; i < 500; i++) {
            struct mm_struct *child = mm_alloc();
            ASSERT_NE(child, nullptr);
            ASSERT_EQ(dup_mmap(child, mm), 0);
            mmput(child);
        }
        EXPECT_EQ(free_frame_count(), after_setup);
    }
    EXPECT_EQ(free_frame_count(), frames);
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
}

TEST(Faults, ForkFailingAnywhereLeavesBalancedCounters)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mmap(BASE + 0x400000, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + 0x400000);
    user_write(mm, BASE, 1);
    user_write(mm, BASE + 0x400000, 2);
    long frames = free_frame_count();
    long committed = committed_pages();
    for (long n = 0; n < 40; n++) {
        host_fail_alloc_after(n);
        struct task_struct child = {};
        spin_lock_init(&child.alloc_lock);
        int r = copy_mm(0, &child);
        host_fail_alloc_after(-1);
        if (r == 0) {
            mmput(child.mm);
            break;
        }
        EXPECT_EQ(r, -ENOMEM) << n;
        EXPECT_EQ(free_frame_count(), frames) << n;
        EXPECT_EQ(committed_pages(), committed) << n;
    }
    std::string log = host_take_log();
    EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
}

TEST(Faults, StackGrowsAtFaultTimeButNotIntoTheGuardGap)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    const unsigned long stack = 0x50000000;
    ASSERT_EQ(test_mmap(stack, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), stack);
    user_write(mm, stack - 3 * PAGE_SIZE, 7);
    EXPECT_EQ(vma_lookup(mm, stack)->vm_start, stack - 3 * PAGE_SIZE);

    unsigned long below = stack - 3 * PAGE_SIZE - stack_guard_gap - PAGE_SIZE;
    ASSERT_EQ(test_mmap(below, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), below);
    EXPECT_EQ(lock_mm_and_find_vma(mm, stack - 4 * PAGE_SIZE, nullptr), nullptr);
    // The failed growth left no lock held.
    mmap_write_lock(mm);
    mmap_write_unlock(mm);
}

TEST(Faults, MremapMovesThePages)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    user_write(mm, BASE, 'a');
    user_write(mm, BASE + PAGE_SIZE, 'b');
    ASSERT_EQ(test_mmap(BASE + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE + 2 * PAGE_SIZE);
    unsigned long to = do_mremap(BASE, 2 * PAGE_SIZE, 4 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(IS_ERR_VALUE(to));
    EXPECT_EQ(entry(mm, BASE), 0u);
    EXPECT_EQ(user_read(mm, to), 'a');
    EXPECT_EQ(user_read(mm, to + PAGE_SIZE), 'b');
    EXPECT_EQ(user_read(mm, to + 2 * PAGE_SIZE), 0);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 2UL);
}

TEST(Faults, MprotectRewritesEntries)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    for (int i = 0; i < 3; i++)
        user_write(mm, BASE + i * PAGE_SIZE, 1);
    ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    EXPECT_FALSE(entry(mm, BASE) & SWPTE_RDONLY);
    EXPECT_TRUE(entry(mm, BASE + PAGE_SIZE) & SWPTE_RDONLY);
    // Made writable again, the exclusive anonymous page is writable at once.
    ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, RW), 0);
    EXPECT_FALSE(entry(mm, BASE + PAGE_SIZE) & SWPTE_RDONLY);
    EXPECT_EQ(as.areas().size(), 1u);
}

} // namespace

namespace {

TEST(SpecialMappings, PagesComeFromTheArrayAndTheAreaStaysWhole)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0x77, PAGE_SIZE);
    static struct page *pages[2];
    pages[0] = page;
    pages[1] = nullptr;
    static const struct vm_special_mapping mapping = {"[test]", pages, nullptr, nullptr};
    const unsigned long at = 0x60000000;
    mmap_write_lock(mm);
    struct vm_area_struct *vma = _install_special_mapping(mm, at, 2 * PAGE_SIZE, VM_READ | VM_MAYREAD, &mapping);
    ASSERT_FALSE(IS_ERR(vma));
    EXPECT_TRUE(vma_is_special_mapping(vma, &mapping));
    EXPECT_TRUE(vma->vm_flags & VM_DONTEXPAND);
    // An occupied range is refused.
    struct vm_area_struct *again = _install_special_mapping(mm, at, PAGE_SIZE, VM_READ, &mapping);
    EXPECT_EQ(PTR_ERR(again), -ENOMEM);
    mmap_write_unlock(mm);

    EXPECT_EQ(user_read(mm, at), 0x77);
    // Past the end of the array: SIGBUS.
    EXPECT_EQ(fault(at + PAGE_SIZE, false), VM_FAULT_SIGBUS);
    // It cannot be split, only removed whole.
    EXPECT_EQ(test_munmap(at, PAGE_SIZE), -EINVAL);
    EXPECT_EQ(test_mprotect(at + PAGE_SIZE, PAGE_SIZE, PROT_NONE), -EINVAL);
    EXPECT_EQ(test_munmap(at, 2 * PAGE_SIZE), 0);
    put_page(page);
}

} // namespace

namespace {

pteval_t entry_at(unsigned long addr)
{
    pmdval_t *pmd = pmd_pair(current->mm->pgd, addr);
    return *pmd ? pte_offset_kernel(pmd, addr)[0] : 0;
}

TEST(RawFrames, RemapFollowAndZap)
{
    constexpr unsigned long BASE = 0x20000000;
    AddressSpace as;
    // Device frames: no page structures behind them.
    const unsigned long pfn = 0x90000;
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    ASSERT_NE(vma, nullptr);
    // A private writable area takes frames only over all of it.
    EXPECT_EQ(remap_pfn_range(vma, BASE, pfn, PAGE_SIZE, vma->vm_page_prot), -EINVAL);
    EXPECT_EQ(remap_pfn_range(vma, BASE, pfn, 4 * PAGE_SIZE, vma->vm_page_prot), 0);
    EXPECT_EQ(vma->vm_pgoff, pfn);
    EXPECT_EQ(vma->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND), VM_IO | VM_PFNMAP | VM_DONTEXPAND);
    for (unsigned long i = 0; i < 4; i++) {
        unsigned long got = 0;
        EXPECT_EQ(follow_pfn(vma, BASE + i * PAGE_SIZE, &got), 0);
        EXPECT_EQ(got, pfn + i);
    }
    // Clearing part of it leaves the rest.
    zap_vma_ptes(vma, BASE + PAGE_SIZE, 2 * PAGE_SIZE);
    unsigned long got = 0;
    EXPECT_EQ(follow_pfn(vma, BASE + PAGE_SIZE, &got), -EINVAL);
    EXPECT_FALSE(entry_at(BASE + 2 * PAGE_SIZE) & SWPTE_VALID);
    EXPECT_EQ(follow_pfn(vma, BASE + 3 * PAGE_SIZE, &got), 0);
    mmap_write_unlock(as.mm());
    // The unmap leaves the frames alone (nothing of theirs is counted).
    ASSERT_EQ(test_munmap(BASE, 4 * PAGE_SIZE), 0);
}

TEST(RawFrames, DriverPagesAreCountedAndDroppedByTheUnmap)
{
    constexpr unsigned long BASE = 0x20000000;
    AddressSpace as;
    struct page *page = alloc_page(GFP_KERNEL);
    ASSERT_NE(page, nullptr);
    // An empty area stands in for a driver's.
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vm_insert_page(vma, BASE + 4 * PAGE_SIZE, page), -EFAULT);
    EXPECT_EQ(vm_insert_page(vma, BASE + PAGE_SIZE, page), 0);
    EXPECT_TRUE(vma->vm_flags & VM_MIXEDMAP);
    EXPECT_EQ(vm_insert_page(vma, BASE + PAGE_SIZE, page), -EBUSY);
    EXPECT_EQ(entry_at(BASE + PAGE_SIZE) >> PAGE_SHIFT, page_to_pfn(page));
    EXPECT_EQ(page_ref_count(page), 2);
    EXPECT_EQ(folio_mapcount(page_folio(page)), 1);
    // A raw frame beside it; the array too short for the whole area.
    EXPECT_EQ(vmf_insert_mixed(vma, BASE + 2 * PAGE_SIZE, 0x90000), VM_FAULT_NOPAGE);
    EXPECT_EQ(entry_at(BASE + 2 * PAGE_SIZE) >> PAGE_SHIFT, 0x90000u);
    struct page *pages[2] = {page, page};
    EXPECT_EQ(vm_map_pages_zero(vma, pages, 2), -ENXIO);
    mmap_write_unlock(as.mm());
    ASSERT_EQ(test_munmap(BASE, 4 * PAGE_SIZE), 0);
    EXPECT_EQ(page_ref_count(page), 1);
    EXPECT_EQ(folio_mapcount(page_folio(page)), 0);
    __free_page(page);
}

TEST(RawFrames, BatchedInsertionStopsAtTheFirstRefusedPage)
{
    constexpr unsigned long BASE = 0x20000000;
    AddressSpace as;
    struct page *pages[12];
    for (auto &page : pages)
        page = alloc_page(GFP_KERNEL);
    // The fifth page has no references: refused, after the first four.
    page_ref_add(pages[4], -1);
    ASSERT_EQ(test_mmap(BASE, 16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    unsigned long num = 12;
    EXPECT_EQ(vm_insert_pages(vma, BASE, pages, &num), -EINVAL);
    EXPECT_EQ(num, 8u);
    for (unsigned long i = 0; i < 5; i++)
        EXPECT_EQ(entry_at(BASE + i * PAGE_SIZE) >> PAGE_SHIFT, i < 4 ? page_to_pfn(pages[i]) : 0) << i;
    // A range past the area is refused whole.
    num = 2;
    EXPECT_EQ(vm_insert_pages(vma, BASE + 15 * PAGE_SIZE, pages, &num), -EFAULT);
    EXPECT_EQ(num, 2u);
    mmap_write_unlock(as.mm());
    // An anonymous page is not a driver's to map.
    ASSERT_EQ(test_mmap(BASE + 0x100000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED),
              BASE + 0x100000);
    ASSERT_EQ(fault(BASE + 0x100000, true) & VM_FAULT_ERROR, 0u);
    mmap_write_lock(as.mm());
    struct page *anon = pfn_to_page(entry_at(BASE + 0x100000) >> PAGE_SHIFT);
    EXPECT_EQ(vm_insert_page(vma, BASE + 10 * PAGE_SIZE, anon), -EINVAL);
    mmap_write_unlock(as.mm());

    ASSERT_EQ(test_munmap(BASE, 16 * PAGE_SIZE), 0);
    page_ref_add(pages[4], 1);
    for (auto *page : pages) {
        EXPECT_EQ(page_ref_count(page), 1);
        __free_page(page);
    }
}

TEST(RawFrames, IomapMapsFromTheFrameHoldingTheStart)
{
    constexpr unsigned long BASE = 0x20000000;
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    struct vm_area_struct *vma = find_vma(as.mm(), BASE);
    // The area may not run past the rounded range less its offset.
    vma->vm_pgoff = 1;
    EXPECT_EQ(vm_iomap_memory(vma, 0x90000800, PAGE_SIZE), -EINVAL);
    vma->vm_pgoff = 0;
    // 0x90000800 + 0x1000 reaches into a second frame: two pages.
    EXPECT_EQ(vm_iomap_memory(vma, 0x90000800, PAGE_SIZE), 0);
    EXPECT_EQ(entry_at(BASE) >> PAGE_SHIFT, 0x90000u);
    EXPECT_EQ(entry_at(BASE + PAGE_SIZE) >> PAGE_SHIFT, 0x90001u);
    // A private area remembers its first frame, telling the frames from
    // copies made by writes.
    EXPECT_EQ(vma->vm_pgoff, 0x90000u);
    mmap_write_unlock(as.mm());
    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
}

int count_entry(pteval_t *pte, unsigned long addr, void *data)
{
    auto *seen = static_cast<std::vector<unsigned long> *>(data);
    seen->push_back(addr);
    return seen->size() == 100 ? -EAGAIN : 0;
}

TEST(RawFrames, ApplyToRangesCreatesTablesOrSkipsEmptySlots)
{
    constexpr unsigned long BASE = 0x20000000;
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), BASE);
    ASSERT_EQ(fault(BASE + PAGE_SIZE, true) & VM_FAULT_ERROR, 0u);
    std::vector<unsigned long> seen;
    // Only the one present entry; an empty 2 MiB slot is skipped whole.
    EXPECT_EQ(apply_to_existing_page_range(as.mm(), BASE, 0x400000, count_entry, &seen), 0);
    EXPECT_EQ(seen, std::vector<unsigned long>{BASE + PAGE_SIZE});
    // The creating form visits every entry, making the second slot's table,
    // and stops at the callback's error.
    seen.clear();
    EXPECT_EQ(apply_to_page_range(as.mm(), BASE + 0x1ff000, 0x400000, count_entry, &seen), -EAGAIN);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen[1], BASE + 0x200000);
    EXPECT_NE(*pmd_pair(as.mm()->pgd, BASE + 0x200000), 0u);
    ASSERT_EQ(test_munmap(BASE, 2 * PAGE_SIZE), 0);
}

} // namespace
