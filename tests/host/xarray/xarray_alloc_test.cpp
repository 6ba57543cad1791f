// Allocating arrays (free marks, xa_alloc, cyclic allocation) and running
// out of memory in the middle of a store.
#include "xa_check.h"
#include <host/layer.h>
#include <map>
#include <random>

namespace {

TEST(XaAlloc, LowestFreeIndexInTheLimit)
{
    DEFINE_XARRAY_ALLOC(xa);
    EXPECT_EQ(xa.xa_flags, 0x04000004U);
    u32 id;
    for (u32 i = 0; i < 200; i++) {
        ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(i), xa_limit_32b, GFP_KERNEL), 0);
        ASSERT_EQ(id, i);
    }
    // An erased index is free again and the lowest one comes back first.
    xa_erase(&xa, 77);
    xa_erase(&xa, 3);
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(1), XA_LIMIT(10, 1000), GFP_KERNEL), 0);
    EXPECT_EQ(id, 77U);
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 3U);
    // A NULL store reserves the index: it reads as NULL and stays taken.
    xa_store(&xa, 50, nullptr, GFP_KERNEL);
    EXPECT_EQ(xa_load(&xa, 50), nullptr);
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(1), XA_LIMIT(50, 1000), GFP_KERNEL), 0);
    EXPECT_EQ(id, 200U);
    // Allocating NULL reserves too.
    ASSERT_EQ(xa_alloc(&xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 201U);
    EXPECT_EQ(xa_load(&xa, 201), nullptr);
    EXPECT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    EXPECT_EQ(xa.xa_flags, 0x04000004U);
    host_rcu_flush();
}

