// The mapping calls' error paths and the less common moves: brk, mremap,
// stack growth, the area-count limit and the anon_vma rules of merging.
#include "vma_env.h"
#include <norix/mmap_lock.h>
#include <norix/rmap.h>
#include <gtest/gtest.h>

namespace {

constexpr unsigned long BASE = 0x10000000UL;
const unsigned long RW = PROT_READ | PROT_WRITE;

TEST(MappingCalls, BadInput)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    struct Case {
        const char *what;
        long got;
        long want;
    } cases[] = {
        {"munmap misaligned", test_munmap(BASE + 1, PAGE_SIZE), -EINVAL},
        {"munmap zero length", test_munmap(BASE, 0), -EINVAL},
        {"munmap overflowing length", test_munmap(BASE, ~0UL - PAGE_SIZE), -EINVAL},
        {"munmap of nothing", test_munmap(BASE + 0x100000, PAGE_SIZE), 0},
        {"mmap length 0", (long)test_mmap(0, 0, RW, MAP_PRIVATE), -EINVAL},
        {"mmap unknown type", (long)test_mmap(0, PAGE_SIZE, RW, 0x4), -EINVAL},
        {"mmap shared-validate anonymous", (long)test_mmap(0, PAGE_SIZE, RW, MAP_SHARED_VALIDATE), -EINVAL},
        {"mmap fixed below 8192", (long)test_mmap(4096, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), -EINVAL},
        {"mmap length wraps", (long)test_mmap(0, ~0UL - 100, RW, MAP_PRIVATE), -ENOMEM},
        {"mmap longer than the user space", (long)test_mmap(0, TASK_SIZE + PAGE_SIZE, RW, MAP_PRIVATE), -ENOMEM},
        {"mmap huge pages", (long)ksys_mmap_pgoff(0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0),
         -EINVAL},
        {"mmap noreplace over a mapping",
         (long)test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED_NOREPLACE), -EEXIST},
        {"shared anonymous", (long)test_mmap(0, PAGE_SIZE, RW, MAP_SHARED), -ENOMEM},
        {"file mapping with a bad descriptor", (long)ksys_mmap_pgoff(0, PAGE_SIZE, RW, MAP_PRIVATE, 3, 0), -EBADF},
        {"mprotect over a hole", test_mprotect(BASE + 2 * PAGE_SIZE, 4 * PAGE_SIZE, PROT_READ), -ENOMEM},
        {"mprotect unknown bits", test_mprotect(BASE, PAGE_SIZE, 0x10), -EINVAL},
        {"mprotect growsdown on a non-stack", test_mprotect(BASE, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN), -EINVAL},
        {"mprotect growsup", test_mprotect(BASE, PAGE_SIZE, PROT_READ | PROT_GROWSUP), -EINVAL},
        {"mprotect both grow flags", test_mprotect(BASE, PAGE_SIZE, PROT_GROWSUP | PROT_GROWSDOWN), -EINVAL},
        {"mprotect misaligned", test_mprotect(BASE + 1, PAGE_SIZE, PROT_READ), -EINVAL},
        {"mprotect zero length", test_mprotect(0, 0, PROT_READ), 0},
        {"mprotect end wraps", test_mprotect(BASE, ~0UL - BASE, PROT_READ), -ENOMEM},
        {"mremap of nothing", (long)do_mremap(BASE + 0x100000, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), -EFAULT},
        {"mremap fixed without maymove", (long)do_mremap(BASE, PAGE_SIZE, PAGE_SIZE, MREMAP_FIXED, 0), -EINVAL},
        {"mremap new length 0", (long)do_mremap(BASE, PAGE_SIZE, 0, 0, 0), -EINVAL},
        {"mremap duplicate private", (long)do_mremap(BASE, 0, PAGE_SIZE, MREMAP_MAYMOVE, 0), -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // The page offset wraps.
    mmap_write_lock(as.mm());
    unsigned long populate;
    EXPECT_EQ((long)do_mmap(nullptr, 0, 2 * PAGE_SIZE, RW, MAP_PRIVATE, 0, ~0UL, &populate, nullptr), -EOVERFLOW);
    mmap_write_unlock(as.mm());
    // Nothing half-mapped; the mprotect over the hole changed the pages
    // before the hole.
    EXPECT_EQ(as.mm()->map_count, 2) << as.dump();
    EXPECT_EQ(as.mm()->total_vm, 4UL);
}

TEST(MappingCalls, MiddlePageReadOnlyGivesThreeAreasAndMergesBack)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    auto a = as.areas();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].flags & VM_ACCESS_FLAGS, VM_READ);
    ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, RW), 0);
    EXPECT_EQ(as.areas().size(), 1u);
}

