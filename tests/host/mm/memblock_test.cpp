// Boot memory regions against a byte-granular model of the two tables.
#include <norix/memblock.h>
#include <norix/mm.h>
#include <host/layer.h>
#include "mm_stubs.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// "Physical" memory [0, 32 MiB) backed by a host buffer, so that the
// allocators can write what they hand out.
constexpr phys_addr_t kBacked = 32u << 20;
std::vector<unsigned char> backing(kBacked + PAGE_SIZE);

struct memblock initial_memblock;
bool saved;

void reset_memblock()
{
    if (!saved) {
        initial_memblock = memblock;
        saved = true;
    }
    memblock = initial_memblock;
    memblock.memory.regions[0] = {};
    memblock.reserved.regions[0] = {};
    memblock.memory.cnt = memblock.reserved.cnt = 1;
    memblock.memory.total_size = memblock.reserved.total_size = 0;
    unsigned long base = ((unsigned long)backing.data() + PAGE_SIZE - 1) & PAGE_MASK;
    host_phys_virt_offset = base;
}

struct Region {
    phys_addr_t base, size;
    unsigned flags;
    bool operator==(const Region &o) const { return base == o.base && size == o.size && flags == o.flags; }
};

std::vector<Region> regions(struct memblock_type *t)
{
    std::vector<Region> v;
    for (unsigned long i = 0; i < t->cnt; i++)
        v.push_back({ t->regions[i].base, t->regions[i].size, (unsigned)t->regions[i].flags });
    return v;
}

void check_invariants(struct memblock_type *t)
{
    phys_addr_t total = 0;
    ASSERT_GE(t->cnt, 1u);
    for (unsigned long i = 0; i < t->cnt; i++) {
        total += t->regions[i].size;
        if (i)
            ASSERT_LE(t->regions[i - 1].base + t->regions[i - 1].size, t->regions[i].base) << t->name << " " << i;
    }
    ASSERT_EQ(total, t->total_size);
}

class Memblock : public ::testing::Test {
protected:
    void SetUp() override { reset_memblock(); }
};

} // namespace

// Must run before anything allows the tables to grow.
TEST_F(Memblock, TableGrowsOnlyAfterResizeIsAllowed)
{
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(memblock_add(0x100000 + i * 0x20000, 0x10000), 0);
    EXPECT_EQ(memblock.memory.cnt, 128u);
    EXPECT_EQ(memblock_add(0x100000 + 128 * 0x20000, 0x10000), -ENOMEM);
    EXPECT_EQ(memblock.memory.cnt, 128u);

    memblock_allow_resize();
    EXPECT_EQ(memblock_add(0x100000 + 128 * 0x20000, 0x10000), 0);
    EXPECT_EQ(memblock.memory.cnt, 129u);
    EXPECT_EQ(memblock.memory.max, 256u);
    // The new array was carved from memory and is now reserved.
    EXPECT_EQ(memblock.reserved.total_size, PAGE_SIZE);
    EXPECT_TRUE(memblock_is_reserved(__pa(memblock.memory.regions)));
    check_invariants(&memblock.memory);
}

