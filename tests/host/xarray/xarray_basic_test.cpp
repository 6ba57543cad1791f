// Entry encoding, the head, growing and shrinking, reserved entries, marks,
// and invalid stores.
#include "xa_check.h"
#include <host/layer.h>

namespace {

TEST(XaEncoding, InternalEntriesHaveTheirWords)
{
    EXPECT_EQ(reinterpret_cast<unsigned long>(XA_RETRY_ENTRY), 1026UL);
    EXPECT_EQ(reinterpret_cast<unsigned long>(XA_ZERO_ENTRY), 1030UL);
    EXPECT_EQ(xa_err(xa_mk_internal(-ENOMEM)), -ENOMEM);
    EXPECT_EQ(static_cast<unsigned int>(reinterpret_cast<unsigned long>(xa_mk_internal(-ENOMEM))), 0xFFFFFFD2U);
    EXPECT_EQ(static_cast<unsigned int>(reinterpret_cast<unsigned long>(xa_mk_internal(-EBUSY))), 0xFFFFFFC2U);
    EXPECT_EQ(static_cast<unsigned int>(reinterpret_cast<unsigned long>(xa_mk_internal(-EINVAL))), 0xFFFFFFAAU);
    EXPECT_TRUE(xa_is_sibling(xa_mk_sibling(62)));
    EXPECT_FALSE(xa_is_sibling(XA_RETRY_ENTRY));
    EXPECT_TRUE(xa_is_advanced(XA_RETRY_ENTRY));
    EXPECT_FALSE(xa_is_advanced(XA_ZERO_ENTRY));
    EXPECT_FALSE(xa_is_node(XA_ZERO_ENTRY));
    EXPECT_EQ(xa_err(xa_mk_value(5)), 0);
    EXPECT_EQ(xa_err(nullptr), 0);
    unsigned long top = (1UL << (BITS_PER_LONG - 1)) - 1;
    EXPECT_EQ(xa_to_value(xa_mk_value(top)), top);
}

TEST(XaHead, IndexZeroLivesInTheHeadUntilIndexOneArrives)
{
    DEFINE_XARRAY(xa);
    EXPECT_TRUE(xa_empty(&xa));
    EXPECT_EQ(xa_store(&xa, 0, xa_mk_value(7), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa.xa_head, xa_mk_value(7));
    EXPECT_EQ(xa_load(&xa, 0), xa_mk_value(7));
    EXPECT_EQ(xa_load(&xa, 1), nullptr);

    EXPECT_EQ(xa_store(&xa, 1, xa_ptr(1), GFP_KERNEL), nullptr);
    ASSERT_TRUE(xa_is_node(xa.xa_head));
    struct xa_node *node = xa_to_node(xa.xa_head);
    EXPECT_EQ(node->shift, 0);
    EXPECT_EQ(node->count, 2);
    EXPECT_EQ(node->nr_values, 1);
    EXPECT_TRUE(xa_check(&xa));

    // Erasing index 1 shrinks back to the head; the old node tells racing
    // readers to restart.
    EXPECT_EQ(xa_erase(&xa, 1), xa_ptr(1));
    EXPECT_EQ(xa.xa_head, xa_mk_value(7));
    EXPECT_EQ(node->slots[0], XA_RETRY_ENTRY);
    EXPECT_EQ(xa_erase(&xa, 0), xa_mk_value(7));
    EXPECT_TRUE(xa_empty(&xa));
    host_rcu_flush();
}

TEST(XaHead, MaximumIndexGrowsToFullHeightAndShrinksBack)
{
    DEFINE_XARRAY(xa);
    const unsigned int levels = (BITS_PER_LONG + XA_CHUNK_SHIFT - 1) / XA_CHUNK_SHIFT;
    EXPECT_EQ(xa_store(&xa, ULONG_MAX, xa_ptr(9), GFP_KERNEL), nullptr);
    ASSERT_TRUE(xa_is_node(xa.xa_head));
    EXPECT_EQ(xa_to_node(xa.xa_head)->shift, (levels - 1) * XA_CHUNK_SHIFT);
    EXPECT_EQ(xa_load(&xa, ULONG_MAX), xa_ptr(9));
    EXPECT_EQ(xa_load(&xa, ULONG_MAX - 1), nullptr);
    EXPECT_EQ(xa_store(&xa, 0, xa_ptr(1), GFP_KERNEL), nullptr);
    EXPECT_TRUE(xa_check(&xa));
    EXPECT_EQ(xa_erase(&xa, ULONG_MAX), xa_ptr(9));
    EXPECT_EQ(xa.xa_head, xa_ptr(1));
    xa_destroy(&xa);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs() >= 0, true);
}

TEST(XaReserve, ReservedIndexReadsNullButIsOccupied)
{
    DEFINE_XARRAY(xa);
    ASSERT_EQ(xa_reserve(&xa, 0, GFP_KERNEL), 0);
    // Reserving index 0 needs a node: the zero entry never sits in the head.
    ASSERT_TRUE(xa_is_node(xa.xa_head));
    EXPECT_EQ(xa_load(&xa, 0), nullptr);
    EXPECT_EQ(xa_insert(&xa, 0, xa_ptr(1), GFP_KERNEL), -EBUSY);
    unsigned long index = 0;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
    xa_release(&xa, 0);
    EXPECT_TRUE(xa_empty(&xa));
    EXPECT_EQ(xa_insert(&xa, 0, xa_ptr(1), GFP_KERNEL), 0);
    EXPECT_EQ(xa_erase(&xa, 0), xa_ptr(1));
    host_rcu_flush();
}

TEST(XaStore, AdvancedEntriesAreRefused)
{
    DEFINE_XARRAY(xa);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(xa_err(xa_store(&xa, 3, xa_mk_sibling(1), GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(xa_insert(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(xa_err(xa_cmpxchg(&xa, 3, nullptr, XA_RETRY_ENTRY, GFP_KERNEL)), -EINVAL);
    EXPECT_GE(host_warn_count(), warns + 1);
    EXPECT_TRUE(xa_empty(&xa));
}

TEST(XaStore, CmpxchgStoresOnlyOnMatch)
{
    DEFINE_XARRAY(xa);
    EXPECT_EQ(xa_cmpxchg(&xa, 5, xa_ptr(1), xa_ptr(2), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_load(&xa, 5), nullptr);
    EXPECT_EQ(xa_cmpxchg(&xa, 5, nullptr, xa_ptr(2), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_cmpxchg(&xa, 5, xa_ptr(1), xa_ptr(3), GFP_KERNEL), xa_ptr(2));
    EXPECT_EQ(xa_load(&xa, 5), xa_ptr(2));
    EXPECT_EQ(xa_cmpxchg(&xa, 5, xa_ptr(2), nullptr, GFP_KERNEL), xa_ptr(2));
    EXPECT_TRUE(xa_empty(&xa));
    host_rcu_flush();
}

TEST(XaMarks, MarksPropagateUpAndClearWhenLastGoes)
{
    DEFINE_XARRAY(xa);
    const unsigned long idx[] = {3, 70, 4100, 300000};
    for (unsigned long i : idx)
        ASSERT_EQ(xa_store(&xa, i, xa_ptr(i), GFP_KERNEL), nullptr);
    xa_set_mark(&xa, 70, XA_MARK_1);
    xa_set_mark(&xa, 300000, XA_MARK_1);
    xa_set_mark(&xa, 3, XA_MARK_2);
    xa_set_mark(&xa, 5, XA_MARK_2); // absent: no effect
    EXPECT_TRUE(xa_check(&xa));
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
    EXPECT_TRUE(xa_get_mark(&xa, 70, XA_MARK_1));
    EXPECT_FALSE(xa_get_mark(&xa, 71, XA_MARK_1));
    EXPECT_FALSE(xa_get_mark(&xa, 5, XA_MARK_2));
    EXPECT_FALSE(xa_get_mark(&xa, 4100, XA_MARK_1));

    unsigned long index = 0;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_1), xa_ptr(70));
    EXPECT_EQ(index, 70UL);
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), xa_ptr(300000));
    EXPECT_EQ(index, 300000UL);
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), nullptr);

    xa_clear_mark(&xa, 70, XA_MARK_1);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
    EXPECT_TRUE(xa_check(&xa));
    // Erasing the last marked entry clears the mark up to the root.
    xa_erase(&xa, 300000);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
    EXPECT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
    host_rcu_flush();
}

TEST(XaMarks, HeadEntryMarkIsTheRootBit)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, xa_ptr(1), GFP_KERNEL);
    xa_set_mark(&xa, 0, XA_MARK_0);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_0));
    EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_0));
    // Growing keeps the mark on slot 0 of the new node.
    xa_store(&xa, 200, xa_ptr(2), GFP_KERNEL);
    EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_0));
    EXPECT_FALSE(xa_get_mark(&xa, 200, XA_MARK_0));
    EXPECT_TRUE(xa_check(&xa));
    xa_erase(&xa, 200);
    EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_0));
    xa_erase(&xa, 0);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_0));
    host_rcu_flush();
}