TEST(XaAlloc, FullRangeIsBusyAndStoresNothing)
{
    DEFINE_XARRAY_ALLOC(xa);
    u32 id;
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(i), XA_LIMIT(5, 8), GFP_KERNEL), 0);
    EXPECT_EQ(xa_alloc(&xa, &id, xa_ptr(9), XA_LIMIT(5, 8), GFP_KERNEL), -EBUSY);
    for (unsigned long i = 0; i < 20; i++)
        EXPECT_EQ(xa_load(&xa, i) != nullptr, i >= 5 && i <= 8) << i;
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaAlloc, ZeroBusyArrayStartsAtOne)
{
    DEFINE_XARRAY_ALLOC1(xa);
    EXPECT_EQ(xa.xa_flags, 0x0000000CU);
    u32 id;
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1U);
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(2), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 2U);
    xa_erase(&xa, 1);
    xa_erase(&xa, 2);
    EXPECT_TRUE(xa_empty(&xa));
    ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1U);
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaAlloc, RefusesNonAllocatingArraysAndAdvancedEntries)
{
    DEFINE_XARRAY(plain);
    DEFINE_XARRAY_ALLOC(xa);
    u32 id;
    EXPECT_EQ(xa_alloc(&plain, &id, xa_ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(xa_alloc(&xa, &id, xa_mk_sibling(2), xa_limit_32b, GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(xa_empty(&plain));
    EXPECT_TRUE(xa_empty(&xa));
}

TEST(XaAllocCyclic, WrapsAndReportsTheWrap)
{
    DEFINE_XARRAY_ALLOC(xa);
    u32 id, next = 0;
    const struct xa_limit lim = XA_LIMIT(10, 13);
    u32 expect[] = {10, 11, 12, 13};
    for (u32 e : expect) {
        ASSERT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(e), lim, &next, GFP_KERNEL), 0);
        EXPECT_EQ(id, e);
    }
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(1), lim, &next, GFP_KERNEL), -EBUSY);
    xa_erase(&xa, 11);
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(1), lim, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 11U);
    EXPECT_EQ(next, 12U);
    xa_destroy(&xa);

    // Passing the top of the index space: the wrap is reported by the next
    // successful allocation.
    next = UINT_MAX;
    ASSERT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, UINT_MAX);
    EXPECT_EQ(next, 0U);
    EXPECT_TRUE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(2), xa_limit_32b, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 0U);
    EXPECT_FALSE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
    ASSERT_EQ(xa_alloc_cyclic(&xa, &id, xa_ptr(3), xa_limit_32b, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1U);
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaAlloc, RandomAllocAndFreeMatchesTheModel)
{
    for (uint64_t seed : {7u, 8u, 9u}) {
        std::mt19937_64 rng(seed);
        DEFINE_XARRAY_ALLOC(xa);
        std::map<u32, void *> used;
        for (int step = 0; step < 3000; step++) {
            if (used.empty() || rng() % 3) {
                u32 min = rng() % 2 ? 0 : rng() % 500;
                u32 id;
                u32 expect = min;
                while (used.count(expect))
                    expect++;
                ASSERT_EQ(xa_alloc(&xa, &id, xa_ptr(step + 1), XA_LIMIT(min, 100000), GFP_KERNEL), 0);
                ASSERT_EQ(id, expect) << "seed " << seed << " step " << step;
                used[id] = xa_ptr(step + 1);
            } else {
                auto it = std::next(used.begin(), rng() % used.size());
                ASSERT_EQ(xa_erase(&xa, it->first), it->second);
                used.erase(it);
            }
            if (step % 100 == 0)
                ASSERT_TRUE(xa_check(&xa));
        }
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

// Every allocation of a store fails once in turn: the store either
// succeeds after the retry or reports -ENOMEM with the array unchanged.
TEST(XaNomem, InjectedFailuresAreRetriedOrReported)
{
    for (long fail_at = 0; fail_at < 8; fail_at++) {
        DEFINE_XARRAY(xa);
        xa_store(&xa, 3, xa_ptr(3), GFP_KERNEL);
        host_fail_alloc_after(fail_at);
        void *ret = xa_store(&xa, ULONG_MAX - 5, xa_ptr(1), GFP_KERNEL);
        host_fail_alloc_after(-1);
        ASSERT_EQ(xa_err(ret), 0) << fail_at;
        EXPECT_EQ(xa_load(&xa, ULONG_MAX - 5), xa_ptr(1));
        EXPECT_EQ(xa_load(&xa, 3), xa_ptr(3));
        EXPECT_TRUE(xa_check(&xa));
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

TEST(XaNomem, PersistentFailureReportsEnomem)
{
    long live = host_live_allocs();
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, xa_ptr(1), GFP_KERNEL);
    host_fail_all_allocs(true);
    EXPECT_EQ(xa_err(xa_store(&xa, 1000, xa_ptr(2), GFP_KERNEL)), -ENOMEM);
    EXPECT_EQ(xa_insert(&xa, 1000, xa_ptr(2), GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(xa_err(xa_store_range(&xa, 64, 200, xa_ptr(2), GFP_KERNEL)), -ENOMEM);
    // Replacing what is there needs no memory.
    EXPECT_EQ(xa_store(&xa, 0, xa_ptr(3), GFP_KERNEL), xa_ptr(1));
    host_fail_all_allocs(false);
    EXPECT_EQ(xa_load(&xa, 1000), nullptr);
    EXPECT_EQ(xa.xa_head, xa_ptr(3));
    xa_destroy(&xa);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), live);
}

TEST(XaNomem, AdvancedLoopRetriesWithXasNomem)
{
    DEFINE_XARRAY(xa);
    XA_STATE(xas, &xa, 1UL << 30);
    int tries = 0;
    host_fail_alloc_after(0);
    do {
        tries++;
        xas_lock(&xas);
        xas_store(&xas, xa_ptr(5));
        xas_unlock(&xas);
    } while (xas_nomem(&xas, GFP_KERNEL));
    host_fail_alloc_after(-1);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(xas_error(&xas), 0);
    EXPECT_EQ(xas.xa_alloc, nullptr);
    EXPECT_EQ(xa_load(&xa, 1UL << 30), xa_ptr(5));
    xa_destroy(&xa);
    host_rcu_flush();
}

} // namespace