TEST_F(Memblock, AddMergeSplitAndRemove)
{
    struct Case {
        const char *what;
        std::function<void()> ops;
        std::vector<Region> memory;
    };
    const std::vector<Case> cases = {
        { "size 0 changes nothing", [] { EXPECT_EQ(memblock_add(0x5000, 0), 0); }, { { 0, 0, 0 } } },
        { "touching ranges merge",
          [] {
              memblock_add(0x1000, 0x2000);
              memblock_add(0x3000, 0x2000);
          },
          { { 0x1000, 0x4000, 0 } } },
        { "touching ranges with other flags stay apart",
          [] {
              memblock_add(0x1000, 0x2000);
              memblock_add_node(0x3000, 0x2000, 0, MEMBLOCK_HOTPLUG);
          },
          { { 0x1000, 0x2000, 0 }, { 0x3000, 0x2000, MEMBLOCK_HOTPLUG } } },
        { "covering range fills gaps and merges",
          [] {
              memblock_add(0x2000, 0x1000);
              memblock_add(0x5000, 0x1000);
              memblock_add(0x1000, 0x8000);
          },
          { { 0x1000, 0x8000, 0 } } },
        { "range inside an existing one changes nothing",
          [] {
              memblock_add(0x1000, 0x8000);
              memblock_add(0x2000, 0x1000);
          },
          { { 0x1000, 0x8000, 0 } } },
        { "removing the middle splits",
          [] {
              memblock_add(0x1000, 0x8000);
              memblock_remove(0x3000, 0x1000);
          },
          { { 0x1000, 0x2000, 0 }, { 0x4000, 0x5000, 0 } } },
        { "removing everything leaves the placeholder",
          [] {
              memblock_add(0x1000, 0x1000);
              memblock_add(0x4000, 0x1000);
              memblock_remove(0, 0x10000);
          },
          { { 0, 0, 0 } } },
        { "a range past the top is cut", [] { memblock_add(0xfffff000, 0x2000); }, { { 0xfffff000, 0xfff, 0 } } },
        { "marking a part splits, clearing merges again",
          [] {
              memblock_add(0x1000, 0x8000);
              memblock_mark_nomap(0x2000, 0x1000);
              EXPECT_FALSE(memblock_is_map_memory(0x2800));
              EXPECT_TRUE(memblock_is_map_memory(0x1800));
              EXPECT_EQ(memblock.memory.cnt, 3u);
              memblock_clear_nomap(0x2000, 0x1000);
          },
          { { 0x1000, 0x8000, 0 } } },
        { "trim rounds each region inward and drops vanishing ones",
          [] {
              memblock_add(0x1800, 0x3000);
              memblock_add(0x10100, 0x800);
              memblock_trim_memory(0x1000);
          },
          { { 0x2000, 0x2000, 0 } } },
        { "memory limit removes from the cut address up",
          [] {
              memblock_add(0x10000, 0x10000);
              memblock_add(0x40000, 0x10000);
              memblock_enforce_memory_limit(0x18000);
          },
          { { 0x10000, 0x10000, 0 }, { 0x40000, 0x8000, 0 } } },
        { "capping keeps the range and nomap regions outside it",
          [] {
              memblock_add(0x10000, 0x10000);
              memblock_add_node(0x30000, 0x1000, 0, MEMBLOCK_NOMAP);
              memblock_add(0x40000, 0x10000);
              memblock_cap_memory_range(0x18000, 0x10000);
          },
          { { 0x18000, 0x8000, 0 }, { 0x30000, 0x1000, MEMBLOCK_NOMAP } } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_memblock();
        c.ops();
        EXPECT_EQ(regions(&memblock.memory), c.memory);
        check_invariants(&memblock.memory);
    }
}

TEST_F(Memblock, RandomOperationsMatchModel)
{
    // 256 KiB of address space in 64-byte units; flags not involved.
    constexpr unsigned kCells = 4096, kCellSize = 64;
    std::mt19937 rng(12345);
    for (int run = 0; run < 20; run++) {
        reset_memblock();
        std::vector<bool> mem(kCells), res(kCells);
        for (int op = 0; op < 200; op++) {
            unsigned a = rng() % kCells, len = 1 + rng() % 64;
            len = std::min(len, kCells - a);
            phys_addr_t base = 0x100000 + a * kCellSize, size = len * kCellSize;
            switch (rng() % 4) {
            case 0:
                ASSERT_EQ(memblock_add(base, size), 0);
                for (unsigned i = a; i < a + len; i++)
                    mem[i] = true;
                break;
            case 1:
                ASSERT_EQ(memblock_remove(base, size), 0);
                for (unsigned i = a; i < a + len; i++)
                    mem[i] = false;
                break;
            case 2:
                ASSERT_EQ(memblock_reserve(base, size), 0);
                for (unsigned i = a; i < a + len; i++)
                    res[i] = true;
                break;
            case 3:
                ASSERT_EQ(memblock_phys_free(base, size), 0);
                for (unsigned i = a; i < a + len; i++)
                    res[i] = false;
                break;
            }
            check_invariants(&memblock.memory);
            check_invariants(&memblock.reserved);
        }
        for (unsigned i = 0; i < kCells; i++) {
            phys_addr_t addr = 0x100000 + i * kCellSize;
            ASSERT_EQ(memblock_is_memory(addr), (bool)mem[i]) << "run " << run << " unit " << i;
            ASSERT_EQ(memblock_is_reserved(addr + kCellSize - 1), (bool)res[i]) << "run " << run << " unit " << i;
        }
        // The free ranges are memory minus reserved, the same both ways.
        std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, rev;
        phys_addr_t s, e;
        u64 idx;
        for_each_free_mem_range(idx, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
            fwd.push_back({ s, e });
        for_each_free_mem_range_reverse(idx, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
            rev.push_back({ s, e });
        std::reverse(rev.begin(), rev.end());
        EXPECT_EQ(fwd, rev);
        std::vector<bool> freemap(kCells);
        for (auto [fs, fe] : fwd)
            for (phys_addr_t a2 = fs; a2 < fe; a2 += kCellSize)
                freemap[(a2 - 0x100000) / kCellSize] = true;
        for (unsigned i = 0; i < kCells; i++)
            ASSERT_EQ((bool)freemap[i], mem[i] && !res[i]) << "run " << run << " unit " << i;
    }
}

TEST_F(Memblock, AllocationDirectionAndBounds)
{
    memblock_add(0, 0x100000);
    memblock_reserve(0, 0x1000);
    memblock_phys_free(0, 0x1000);
    // Top-down from free [0x1000, 0x100000); the first page is never used.
    EXPECT_EQ(memblock_phys_alloc_range(0x2000, 0x1000, 0, 0x100000), 0xfe000u);
    memblock_set_bottom_up(true);
    EXPECT_EQ(memblock_phys_alloc_range(0x2000, 0x1000, 0, 0x100000), 0x1000u);
    memblock_set_bottom_up(false);
    EXPECT_TRUE(memblock_is_region_reserved(0xfe000, 0x2000));
    EXPECT_TRUE(memblock_is_region_reserved(0x1000, 0x2000));

    // End 0 means the current limit.
    memblock_set_current_limit(0x80000);
    phys_addr_t a = memblock_phys_alloc(0x1000, 0x1000);
    EXPECT_EQ(a, 0x7f000u);

    // The virtual allocator zeroes what it hands out.
    memset(__va(0x7e000), 0xaa, 0x1000);
    unsigned char *p = (unsigned char *)memblock_alloc(0x1000, 0x1000);
    ASSERT_EQ(__pa(p), 0x7e000u);
    for (int i = 0; i < 0x1000; i++)
        ASSERT_EQ(p[i], 0);

    // Nothing fits: 0.
    EXPECT_EQ(memblock_phys_alloc_range(0x200000, 0x1000, 0, 0), 0u);
    memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
}

TEST_F(Memblock, QueriesAndIterators)
{
    memblock_add(0x40000000, 0x800000);
    memblock_add(0x41000000, 0x800000);
    EXPECT_EQ(memblock_start_of_DRAM(), 0x40000000u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x41800000u);
    EXPECT_EQ(memblock_phys_mem_size(), 0x1000000u);
    EXPECT_TRUE(memblock_is_region_memory(0x40100000, 0x1000));
    EXPECT_FALSE(memblock_is_region_memory(0x407ff000, 0x2000));
    unsigned long s, e;
    EXPECT_EQ(memblock_search_pfn_nid(0x41000, &s, &e), 0);
    EXPECT_EQ(s, 0x41000ul);
    EXPECT_EQ(e, 0x41800ul);
    EXPECT_EQ(memblock_search_pfn_nid(0x40900, &s, &e), -1);

    // Regions holding no whole page are skipped by the frame iterator.
    memblock_add(0x42000800, 0x400);
    std::vector<std::pair<unsigned long, unsigned long>> ranges;
    int i;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, nullptr)
        ranges.push_back({ s, e });
    EXPECT_EQ(ranges, (std::vector<std::pair<unsigned long, unsigned long>>{ { 0x40000, 0x40800 },
                                                                              { 0x41000, 0x41800 } }));
}

TEST_F(Memblock, DebugLineFormat)
{
    memblock_reserve(0x60000000, 0x100000);
    char buf[80];
    memblock_format_region(buf, sizeof(buf), &memblock.reserved, 0);
    EXPECT_STREQ(buf, "   0: 0x60000000..0x600fffff    0 NONE\n");
    reset_memblock();
    memblock_format_region(buf, sizeof(buf), &memblock.reserved, 0);
    EXPECT_STREQ(buf, "   0: 0x00000000..0xffffffff    0 NONE\n");
    memblock_add_node(0x1000, 0x1000, 0, (enum memblock_flags)(MEMBLOCK_NOMAP | MEMBLOCK_DRIVER_MANAGED));
    memblock_format_region(buf, sizeof(buf), &memblock.memory, 0);
    EXPECT_STREQ(buf, "   0: 0x00001000..0x00001fff    0 NOMAP\n");
}