TEST(MappingCalls, AreaCountLimit)
{
    AddressSpace as;
    int saved = sysctl_max_map_count;
    ASSERT_EQ(test_mmap(BASE, 8 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mmap(BASE + 0x100000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE + 0x100000);
    sysctl_max_map_count = 2;
    // Splitting in three needs headroom; trimming an end does not.
    EXPECT_EQ(test_munmap(BASE + PAGE_SIZE, PAGE_SIZE), -ENOMEM);
    EXPECT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), -ENOMEM);
    EXPECT_EQ(test_munmap(BASE + 7 * PAGE_SIZE, PAGE_SIZE), 0);
    // mmap's test is strictly greater: at the limit it still maps.
    EXPECT_EQ(test_mmap(BASE + 0x200000, PAGE_SIZE, PROT_EXEC, MAP_PRIVATE | MAP_FIXED), BASE + 0x200000);
    EXPECT_EQ(as.mm()->map_count, 3);
    EXPECT_EQ((long)test_mmap(BASE + 0x300000, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED),
              -ENOMEM);
    sysctl_max_map_count = saved;
}

TEST(MappingCalls, AnonVmaRulesOfMerging)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    // Two areas differing only in their access bits.
    ASSERT_EQ(test_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    ASSERT_EQ(test_mprotect(BASE + 2 * PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ), 0);
    mmap_write_lock(mm);
    struct vm_area_struct *a = vma_lookup(mm, BASE), *b = vma_lookup(mm, BASE + 2 * PAGE_SIZE);
    ASSERT_NE(a, b);
    ASSERT_EQ(anon_vma_prepare(a), 0);
    ASSERT_EQ(anon_vma_prepare(b), 0);
    // b is contiguous with a and differs only in access bits: it shares a's.
    EXPECT_EQ(a->anon_vma, b->anon_vma);
    mmap_write_unlock(mm);
    // Equal flags again and one anon_vma: they merge.
    ASSERT_EQ(test_mprotect(BASE + 2 * PAGE_SIZE, 2 * PAGE_SIZE, RW), 0);
    EXPECT_EQ(as.areas().size(), 1u);

    // An area with a different anon_vma never merges.
    ASSERT_EQ(test_mmap(BASE + 0x100000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + 0x100000);
    ASSERT_EQ(test_mmap(BASE + 0x100000 + 2 * PAGE_SIZE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED),
              BASE + 0x100000 + 2 * PAGE_SIZE);
    mmap_write_lock(mm);
    ASSERT_EQ(anon_vma_prepare(vma_lookup(mm, BASE + 0x100000)), 0);
    ASSERT_EQ(anon_vma_prepare(vma_lookup(mm, BASE + 0x100000 + 2 * PAGE_SIZE)), 0);
    EXPECT_NE(vma_lookup(mm, BASE + 0x100000)->anon_vma, vma_lookup(mm, BASE + 0x100000 + 2 * PAGE_SIZE)->anon_vma);
    mmap_write_unlock(mm);
    size_t before = as.areas().size();
    // Filling the hole merges with one neighbour only.
    ASSERT_EQ(test_mmap(BASE + 0x100000 + PAGE_SIZE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED),
              BASE + 0x100000 + PAGE_SIZE);
    EXPECT_EQ(as.areas().size(), before);
}

TEST(MappingCalls, Brk)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    mm->start_data = BASE;
    mm->end_data = BASE + 0x1234;
    mm->start_brk = mm->brk = BASE + 0x2000;

    // Growing, with an unaligned end returned as given.
    EXPECT_EQ(do_brk(BASE + 0x5123), BASE + 0x5123);
    auto a = as.areas();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].start, BASE + 0x2000);
    EXPECT_EQ(a[0].end, BASE + 0x6000);
    // Growing again extends the same area.
    EXPECT_EQ(do_brk(BASE + 0x8000), BASE + 0x8000);
    EXPECT_EQ(as.areas().size(), 1u);
    // Within the same page only the break moves.
    EXPECT_EQ(do_brk(BASE + 0x7001), BASE + 0x7001);
    EXPECT_EQ(as.areas()[0].end, BASE + 0x8000);
    // Shrinking unmaps.
    EXPECT_EQ(do_brk(BASE + 0x3000), BASE + 0x3000);
    EXPECT_EQ(as.areas()[0].end, BASE + 0x3000);
    // Below the end of the data: the old break.
    EXPECT_EQ(do_brk(BASE + 0x1000), BASE + 0x3000);
    // Into another mapping: the old break.
    ASSERT_EQ(test_mmap(BASE + 0x10000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE + 0x10000);
    EXPECT_EQ(do_brk(BASE + 0x20000), BASE + 0x3000);
    EXPECT_EQ(mm->brk, BASE + 0x3000);
    // Too close to a stack: the old break.
    ASSERT_EQ(test_munmap(BASE + 0x10000, PAGE_SIZE), 0);
    ASSERT_EQ(test_mmap(BASE + 0x200000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), BASE + 0x200000);
    EXPECT_EQ(do_brk(BASE + 0x200000 - stack_guard_gap), BASE + 0x3000);
    EXPECT_EQ(do_brk(BASE + 0x200000 - stack_guard_gap - PAGE_SIZE), BASE + 0x200000 - stack_guard_gap - PAGE_SIZE);
}

