// Maple tree: encodings, root cases, single operations and their edges.
#include "maple_check.h"
#include <host/layer.h>

namespace {
void *val(unsigned long v) { return xa_mk_value(v); }

class MapleBasic : public ::testing::Test {
protected:
    struct maple_tree mt;
    void SetUp() override
    {
        maple_test_init();
        mt_init_flags(&mt, 0);
    }
    void TearDown() override
    {
        mtree_destroy(&mt);
        host_rcu_flush();
    }
};

TEST_F(MapleBasic, Encodings)
{
    EXPECT_EQ(sizeof(struct maple_node), 64 * sizeof(void *));
    EXPECT_EQ(offsetof(struct maple_range_64, meta), offsetof(struct maple_range_64, slot[31]));
    EXPECT_EQ(mt_slots[maple_leaf_64], 32);
    EXPECT_EQ(mt_pivots[maple_range_64], 31);
    EXPECT_EQ(mt_min_slots[maple_leaf_64], 14);
    EXPECT_EQ(mt_slots[maple_arange_64], 21);
    EXPECT_EQ(mt_min_slots[maple_arange_64], 9);
    EXPECT_EQ(mt_slots[maple_dense], 63);

    // The smallest error word, and -ENOMEM as a cursor state.
    struct ma_state mas = {};
    mas_set_err(&mas, -4095);
    EXPECT_TRUE(mas_is_err(&mas));
    EXPECT_EQ((unsigned long)mas.node & 0xffffffffUL, 0xFFFFC006UL);
    EXPECT_EQ(xa_err(mas.node), -4095);
    mas.node = (struct maple_enode *)((unsigned long)mas.node - 4);
    EXPECT_FALSE(mas_is_err(&mas));
    mas_set_err(&mas, -ENOMEM);
    EXPECT_TRUE(mas_is_err(&mas));
    EXPECT_EQ(xa_err(mas.node), -ENOMEM);
    EXPECT_EQ((unsigned long)mas.node & 0xffffffffUL, 0xFFFFFFD2UL);
    mas.node = MAS_START;
    EXPECT_FALSE(mas_is_err(&mas));

    // Node and parent encodings.
    alignas(256) static struct maple_node n1;
    struct maple_enode *e = mt_mk_node(&n1, maple_arange_64);
    EXPECT_EQ((unsigned long)e & 0xff, (3UL << 3) | 4);
    EXPECT_EQ(mte_node_type(e), maple_arange_64);
    EXPECT_EQ(mte_to_node(e), &n1);
    EXPECT_FALSE(mte_is_leaf(e));
    EXPECT_TRUE(mte_is_leaf(mt_mk_node(&n1, maple_leaf_64)));
    alignas(256) static struct maple_node child;
    MA_STATE(m2, &mt, 0, 0);
    mas_set_parent(&m2, mt_mk_node(&child, maple_leaf_64), e, 31);
    EXPECT_EQ((unsigned long)child.parent & 0xff, 0xF8UL | 0x6);
    EXPECT_EQ(mte_parent_slot(mt_mk_node(&child, maple_leaf_64)), 31u);
    EXPECT_EQ(mte_parent(mt_mk_node(&child, maple_leaf_64)), &n1);
    mte_set_node_dead(mt_mk_node(&child, maple_leaf_64));
    EXPECT_TRUE(ma_dead_node(&child));
}

TEST_F(MapleBasic, DataEnd)
{
    alignas(256) static struct maple_node n;
    memset(&n, 0, sizeof(n));
    unsigned long *piv = ma_pivots(&n, maple_leaf_64);
    ma_set_meta(&n, maple_leaf_64, 0, 7);
    EXPECT_EQ(ma_data_end(&n, maple_leaf_64, piv, 1000), 7);
    piv[30] = 1000;
    EXPECT_EQ(ma_data_end(&n, maple_leaf_64, piv, 1000), 30);
    piv[30] = 999;
    EXPECT_EQ(ma_data_end(&n, maple_leaf_64, piv, 1000), 31);
}

TEST_F(MapleBasic, Height)
{
    MA_STATE(mas, &mt, 0, 0);
    mas.depth = 31;
    mas_set_height(&mas);
    EXPECT_EQ(mt_height(&mt), 31u);
    mas.depth = 0;
    mas_set_height(&mas);
}

TEST_F(MapleBasic, RootEntryAndExpansion)
{
    EXPECT_EQ(mt.ma_root, nullptr);
    ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, val(1));
    EXPECT_EQ(mt_height(&mt), 0u);

