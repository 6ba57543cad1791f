// Where low memory ends, and what "mem=" leaves in the memory map.
#include <norix/memblock.h>
#include <norix/mm.h>
#include <asm/mach/map.h>
#include <asm/memblock.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

int cpu_architecture(void) { return 9; }
namespace {

constexpr u64 kRamBase = 0x40000000; // the board's RAM starts at 1 GiB
constexpr u64 MiB = 1 << 20;

struct memblock initial_memblock;

void reset(unsigned long vmalloc = 240 * MiB)
{
    static bool saved;
    if (!saved) {
        initial_memblock = memblock;
        saved = true;
    }
    memblock = initial_memblock;
    memblock.memory.regions[0] = {};
    memblock.reserved.regions[0] = {};
    memblock.memory.cnt = memblock.reserved.cnt = 1;
    memblock.memory.total_size = memblock.reserved.total_size = 0;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    host_phys_pfn_offset = kRamBase >> PAGE_SHIFT;
    // Linear map: physical RAM base appears at PAGE_OFFSET.
    host_phys_virt_offset = 0xc0000000ul - kRamBase;
    vmalloc_size = vmalloc;
    host_take_log();
}

struct Bank {
    u64 base, size;
};

TEST(LowmemBounds, SplitsAtTheVmallocReserve)
{
    struct {
        const char *name;
        std::vector<Bank> banks;
        unsigned long vmalloc;
        u64 lowmem_end, memblock_limit;
    } cases[] = {
        // All of 256 MiB is low memory.
        { "256M", { { kRamBase, 256 * MiB } }, 240 * MiB, kRamBase + 256 * MiB, kRamBase + 256 * MiB },
        // 1 GiB and 2 GiB: low memory stops 760 MiB above the base
        // (0x3f000000 less the 240 MiB vmalloc area); the rest is high.
        { "1G", { { kRamBase, 1024 * MiB } }, 240 * MiB, kRamBase + 0x30000000, kRamBase + 0x30000000 },
        { "2G", { { kRamBase, 2048 * MiB } }, 240 * MiB, kRamBase + 0x30000000, kRamBase + 0x30000000 },
        // A bigger vmalloc area ("vmalloc=496M") moves the split down.
        { "1G vmalloc=496M", { { kRamBase, 1024 * MiB } }, 496 * MiB, kRamBase + 0x20000000, kRamBase + 0x20000000 },
        // An unaligned bank end caps early allocations below the
        // last partial 2 MiB.
        { "255M", { { kRamBase, 255 * MiB } }, 240 * MiB, kRamBase + 255 * MiB, kRamBase + 254 * MiB },
        // Two banks, the second beyond the split: low memory ends with
        // the split inside it.
        { "two banks", { { kRamBase, 128 * MiB }, { kRamBase + 512 * MiB, 512 * MiB } }, 240 * MiB,
          kRamBase + 0x30000000, kRamBase + 0x30000000 },
    };
    for (auto &c : cases) {
        reset(c.vmalloc);
        for (auto &b : c.banks)
            memblock_add((phys_addr_t)b.base, (phys_addr_t)b.size);
        adjust_lowmem_bounds();
        EXPECT_EQ(arm_lowmem_limit, c.lowmem_end) << c.name;
        EXPECT_EQ(memblock_get_current_limit(), c.memblock_limit) << c.name;
        EXPECT_EQ((unsigned long)high_memory, 0xc0000000ul + (unsigned long)(c.lowmem_end - kRamBase)) << c.name;
    }
}

// A bank starting 1 MiB into a 2 MiB pair: that MiB is never mapped, and
// early allocations stay below the unaligned start of the mappable part.
TEST(LowmemBounds, UnalignedFirstBankStart)
{
    reset();
    memblock_add(kRamBase + MiB, 255 * MiB);
    adjust_lowmem_bounds();
    ASSERT_EQ(memblock.memory.cnt, 2u);
    EXPECT_EQ(memblock.memory.regions[0].base, kRamBase + MiB);
    EXPECT_EQ(memblock.memory.regions[0].size, MiB);
    EXPECT_TRUE(memblock_is_nomap(&memblock.memory.regions[0]));
    EXPECT_FALSE(memblock_is_nomap(&memblock.memory.regions[1]));
    EXPECT_EQ(arm_lowmem_limit, kRamBase + 256 * MiB);
}

struct Region {
    u64 base, size;
    bool operator==(const Region &o) const { return base == o.base && size == o.size; }
};
std::vector<Region> regions()
{
    std::vector<Region> r;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++)
        if (memblock.memory.regions[i].size)
            r.push_back({ memblock.memory.regions[i].base, memblock.memory.regions[i].size });
    return r;
}

TEST(MemOption, AddMemoryChecks)
{
    struct {
        u64 start, size;
        int ret;
        std::vector<Region> after;
        const char *msg;
    } cases[] = {
        { kRamBase, 64 * MiB, 0, { { kRamBase, 64 * MiB } }, nullptr },
        // Unaligned start: rounded up, the size shrinks by the same.
        { kRamBase + 0x800, 0x3000, 0, { { kRamBase + 0x1000, 0x2000 } }, nullptr },
        // Less than the rest of its page: nothing left.
        { kRamBase + 0x800, 0x400, -EINVAL, {}, nullptr },
        { 0x100000000ull, MiB, -EINVAL, {}, "Ignoring memory at 0x100000000 outside 32-bit physical address space" },
        { 0xfff00000ull, 2 * MiB, 0, { { 0xfff00000ull, MiB - PAGE_SIZE } },
          "Truncating memory at 0xfff00000 to fit in 32-bit physical address space" },
        { 0x10000000, 0x30000000, -EINVAL, {}, "Ignoring memory below PHYS_OFFSET: 0x10000000-0x40000000" },
        { 0x3ff00000, 2 * MiB, 0, { { kRamBase, MiB } }, "Ignoring memory below PHYS_OFFSET: 0x3ff00000-0x40000000" },
    };
    for (auto &c : cases) {
        reset();
        EXPECT_EQ(arm_add_memory(c.start, c.size), c.ret) << std::hex << c.start;
        EXPECT_EQ(regions(), c.after) << std::hex << c.start;
        std::string log = host_take_log();
        if (c.msg)
            EXPECT_NE(log.find(c.msg), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
}

// "mem=" replaces what the device tree gave on first use and adds banks
// after that.
TEST(MemOption, EarlyMem)
{
    reset();
    memblock_add(kRamBase, 1024 * MiB);
    char a[] = "64M";
    EXPECT_EQ(early_mem(a), 0);
    EXPECT_EQ(regions(), (std::vector<Region>{ { kRamBase, 64 * MiB } }));

    char b[] = "16M@0x50000000";
    EXPECT_EQ(early_mem(b), 0);
    EXPECT_EQ(regions(), (std::vector<Region>{ { kRamBase, 64 * MiB }, { 0x50000000, 16 * MiB } }));

    // A range entirely below PHYS_OFFSET is ignored; the rest stays.
    char c[] = "1M@0x100000";
    EXPECT_EQ(early_mem(c), 0);
    EXPECT_EQ(regions().size(), 2u);
}

} // namespace
