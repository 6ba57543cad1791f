// The ASID allocator: generations, rollover and ASIDs kept across it.
#include <asm/asid.h>
#include <asm/cachetype.h>
#include <host/layer.h>
#include <norix/cpumask.h>
#include <gtest/gtest.h>
#include <vector>

unsigned int cacheid = CACHEID_VIPT_NONALIASING;
struct cpumask __cpu_possible_mask;

static unsigned int tlb_flushes[NR_CPUS];
static unsigned int icache_flushes;
static unsigned int flushing_cpu;
void asid_local_flush_tlb_bp(void) { tlb_flushes[flushing_cpu]++; }
void asid_flush_icache_all(void) { icache_flushes++; }
void asid_mm_cpumask_set(mm_context_t *, unsigned int) {}
void asid_mm_cpumask_clear(mm_context_t *) {}

namespace {

u64 id_of(const mm_context_t &c) { return (u64)atomic64_read(&c.id); }
unsigned int asid_of(u64 id) { return (unsigned int)(id & 0xff); }
u64 gen_of(u64 id) { return id & ~0xffULL; }

u64 run(mm_context_t &ctx, unsigned int cpu)
{
    host_set_cpu(cpu);
    flushing_cpu = cpu;
    return asid_switch_context(&ctx, cpu);
}

// One process for the whole sequence: the allocator's state is global, so
// the cases build on each other in order.
TEST(Asid, GenerationsAndRollover)
{
    // A rollover reserves the ASID of every possible CPU.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        set_cpu_possible(cpu, true);
    std::vector<mm_context_t> mms(300);
    for (auto &m : mms)
        atomic64_set(&m.id, 0);

    // First allocations hand out 1, 2, ... in the first generation.
    u64 a = run(mms[0], 0);
    EXPECT_EQ(a, 0x101u);
    EXPECT_EQ(run(mms[1], 1), 0x102u);
    // Switching back is the fast path: same id, no flush.
    EXPECT_EQ(run(mms[0], 0), a);
    EXPECT_EQ(tlb_flushes[0], 0u);

    // Use up ASIDs 3 .. 255 on CPU 0, leaving mms[1] running on CPU 1.
    for (int i = 2; i < 255; i++)
        EXPECT_EQ(asid_of(run(mms[i], 0)), (unsigned)i + 1) << i;
    EXPECT_EQ(id_of(mms[254]), 0x1ffu);

    // No ASID left: the next address space starts generation 2. CPU 0 was
    // running mms[254] (ASID 255) and CPU 1 mms[1] (ASID 2): both stay
    // reserved, so the first free ASID is 1.
    u64 n = run(mms[255], 0);
    EXPECT_EQ(gen_of(n), 0x200u);
    EXPECT_EQ(asid_of(n), 1u);
    EXPECT_EQ(tlb_flushes[0], 1u);  // CPU 0 flushed before using it
    EXPECT_EQ(tlb_flushes[1], 0u);  // CPU 1 only at its next switch

    // The address space still running on CPU 1 keeps ASID 2 in the new
    // generation, and CPU 1 flushes once.
    u64 kept = run(mms[1], 1);
    EXPECT_EQ(kept, 0x202u);
    EXPECT_EQ(tlb_flushes[1], 1u);

    // An old address space whose ASID is free again in the new generation
    // gets it back; one that was not running gets a fresh number.
    u64 old3 = run(mms[2], 0);
    EXPECT_EQ(old3, 0x203u);
    // mms[254] was running on CPU 0 at the rollover: reserved, kept.
    EXPECT_EQ(run(mms[254], 0), 0x2ffu);
    // A fresh address space searches on from the last ASID handed out.
    u64 f = run(mms[256], 0);
    EXPECT_EQ(gen_of(f), 0x200u);
    EXPECT_NE(asid_of(f), 0u);
    for (unsigned int i : { 1u, 2u, 3u, 0xffu })
        EXPECT_NE(asid_of(f), i);
    EXPECT_EQ(icache_flushes, 0u);  // not an ASID-tagged instruction cache
}

TEST(Asid, SameMmOnBothCpusSeenByErratumMask)
{
    mm_context_t m;
    atomic64_set(&m.id, 0);
    u64 id = run(m, 0);
    EXPECT_EQ(run(m, 1), id);
    EXPECT_EQ(a15_erratum_get_cpumask(0, &m), 1ul << 1);
    EXPECT_EQ(a15_erratum_get_cpumask(1, &m), 1ul << 0);
}

} // namespace
