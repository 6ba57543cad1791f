// Placement: the hint, the top-down and bottom-up gap searches, the stack
// guard gap, alignment and the fallback above the mmap base.
#include "vma_env.h"
#include <norix/mmap_lock.h>
#include <gtest/gtest.h>

namespace {

constexpr unsigned long MB = 1UL << 20;

// Map [addr, addr + len) with the given extra mapping flags.
void place(unsigned long addr, unsigned long len, unsigned long flags = 0)
{
    ASSERT_EQ(test_mmap(addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | flags), addr);
}

unsigned long search(unsigned long len, bool topdown, unsigned long low, unsigned long high,
                     unsigned long align_mask = 0, unsigned long align_offset = 0)
{
    struct vm_unmapped_area_info info = {};
    info.flags = topdown ? VM_UNMAPPED_AREA_TOPDOWN : 0;
    info.length = len;
    info.low_limit = low;
    info.high_limit = high;
    info.align_mask = align_mask;
    info.align_offset = align_offset;
    mmap_read_lock(current->mm);
    unsigned long r = vm_unmapped_area(&info);
    mmap_read_unlock(current->mm);
    return r;
}

TEST(GapSearch, TopDownTakesTheHighestGapBelowTheLimit)
{
    AddressSpace as;
    place(0x30000000, 16 * PAGE_SIZE);
    place(0x30020000, 16 * PAGE_SIZE);
    // Room for 16 pages between them: [0x30010000, 0x30020000).
    EXPECT_EQ(search(16 * PAGE_SIZE, true, 0x1000, 0x30030000), 0x30010000UL);
    // Too long for that gap: below the first.
    EXPECT_EQ(search(17 * PAGE_SIZE, true, 0x1000, 0x30030000), 0x30000000UL - 17 * PAGE_SIZE);
    // Bottom-up from a floor takes the lowest fitting gap.
    EXPECT_EQ(search(16 * PAGE_SIZE, false, 0x30000000, 0x40000000), 0x30010000UL);
    EXPECT_EQ(search(17 * PAGE_SIZE, false, 0x30000000, 0x40000000), 0x30030000UL);
}

TEST(GapSearch, NothingFitsGivesENOMEM)
{
    AddressSpace as;
    place(0x30000000, 16 * PAGE_SIZE);
    EXPECT_EQ(search(PAGE_SIZE, true, 0x30000000, 0x30010000), (unsigned long)-ENOMEM);
    EXPECT_EQ(search(PAGE_SIZE, false, 0x30000000, 0x30010000), (unsigned long)-ENOMEM);
    // The length plus the alignment slack may not wrap.
    EXPECT_EQ(search(PAGE_SIZE, false, 0x1000, TASK_SIZE, ~0UL), (unsigned long)-ENOMEM);
}

TEST(GapSearch, MmapMinAddrIsTheFloor)
{
    AddressSpace as;
    EXPECT_EQ(search(PAGE_SIZE, false, 0, 0x10000), mmap_min_addr);
    // Top-down with no room above the floor.
    EXPECT_EQ(search(PAGE_SIZE, true, 0, mmap_min_addr), (unsigned long)-ENOMEM);
}

TEST(GapSearch, GuardGapBelowAStackIsNeverUsed)
{
    AddressSpace as;
    const unsigned long stack = 0x50000000;
    place(stack, 16 * PAGE_SIZE, MAP_GROWSDOWN);
    // Top-down from just above the stack: the guard gap below it is skipped.
    unsigned long r = search(PAGE_SIZE, true, 0x1000, stack);
    EXPECT_EQ(r, stack - stack_guard_gap - PAGE_SIZE);
    // Bottom-up steps over the stack and its gap.
    r = search(PAGE_SIZE, false, stack - stack_guard_gap, 0x60000000);
    EXPECT_EQ(r, stack + 16 * PAGE_SIZE);
    // A hint inside the guard gap is not taken.
    mmap_write_lock(as.mm());
    r = arch_get_unmapped_area_topdown(nullptr, stack - PAGE_SIZE, PAGE_SIZE, 0, 0);
    mmap_write_unlock(as.mm());
    EXPECT_TRUE(r + PAGE_SIZE <= stack - stack_guard_gap || r >= stack + 16 * PAGE_SIZE) << std::hex << r;
}

TEST(GapSearch, StackBelowTheGuardGapHasNoUsableGapBelow)
{
    AddressSpace as;
    // A stack starting lower than the gap size: its start gap is 0.
    place(0x80000, 4 * PAGE_SIZE, MAP_GROWSDOWN);
    EXPECT_EQ(search(PAGE_SIZE, false, 0x1000, 0x80000 + 4 * PAGE_SIZE), (unsigned long)-ENOMEM);
}

TEST(GapSearch, AlignmentAndOffset)
{
    AddressSpace as;
    place(0x30000000 + PAGE_SIZE, PAGE_SIZE);
    // 64 KiB aligned, offset 0x3000: the first candidate above 0x30002000.
    unsigned long r = search(PAGE_SIZE, false, 0x30000000, 0x40000000, 0xffff, 0x3000);
    EXPECT_EQ(r, 0x30003000UL);
    r = search(4 * PAGE_SIZE, true, 0x1000, 0x30000000, 0xffff, 0);
    EXPECT_EQ(r & 0xffff, 0UL);
    EXPECT_LE(r + 4 * PAGE_SIZE, 0x30000000UL);
}

TEST(Placement, HintTakenWhenFreeAndTopDownFallsBackAboveTheBase)
{
    AddressSpace as(0x20000000);
    // A free hint is taken as given (page aligned).
    EXPECT_EQ(test_mmap(0x40000123, PAGE_SIZE, PROT_READ, MAP_PRIVATE), 0x40000000UL);
    // An occupied hint is not; the search goes below the base.
    unsigned long r = test_mmap(0x40000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE);
    EXPECT_LT(r, 0x20000000UL);
    // A hint of 1 becomes mmap_min_addr.
    EXPECT_EQ(test_mmap(1, PAGE_SIZE, PROT_READ, MAP_PRIVATE), mmap_min_addr) << as.dump();
    // Fill everything below the base: the next search goes above it.
    place(FIRST_USER_ADDRESS, 0x20000000 - FIRST_USER_ADDRESS);
    r = test_mmap(0, 16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
    EXPECT_GE(r, 0x20000000UL);
    EXPECT_LT(r, TASK_SIZE);
}

TEST(Placement, TopDownPlacesSuccessiveMappingsDownwards)
{
    AddressSpace as(0x20000000);
    unsigned long a = test_mmap(0, 4 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
    unsigned long b = test_mmap(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    EXPECT_EQ(a, 0x20000000UL - 4 * PAGE_SIZE);
    EXPECT_EQ(b, a - 4 * PAGE_SIZE);
}

} // namespace
