// The IDA: value-entry chunks, conversion to bitmaps, ranges, freeing,
// double frees, and failures while allocating.
#include <gtest/gtest.h>
#include <norix/idr.h>
#include <host/layer.h>
#include <random>
#include <set>

namespace {

TEST(Ida, LowIdsLiveInAValueEntryUntilTheyOutgrowIt)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
    EXPECT_EQ(ida.xa.xa_head, xa_mk_value(1));
    for (unsigned int i = 1; i < BITS_PER_XA_VALUE; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), (int)i);
    EXPECT_TRUE(xa_is_value(ida.xa.xa_head));
    // The next ID converts the chunk into a bitmap.
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), (int)BITS_PER_XA_VALUE);
    ASSERT_FALSE(xa_is_value(ida.xa.xa_head));
    auto *bitmap = static_cast<struct ida_bitmap *>(ida.xa.xa_head);
    EXPECT_TRUE(test_bit(BITS_PER_XA_VALUE, bitmap->bitmap));
    EXPECT_TRUE(test_bit(0, bitmap->bitmap));
    // Freeing every ID frees the bitmap and erases the chunk.
    for (unsigned int i = 0; i <= BITS_PER_XA_VALUE; i++)
        ida_free(&ida, i);
    EXPECT_TRUE(ida_is_empty(&ida));
    host_rcu_flush();
}

TEST(Ida, RangesAndLimits)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1024);
    EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1025);
    EXPECT_EQ(ida_alloc_range(&ida, 0x80000000U, ~0U, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_range(&ida, 1024, 1025, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_range(&ida, 5000, 5000, GFP_KERNEL), 5000);
    EXPECT_EQ(ida_alloc_range(&ida, 5000, 5000, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_max(&ida, 3, GFP_KERNEL), 0);
    EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0U, GFP_KERNEL), INT_MAX);
    EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0U, GFP_KERNEL), -ENOSPC);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
    EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1024);
    ida_destroy(&ida);
    host_rcu_flush();
}

TEST(Ida, FullChunkIsSkipped)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < (int)IDA_BITMAP_BITS; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    // The full chunk lost its free mark; the search goes to the next one.
    EXPECT_FALSE(xa_marked(&ida.xa, XA_FREE_MARK) && ida.xa.xa_head && !xa_is_node(ida.xa.xa_head));
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), (int)IDA_BITMAP_BITS);
    ida_free(&ida, 500);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 500);
    ida_destroy(&ida);
    host_rcu_flush();
}

TEST(Ida, FreeingAnUnallocatedIdWarnsWithTheId)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
    EXPECT_EQ(ida_alloc_min(&ida, 100, GFP_KERNEL), 100);
    ida_free(&ida, 0);
    host_take_log();
    unsigned long warns = host_warn_count();
    ida_free(&ida, 0);
    ida_free(&ida, 101);
    ida_free(&ida, 77777);
    EXPECT_EQ(host_warn_count(), warns + 3);
    std::string log = host_take_log();
    EXPECT_NE(log.find("ida_free called for id=0 which is not allocated."), std::string::npos) << log;
    EXPECT_NE(log.find("id=77777"), std::string::npos);
    EXPECT_EQ(ida_alloc_min(&ida, 100, GFP_KERNEL), 101);
    ida_destroy(&ida);
    host_rcu_flush();
}

TEST(Ida, RandomisedAgainstTheModel)
{
    long live = host_live_allocs();
    for (uint64_t seed : {31u, 32u}) {
        std::mt19937_64 rng(seed);
        DEFINE_IDA(ida);
        std::set<unsigned int> used;
        for (int step = 0; step < 20000; step++) {
            if (used.empty() || rng() % 5 < 3) {
                unsigned int min = rng() % 3 ? 0 : rng() % 10000;
                unsigned int max = rng() % 4 ? ~0U : min + rng() % 50;
                unsigned int expect = min;
                while (used.count(expect))
                    expect++;
                int want = expect > max ? -ENOSPC : (int)expect;
                ASSERT_EQ(ida_alloc_range(&ida, min, max, GFP_KERNEL), want) << "step " << step;
                if (want >= 0)
                    used.insert(expect);
            } else {
                auto it = std::next(used.begin(), rng() % used.size());
                ida_free(&ida, *it);
                used.erase(it);
            }
        }
        ida_destroy(&ida);
        EXPECT_TRUE(ida_is_empty(&ida));
        host_rcu_flush();
    }
    EXPECT_EQ(host_live_allocs(), live);
}

// Each allocation in turn fails once: the ID still comes out right (the
// retry allocates outside the lock) and nothing leaks.
TEST(Ida, InjectedFailuresAreRetried)
{
    long live = host_live_allocs();
    for (long fail_at = 0; fail_at < 6; fail_at++) {
        DEFINE_IDA(ida);
        EXPECT_EQ(ida_alloc_min(&ida, 3000, GFP_KERNEL), 3000);
        host_fail_alloc_after(fail_at);
        EXPECT_EQ(ida_alloc_min(&ida, 1 << 20, GFP_KERNEL), 1 << 20);
        host_fail_alloc_after(-1);
        EXPECT_EQ(ida_alloc_min(&ida, 1 << 20, GFP_KERNEL), (1 << 20) + 1);
        ida_destroy(&ida);
        host_rcu_flush();
    }
    DEFINE_IDA(ida);
    host_fail_all_allocs(true);
    EXPECT_EQ(ida_alloc_min(&ida, 2000, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
    host_fail_all_allocs(false);
    ida_destroy(&ida);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), live);
}

} // namespace