TEST(MappingCalls, MremapGrowsInPlaceAndMoves)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    EXPECT_EQ(do_mremap(BASE, 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), BASE);
    EXPECT_EQ(as.areas()[0].end, BASE + 4 * PAGE_SIZE);
    EXPECT_EQ(as.mm()->total_vm, 4UL);
    long charged = committed_pages();

    // Blocked in place: without MAYMOVE -ENOMEM, with it a move.
    ASSERT_EQ(test_mmap(BASE + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE + 4 * PAGE_SIZE);
    EXPECT_EQ((long)do_mremap(BASE, 4 * PAGE_SIZE, 8 * PAGE_SIZE, 0, 0), -ENOMEM);
    unsigned long moved = do_mremap(BASE, 4 * PAGE_SIZE, 8 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(IS_ERR_VALUE(moved));
    EXPECT_NE(moved, BASE);
    EXPECT_EQ(vma_lookup(as.mm(), BASE), nullptr);
    EXPECT_EQ(as.mm()->total_vm, 9UL);
    EXPECT_EQ(committed_pages(), charged + 4);

    // Shrinking unmaps the tail.
    EXPECT_EQ(do_mremap(moved, 8 * PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), moved);
    EXPECT_EQ(as.mm()->total_vm, 3UL);
    EXPECT_EQ(committed_pages(), charged - 2);

    // A fixed move of the middle of an area leaves both ends charged.
    ASSERT_EQ(test_mmap(BASE + 0x100000, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + 0x100000);
    EXPECT_EQ(do_mremap(BASE + 0x100000 + PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED,
                        BASE + 0x200000),
              BASE + 0x200000);
    EXPECT_TRUE(vma_lookup(as.mm(), BASE + 0x100000)->vm_flags & VM_ACCOUNT);
    EXPECT_TRUE(vma_lookup(as.mm(), BASE + 0x100000 + 2 * PAGE_SIZE)->vm_flags & VM_ACCOUNT);
    EXPECT_TRUE(vma_lookup(as.mm(), BASE + 0x200000)->vm_flags & VM_ACCOUNT);
    // Overlapping ranges are refused.
    EXPECT_EQ((long)do_mremap(BASE + 0x200000, PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED,
                              BASE + 0x200000 - PAGE_SIZE),
              -EINVAL);
}

TEST(MappingCalls, MremapOfANonExpandableArea)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    mmap_write_lock(as.mm());
    vm_flags_set(vma_lookup(as.mm(), BASE), VM_DONTEXPAND);
    mmap_write_unlock(as.mm());
    EXPECT_EQ((long)do_mremap(BASE, PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_MAYMOVE, 0), -EFAULT);
}

TEST(MappingCalls, StackGrowthKeepsTheGuardGap)
{
    AddressSpace as;
    struct mm_struct *mm = as.mm();
    const unsigned long stack = 0x50000000;
    ASSERT_EQ(test_mmap(stack, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), stack);
    mmap_write_lock(mm);
    struct vm_area_struct *vma = vma_lookup(mm, stack);
    // pgoff of an anonymous area is its page number: plenty of room below.
    EXPECT_EQ(expand_stack_locked(vma, stack - 3 * PAGE_SIZE), 0);
    EXPECT_EQ(vma->vm_start, stack - 3 * PAGE_SIZE);
    EXPECT_EQ(mm->stack_vm, 7UL);
    mmap_write_unlock(mm);

    // An accessible area just below the gap blocks growth into it.
    unsigned long below = stack - 3 * PAGE_SIZE - stack_guard_gap - PAGE_SIZE;
    ASSERT_EQ(test_mmap(below, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), below);
    mmap_write_lock(mm);
    vma = vma_lookup(mm, stack);
    EXPECT_EQ(expand_stack_locked(vma, stack - 4 * PAGE_SIZE), -ENOMEM);
    mmap_write_unlock(mm);
    // An inaccessible one does not count.
    ASSERT_EQ(test_mprotect(below, PAGE_SIZE, PROT_NONE), 0);
    mmap_write_lock(mm);
    EXPECT_EQ(expand_stack_locked(vma_lookup(mm, stack), stack - 4 * PAGE_SIZE), 0);
    // Not a stack: -EINVAL; below the lowest address: -EPERM.
    EXPECT_EQ(expand_stack_locked(vma_lookup(mm, below), below - PAGE_SIZE), -EINVAL);
    mmap_write_unlock(mm);

    // mprotect with PROT_GROWSDOWN reaches down to the stack's start.
    ASSERT_EQ(test_mprotect(stack + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN), 0);
    auto a = as.areas();
    EXPECT_EQ(a.back().start, stack + 2 * PAGE_SIZE);
    EXPECT_EQ(a[a.size() - 2].flags & VM_ACCESS_FLAGS, VM_READ);
    EXPECT_EQ(a[a.size() - 2].start, stack - 4 * PAGE_SIZE);
}

TEST(MappingCalls, StackGrowthBelowTheLowestAddress)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(0x4000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), 0x4000UL);
    mmap_write_lock(as.mm());
    EXPECT_EQ(expand_stack_locked(vma_lookup(as.mm(), 0x4000), 0x1000), -EPERM);
    mmap_write_unlock(as.mm());
}

} // namespace
