// Per-CPU allocation from a first chunk built by hand over a host buffer.
#include "../../../mm/percpu_internal.h"
#include <norix/bitmap.h>
#include <norix/gfp.h>
#include <norix/cpumask.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <vector>

// What the start-up code would have set.
char __per_cpu_start[64], __per_cpu_end[1];
void *pcpu_base_addr;
int pcpu_nr_units;
const unsigned long *pcpu_unit_offsets;

namespace {

constexpr int kPages = 8;
std::vector<unsigned char> units(2 * kPages * 4096 + 4096);
unsigned long offsets[2] = { 0, kPages * 4096 };
struct list_head lists[16];

class PercpuAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        pcpu_unit_pages = kPages;
        pcpu_unit_size = kPages * 4096;
        int s = fls(pcpu_unit_size) - 3;
        pcpu_sidelined_slot = s + 1;
        pcpu_free_slot = s + 2;
        pcpu_to_depopulate_slot = s + 3;
        pcpu_nr_slots = s + 4;
        pcpu_chunk_lists = lists;
        for (auto &l : lists)
            INIT_LIST_HEAD(&l);
        pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(kPages) * sizeof(unsigned long);
        pcpu_nr_empty_pop_pages = 0;
        pcpu_nr_units = 2;
        pcpu_unit_offsets = offsets;
        chunk = pcpu_alloc_chunk(GFP_KERNEL);
        ASSERT_NE(chunk, nullptr);
        chunk->base_addr = (void *)(((unsigned long)units.data() + 4095) & ~4095ul);
        chunk->immutable = true;
        pcpu_base_addr = chunk->base_addr;
        pcpu_chunk_populated(chunk, 0, kPages);
        pcpu_first_chunk = chunk;
        pcpu_chunk_relocate(chunk, -1);
        host_take_log();
    }
    void TearDown() override
    {
        list_del(&chunk->list);
        pcpu_free_chunk(chunk);
        pcpu_first_chunk = nullptr;
    }
    long off(void *p) { return (char *)p - __per_cpu_start; }
    unsigned char *copy(void *p, int cpu) { return (unsigned char *)chunk->base_addr + offsets[cpu] + off(p); }
    struct pcpu_chunk *chunk;
};

TEST_F(PercpuAlloc, IllegalSizesAndAlignments)
{
    unsigned long warns = host_warn_count();
    EXPECT_EQ(__alloc_percpu(0, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(32772, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(4, 8192), nullptr);
    EXPECT_EQ(host_warn_count(), warns + 3);
    EXPECT_NE(host_take_log().find("illegal size (32772) or align (4) for percpu allocation"), std::string::npos);
    void *p = __alloc_percpu(32768, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(off(p) % 4096, 0);
    free_percpu(p);
}

TEST_F(PercpuAlloc, SmallAllocationsAreZeroedInEveryUnit)
{
    void *a = __alloc_percpu(1, 1);
    void *b = __alloc_percpu(1, 1);
    EXPECT_EQ(off(a), 0);
    EXPECT_EQ(off(b), 4);
    memset(copy(a, 1), 0xff, 4);
    free_percpu(a);
    void *c = __alloc_percpu(4, 4);
    EXPECT_EQ(c, a);
    EXPECT_EQ(copy(c, 0)[0], 0);
    EXPECT_EQ(copy(c, 1)[0], 0);
    free_percpu(b);
    free_percpu(c);
    free_percpu(nullptr);
    EXPECT_EQ(chunk->free_bytes, kPages * 4096);
}

TEST_F(PercpuAlloc, FailureReportsStopAfterTen)
{
    std::vector<void *> held;
    void *p;
    while ((p = __alloc_percpu_gfp(4096, 4, GFP_KERNEL | __GFP_NOWARN)))
        held.push_back(p);
    EXPECT_EQ(held.size(), (size_t)kPages);
    host_take_log();
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(__alloc_percpu_gfp(4, 4, GFP_ATOMIC), nullptr);
    std::string log = host_take_log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find("percpu: allocation failed, size=4 align=4 atomic=1, atomic alloc failed, no space left", pos)) != std::string::npos; pos++)
        n++;
    EXPECT_EQ(n, 10u);
    EXPECT_NE(log.find("percpu: limit reached, disable warning"), std::string::npos);
    for (void *h : held)
        free_percpu(h);
}

} // namespace