    MA_STATE(mas, &mt, 1, 1);
    rcu_read_lock();
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_TRUE(mas_is_none(&mas));
    EXPECT_EQ(mas.index, 1UL);
    EXPECT_EQ(mas.last, ULONG_MAX);
    mas_set(&mas, 5);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 1UL);
    rcu_read_unlock();

    // Expanding keeps [0,0], adds NULL [1,4], the entry and a NULL tail.
    ASSERT_EQ(mtree_store(&mt, 5, val(5), GFP_KERNEL), 0);
    EXPECT_EQ(mt_height(&mt), 1u);
    EXPECT_EQ(mtree_load(&mt, 0), val(1));
    EXPECT_EQ(mtree_load(&mt, 3), nullptr);
    EXPECT_EQ(mtree_load(&mt, 5), val(5));
    EXPECT_EQ(mtree_load(&mt, 6), nullptr);
    EXPECT_EQ(mt_check(&mt), "");
}

TEST_F(MapleBasic, EmptyTreeStores)
{
    // [5,5] in an empty tree: NULL [0,4], entry, NULL [6, max].
    ASSERT_EQ(mtree_store(&mt, 5, val(5), GFP_KERNEL), 0);
    struct maple_enode *root = mte_safe_root(mt.ma_root);
    struct maple_node *n = mte_to_node(root);
    EXPECT_EQ(mte_node_type(root), maple_leaf_64);
    EXPECT_EQ(n->mr64.pivot[0], 4UL);
    EXPECT_EQ(n->mr64.pivot[1], 5UL);
    EXPECT_EQ(n->mr64.pivot[2], ULONG_MAX);
    EXPECT_EQ(n->mr64.slot[1], val(5));
    mtree_destroy(&mt);

    // NULL stores build no leaf of NULL ranges: an empty tree stays empty,
    // and a root entry goes only when the range covers index 0.
    mt_init_flags(&mt, 0);
    ASSERT_EQ(mtree_store(&mt, 0, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, nullptr);
    ASSERT_EQ(mtree_store(&mt, 5, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
    ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 3, 5, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, val(1));
    ASSERT_EQ(mtree_store_range(&mt, 0, 5, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, nullptr);
}

TEST_F(MapleBasic, WholeRangeStores)
{
    for (unsigned long i = 0; i < 200; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, val(i), GFP_KERNEL), 0);
    EXPECT_GE(mt_height(&mt), 2u);
    ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, val(7), GFP_KERNEL), 0);
    EXPECT_EQ(mt_height(&mt), 1u);
    EXPECT_EQ(mtree_load(&mt, 12345), val(7));
    ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.ma_root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(MapleBasic, InvalidArguments)
{
    EXPECT_EQ(mtree_store_range(&mt, 5, 4, val(1), GFP_KERNEL), -EINVAL);
    EXPECT_EQ(mtree_store(&mt, 5, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(mtree_insert(&mt, 5, xa_mk_internal(3), GFP_KERNEL), -EINVAL);
    unsigned long start;
    EXPECT_EQ(mtree_alloc_range(&mt, &start, val(1), 10, 0, 1000, GFP_KERNEL), -EINVAL);
    // The zero entry may be stored; loads report it as NULL.
    ASSERT_EQ(mtree_store(&mt, 7, XA_ZERO_ENTRY, GFP_KERNEL), 0);
    EXPECT_EQ(mtree_load(&mt, 7), nullptr);
    MA_STATE(mas, &mt, 7, 7);
    rcu_read_lock();
    EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY);
    rcu_read_unlock();
    unsigned long idx = 0;
    EXPECT_EQ(mt_find(&mt, &idx, ULONG_MAX), nullptr);
}

TEST_F(MapleBasic, InsertAndErase)
{
    ASSERT_EQ(mtree_insert_range(&mt, 10, 20, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_insert_range(&mt, 15, 30, val(2), GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mtree_insert_range(&mt, 0, 10, val(2), GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mtree_insert(&mt, 20, val(2), GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mtree_insert_range(&mt, 10, 20, nullptr, GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mtree_insert_range(&mt, 30, 40, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mtree_load(&mt, 35), nullptr);
    ASSERT_EQ(mtree_insert_range(&mt, 21, 29, val(3), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_erase(&mt, 15), val(1));
    EXPECT_EQ(mtree_load(&mt, 10), nullptr);
    EXPECT_EQ(mtree_load(&mt, 20), nullptr);
    EXPECT_EQ(mtree_load(&mt, 21), val(3));
    EXPECT_EQ(mtree_erase(&mt, 15), nullptr);
    // A root entry.
    ASSERT_EQ(mtree_insert(&mt, 0, val(9), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_insert(&mt, 0, val(9), GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mt_check(&mt), "");
}

TEST_F(MapleBasic, NullMerging)
{
    for (unsigned long i = 0; i < 10; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, val(i + 1), GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 30, 39);
    mtree_lock(&mt);
    mas_store(&mas, nullptr);
    mas_set_range(&mas, 50, 59);
    mas_store(&mas, nullptr);
    // Between the two holes: the NULL store covers [30, 59] afterwards.
    mas_set_range(&mas, 40, 49);
    mas_store(&mas, nullptr);
    mas_set(&mas, 45);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 30UL);
    EXPECT_EQ(mas.last, 59UL);
    mas_destroy(&mas);
    mtree_unlock(&mt);
    EXPECT_EQ(mt_check(&mt), "");
}

TEST_F(MapleBasic, MaximumIndex)
{
    ASSERT_EQ(mtree_store(&mt, ULONG_MAX, val(1), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, ULONG_MAX - 10, ULONG_MAX - 1, val(2), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_load(&mt, ULONG_MAX), val(1));
    EXPECT_EQ(mtree_load(&mt, ULONG_MAX - 1), val(2));
    unsigned long idx = ULONG_MAX - 20;
    EXPECT_EQ(mt_find(&mt, &idx, ULONG_MAX), val(2));
    EXPECT_EQ(idx, ULONG_MAX);
    EXPECT_EQ(mt_find(&mt, &idx, ULONG_MAX), val(1));
    EXPECT_EQ(idx, 0UL);  // wrapped
    EXPECT_EQ(mt_find_after(&mt, &idx, ULONG_MAX), nullptr);
    EXPECT_EQ(mt_prev(&mt, ULONG_MAX, 0), val(2));
    EXPECT_EQ(mt_next(&mt, ULONG_MAX - 5, ULONG_MAX), val(1));
    EXPECT_EQ(mt_check(&mt), "");
}

TEST_F(MapleBasic, CursorLimits)
{
    for (unsigned long i = 1; i <= 5; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, val(i), GFP_KERNEL), 0);
    rcu_read_lock();
    MA_STATE(mas, &mt, 22, 22);
    // Inside a range: mas_find returns it, mas_next the following one.
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), val(2));
    EXPECT_EQ(mas.index, 20UL);
    EXPECT_EQ(mas.last, 24UL);
    mas_set(&mas, 22);
    EXPECT_EQ(mas_next(&mas, ULONG_MAX), val(3));
    EXPECT_EQ(mas_prev(&mas, 0), val(2));
    EXPECT_EQ(mas_prev(&mas, 0), val(1));
    EXPECT_EQ(mas_prev(&mas, 0), nullptr);
    EXPECT_TRUE(mas_is_underflow(&mas));
    // index <= min: underflow without walking.
    mas_set(&mas, 5);
    EXPECT_EQ(mas_prev(&mas, 5), nullptr);
    EXPECT_TRUE(mas_is_underflow(&mas));
    mas_set(&mas, 40);
    EXPECT_EQ(mas_next(&mas, 44), nullptr);
    EXPECT_TRUE(mas_is_overflow(&mas));
    // Moving the limit resumes.
    EXPECT_EQ(mas_next(&mas, ULONG_MAX), val(5));
    // Range iteration stops at empty ranges too.
    mas_set(&mas, 10);
    EXPECT_EQ(mas_find_range(&mas, ULONG_MAX), val(1));
    EXPECT_EQ(mas_next_range(&mas, ULONG_MAX), nullptr);
    EXPECT_EQ(mas.index, 15UL);
    EXPECT_EQ(mas.last, 19UL);
    EXPECT_EQ(mas_prev_range(&mas, 0), val(1));
    // Backwards search from inside an entry finds it first.
    mas_set(&mas, 33);
    EXPECT_EQ(mas_find_rev(&mas, 0), val(3));
    EXPECT_EQ(mas_find_rev(&mas, 0), val(2));
    // Pause and resume.
    mas_pause(&mas);
    EXPECT_EQ(mas_find_rev(&mas, 0), val(1));
    mas_pause(&mas);
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), val(2));
    rcu_read_unlock();
}

TEST_F(MapleBasic, EmptyTreeWalks)
{
    MA_STATE(mas, &mt, 7, 7);
    rcu_read_lock();
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 0UL);
    EXPECT_EQ(mas.last, ULONG_MAX);
    mas_set(&mas, 0);
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
    rcu_read_unlock();
    // Root entry: backwards search from above finds it.
    ASSERT_EQ(mtree_store(&mt, 0, val(3), GFP_KERNEL), 0);
    rcu_read_lock();
    mas_set(&mas, 100);
    EXPECT_EQ(mas_find_rev(&mas, 0), val(3));
    mas_set(&mas, 100);
    EXPECT_EQ(mas_prev(&mas, 0), val(3));
    mas_set(&mas, 0);
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), val(3));
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
    rcu_read_unlock();
}
} // namespace

namespace {
// Changing entries while iterating with the same cursor, as callers that
// walk and rewrite an address range do.
TEST(MapleIterate, StoreWhileIterating)
{
    struct maple_tree mt;
    maple_test_init();
    for (unsigned int flags : {0u, (unsigned)MAPLE_USE_RCU, (unsigned)MAPLE_ALLOC_TREE}) {
        mt_init_flags(&mt, flags);
        for (unsigned long i = 0; i < 1000; i++)
            ASSERT_EQ(mtree_store_range(&mt, i * 8, i * 8 + 3, xa_mk_value(i), GFP_KERNEL), 0);
        MA_STATE(mas, &mt, 0, 0);
        void *e;
        unsigned long n = 0;
        mtree_lock(&mt);
        mas_for_each(&mas, e, ULONG_MAX) {
            ASSERT_EQ(e, xa_mk_value(n));
            if (n % 3 == 0) {
                mas_erase(&mas);
            } else {
                // Overwrite the range and the gap after it.
                mas.last = mas.index + 5;
                mas_store_gfp(&mas, xa_mk_value(n + 5000), GFP_KERNEL);
            }
            n++;
        }
        mtree_unlock(&mt);
        EXPECT_EQ(n, 1000UL);
        for (unsigned long i = 0; i < 1000; i++) {
            void *want = i % 3 ? xa_mk_value(i + 5000) : nullptr;
            ASSERT_EQ(mtree_load(&mt, i * 8 + 1), want) << i;
            ASSERT_EQ(mtree_load(&mt, i * 8 + 5), want) << i;
            ASSERT_EQ(mtree_load(&mt, i * 8 + 6), nullptr) << i;
        }
        EXPECT_EQ(mt_check(&mt), "");
        mtree_destroy(&mt);
        host_rcu_flush();
    }
}
} // namespace
