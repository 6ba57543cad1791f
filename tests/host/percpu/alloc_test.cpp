// Per-CPU allocation through the public interface: sizes, alignment,
// zeroing and the failure reports.
#include "pcpu_env.h"

#include <vector>

namespace {

using PercpuAlloc = PcpuEnv;

TEST_F(PercpuAlloc, IllegalSizesAndAlignments)
{
    unsigned long warns = host_warn_count();
    EXPECT_EQ(__alloc_percpu(0, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(32772, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(4, 8192), nullptr);
    EXPECT_EQ(__alloc_percpu(4, 12), nullptr);
    EXPECT_EQ(host_warn_count(), warns + 4);
    EXPECT_NE(host_take_log().find("illegal size (32772) or align (4) for percpu allocation"), std::string::npos);
    // The largest request takes a whole unit of a new chunk.
    void *p = alloc(32768, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(chunk_of(p), first);
    check();
}

TEST_F(PercpuAlloc, SmallAllocationsAreZeroedInEveryUnit)
{
    void *a = alloc(1, 1);
    void *b = alloc(1, 1);
    ASSERT_EQ(chunk_of(a), first);
    EXPECT_EQ(copy(b, 0) - copy(a, 0), 4);
    free(a);
    void *c = alloc(4, 4); // zeroed again although a left a pattern there
    EXPECT_EQ(c, a);
    free_percpu(nullptr);
    check();
}

TEST_F(PercpuAlloc, FailureReportsStopAfterTen)
{
    // Use up the populated space: atomic requests then have nowhere to go.
    while (alloc(4096, 4, GFP_ATOMIC | __GFP_NOWARN))
        ;
    host_take_log();
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(__alloc_percpu_gfp(4096, 4, GFP_ATOMIC), nullptr);
    std::string log = host_take_log();
    size_t n = 0;
    for (size_t pos = 0;
         (pos = log.find("percpu: allocation failed, size=4096 align=4 atomic=1, atomic alloc failed, no space left",
                         pos)) != std::string::npos;
         pos++)
        n++;
    EXPECT_EQ(n, 10u);
    EXPECT_NE(log.find("percpu: limit reached, disable warning"), std::string::npos);
    EXPECT_EQ(__alloc_percpu_gfp(4096, 4, GFP_ATOMIC), nullptr);
    EXPECT_EQ(host_take_log(), "");
    check();
}

} // namespace