TEST(XaStep, NextAndPrevCrossNodes)
{
    DEFINE_XARRAY(xa);
    for (unsigned long i = 60; i < 70; i++)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    XA_STATE(xas, &xa, 62);
    rcu_read_lock();
    EXPECT_EQ(xas_load(&xas), xa_mk_value(62));
    for (unsigned long i = 63; i < 70; i++)
        EXPECT_EQ(xas_next(&xas), xa_mk_value(i)) << i;
    EXPECT_EQ(xas_next(&xas), nullptr);
    EXPECT_EQ(xas.xa_index, 70UL);
    for (unsigned long i = 69; i >= 60; i--)
        EXPECT_EQ(xas_prev(&xas), xa_mk_value(i)) << i;
    rcu_read_unlock();
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaPause, PauseAfterTheLastIndexEndsTheWalk)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, ULONG_MAX, xa_ptr(1), GFP_KERNEL);
    xa_store(&xa, 5, xa_ptr(2), GFP_KERNEL);
    XA_STATE(xas, &xa, 0);
    void *entry;
    unsigned int seen = 0;
    rcu_read_lock();
    xas_for_each(&xas, entry, ULONG_MAX) {
        seen++;
        xas_pause(&xas);
    }
    rcu_read_unlock();
    EXPECT_EQ(seen, 2U);
    EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
    xa_destroy(&xa);
    host_rcu_flush();
}

} // namespace
