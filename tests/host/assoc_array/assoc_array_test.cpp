// Edge cases of the associative array: the first insert, node splits,
// shortcut creation and splitting, replacement, delete collapses, gc and
// clear, cancelled edits and allocation failure while preparing.
#include "aa_env.h"
#include <host/layer.h>
#include <set>

namespace {

struct AssocArray : ::testing::Test {
    assoc_array a{};
    void TearDown() override
    {
        EXPECT_EQ(aa_check(&a), "");
        assoc_array_destroy(&a, &test_ops);
        host_rcu_flush();
        EXPECT_EQ(live_objs(), 0);
        EXPECT_EQ(host_live_allocs(), 0);
    }
    tobj *put(uint64_t v)
    {
        tobj *o = new_obj(int_key(v));
        aa_insert(&a, o);
        return o;
    }
    void expect_all(const std::vector<tobj *> &objs)
    {
        EXPECT_EQ(aa_check(&a), "");
        EXPECT_EQ(a.nr_leaves_on_tree, objs.size());
        for (tobj *o : objs)
            EXPECT_EQ(assoc_array_find(&a, &test_ops, &o->key), o) << std::hex << o->key.chunk(0);
        EXPECT_EQ(aa_leaves(&a).size(), objs.size());
    }
};

TEST_F(AssocArray, FirstInsertMakesRootNodeAndLastDeleteEmptiesIt)
{
    tkey k = int_key(5);
    EXPECT_EQ(assoc_array_find(&a, &test_ops, &k), nullptr);
    tobj *o = put(5);
    auto *root = assoc_array_ptr_to_node(a.root);
    ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
    EXPECT_EQ(root->slots[0], assoc_array_leaf_to_ptr(o));
    EXPECT_EQ(a.nr_leaves_on_tree, 1u);
    EXPECT_EQ(assoc_array_find(&a, &test_ops, &k), o);

    EXPECT_TRUE(aa_delete(&a, k));
    EXPECT_EQ(a.root, nullptr);
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    EXPECT_EQ(live_objs(), 1); // freed only after the grace period
    host_rcu_flush();
    EXPECT_EQ(live_objs(), 0);
    EXPECT_EQ(aa_delete(&a, k), false);
    EXPECT_EQ(assoc_array_clear(&a, &test_ops), nullptr);
    EXPECT_EQ(assoc_array_gc(&a, &test_ops, [](void *, void *) { return true; }, nullptr), 0);
}

TEST_F(AssocArray, SeventeenthObjectSplitsRootNode)
{
    std::vector<tobj *> objs;
    for (uint64_t s = 0; s < 16; s++)
        objs.push_back(put(s));
    ASSERT_EQ(aa_count_meta(&a).nodes, 1);
    objs.push_back(put(0x70 | 9)); // same level-0 segment as object 9
    expect_all(objs);
    auto *root = assoc_array_ptr_to_node(a.root);
    ASSERT_TRUE(assoc_array_ptr_is_node(root->slots[9]));
    auto *b = assoc_array_ptr_to_node(root->slots[9]);
    EXPECT_EQ(b->nr_leaves_on_branch, 2u);
    EXPECT_EQ(b->parent_slot, 9);
    EXPECT_EQ(root->nr_leaves_on_branch, 17u);
    int leaves = 0;
    for (auto *p : root->slots)
        leaves += p && assoc_array_ptr_is_leaf(p);
    EXPECT_EQ(leaves, 15);
}

TEST_F(AssocArray, SharedPrefixMakesShortcutWithTrimmedSecondChunk)
{
    // Agree on bits 0..40, differ from bit 41 on.
    const uint64_t base = 0x1ab'cdef'1234ULL & ((1ULL << 41) - 1);
    std::vector<tobj *> objs;
    for (uint64_t i = 0; i < 17; i++)
        objs.push_back(put(base | (i << 41)));
    expect_all(objs);
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
    auto *s = assoc_array_ptr_to_shortcut(a.root);
    EXPECT_EQ(s->skip_to_level, 40);
    EXPECT_EQ(s->index_key[0], base & 0xffffffff);
    EXPECT_EQ(s->index_key[1], (base >> 32) & 0xff);
    EXPECT_TRUE(assoc_array_ptr_is_node(s->next_node));
}

// Keys that leave an existing shortcut's path at various levels, including
// level 4 of a shortcut at the root (which covers levels 0 to 3 as well)
// and a level that starts a chunk.
TEST_F(AssocArray, KeysLeavingAShortcutSplitIt)
{
    const uint64_t base = 0x5555'5555'5555ULL & ((1ULL << 41) - 1);
    struct {
        int bit;
    } cases[] = {{0}, {4}, {5}, {12}, {31}, {32}, {33}, {36}, {40}};
    for (auto c : cases) {
        SCOPED_TRACE(c.bit);
        std::vector<tobj *> objs;
        for (uint64_t i = 0; i < 17; i++)
            objs.push_back(put(base | (i << 41)));
        ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
        objs.push_back(put(base ^ (1ULL << c.bit)));
        objs.push_back(put(base ^ (1ULL << c.bit) ^ (1ULL << 44)));
        expect_all(objs);
        for (tobj *o : objs) {
            tkey k = o->key;
            ASSERT_TRUE(aa_delete(&a, k));
            EXPECT_EQ(aa_check(&a), "");
        }
        host_rcu_flush();
        EXPECT_EQ(live_objs(), 0);
    }
}

// 17 keys sharing only their level-0 segment put a shortcut at the root
// that skips just that segment: keys with another first segment must not
// pass it.
TEST_F(AssocArray, RootShortcutOverFirstSegmentIsChecked)
{
    std::vector<tobj *> objs;
    for (uint64_t i = 0; i < 16; i++)
        objs.push_back(put(0xf | i << 4));
    objs.push_back(put(0xf | 1 << 8));
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
    EXPECT_EQ(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 4);
    tkey stranger = int_key(0x3 | 1 << 8);
    EXPECT_EQ(assoc_array_find(&a, &test_ops, &stranger), nullptr);
    objs.push_back(put(0x3 | 1 << 8));
    expect_all(objs);
    EXPECT_TRUE(assoc_array_ptr_is_node(a.root));
}

// A full node behind a shortcut whose 17 keys still all share its level:
// the new shortcut must take the old one's place, not hang below it.
TEST_F(AssocArray, FullNodeBehindShortcutGetsOneMergedShortcut)
{
    std::vector<tobj *> objs;
    // 16 keys at level 40 with segments 0..15, then a 17th with segment 0:
    // a root shortcut to a node at level 40.
    for (uint64_t i = 0; i < 16; i++)
        objs.push_back(put(i << 40));
    objs.push_back(put(1ULL << 44));
    expect_all(objs);
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
    // Down to the two keys with segment 0 at level 40; the collapse leaves
    // one node behind the shortcut.
    for (uint64_t i = 1; i < 16; i++)
        ASSERT_TRUE(aa_delete(&a, int_key(i << 40)));
    objs = {objs[0], objs[16]};
    expect_all(objs);
    // Fill it with keys whose level-40 segment is 0 too, then one more.
    for (uint64_t i = 2; i < 16; i++)
        objs.push_back(put(i << 44));
    objs.push_back(put(1ULL << 48));
    expect_all(objs);
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
    EXPECT_EQ(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 44);
    EXPECT_EQ(aa_count_meta(&a).shortcuts, 1);
}

TEST_F(AssocArray, SameKeyReplacesAndFreesOldObjectAfterGracePeriod)
{
    std::vector<tobj *> objs;
    for (uint64_t i = 0; i < 40; i++)
        objs.push_back(put(i * 0x1111));
    tobj *old = objs[23];
    tobj *repl = new_obj(old->key);
    long freed = objs_freed();
    aa_insert(&a, repl);
    objs[23] = repl;
    expect_all(objs);
    EXPECT_EQ(objs_freed(), freed);
    host_rcu_flush();
    EXPECT_EQ(objs_freed(), freed + 1);
}

TEST_F(AssocArray, InsertSetObjectNamesTheObjectLater)
{
    tobj *o = new_obj(int_key(77));
    assoc_array_edit *e = assoc_array_insert(&a, &test_ops, &o->key, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_insert_set_object(e, o);
    assoc_array_apply_edit(e);
    EXPECT_EQ(assoc_array_find(&a, &test_ops, &o->key), o);
}

TEST_F(AssocArray, DeleteCollapsesNodeAndChildIntoOne)
{
    std::vector<tobj *> objs;
    for (uint64_t s = 0; s < 16; s++)
        objs.push_back(put(s));
    objs.push_back(put(0x10 | 3));
    ASSERT_EQ(aa_count_meta(&a).nodes, 2);
    ASSERT_TRUE(aa_delete(&a, int_key(7)));
    objs.erase(objs.begin() + 7);
    expect_all(objs);
    EXPECT_EQ(aa_count_meta(&a).nodes, 1);
    auto *root = assoc_array_ptr_to_node(a.root);
    for (auto *p : root->slots)
        EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
}

TEST_F(AssocArray, DeleteOfAbsentKeyChangesNothing)
{
    for (uint64_t i = 0; i < 30; i++)
        put(i << 3);
    long allocs = host_live_allocs();
    EXPECT_FALSE(aa_delete(&a, int_key(1)));
    EXPECT_FALSE(aa_delete(&a, int_key(1ULL << 50)));
    EXPECT_EQ(host_live_allocs(), allocs);
    EXPECT_EQ(a.nr_leaves_on_tree, 30u);
}

TEST_F(AssocArray, IteratorStopsAtFirstNonZeroResult)
{
    for (uint64_t i = 0; i < 50; i++)
        put(i * 7);
    int seen = 0;
    int ret = assoc_array_iterate(
        &a,
        [](const void *, void *data) {
            int *n = static_cast<int *>(data);
            return ++*n == 20 ? 42 : 0;
        },
        &seen);
    EXPECT_EQ(ret, 42);
    EXPECT_EQ(seen, 20);
}

TEST_F(AssocArray, ClearFreesEveryObjectAfterGracePeriod)
{
    for (uint64_t i = 0; i < 100; i++)
        put(i * 0x10001);
    assoc_array_edit *e = assoc_array_clear(&a, &test_ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_apply_edit(e);
    EXPECT_EQ(a.root, nullptr);
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    EXPECT_EQ(live_objs(), 100);
    host_rcu_flush();
    EXPECT_EQ(live_objs(), 0);
}

bool keep_none(void *, void *) { return false; }
bool keep_odd_serial(void *object, void *)
{
    auto *o = static_cast<tobj *>(object);
    if (!(o->serial & 1))
        return false;
    o->refs++;
    return true;
}

TEST_F(AssocArray, GcDroppingEverythingLeavesEmptyRootNode)
{
    for (uint64_t i = 0; i < 17; i++)
        put(0x123ULL | (i << 41));
    for (uint64_t i = 0; i < 60; i++)
        put(i);
    ASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_none, nullptr), 0);
    ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    EXPECT_EQ(assoc_array_ptr_to_node(a.root)->nr_leaves_on_branch, 0u);
    EXPECT_EQ(aa_count_meta(&a).nodes, 1);
    host_rcu_flush();
    EXPECT_EQ(live_objs(), 0);
}

TEST_F(AssocArray, GcKeepsChosenObjectsAndCompacts)
{
    std::vector<tobj *> kept;
    for (uint64_t i = 0; i < 300; i++) {
        // Mixed: a long shared prefix for some, spread keys for others.
        tobj *o = put(i % 3 ? (0xabcULL | (i << 45)) : i * 0x9e3779b97f4a7c15ULL);
        if (o->serial & 1)
            kept.push_back(o);
    }
    ASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_odd_serial, nullptr), 0);
    host_rcu_flush();
    expect_all(kept);
    EXPECT_EQ(live_objs(), long(kept.size()));
}

bool keep_shared_prefix(void *object, void *data)
{
    auto *o = static_cast<tobj *>(object);
    if ((o->key.chunk(0) ^ *static_cast<uint32_t *>(data)) & 0x00ffffff)
        return false;
    o->refs++;
    return true;
}

// A node left holding only a shortcut gives way to it, merging it with the
// shortcut above; at the top the shortcut becomes the root.
TEST_F(AssocArray, GcReplacesNodeHoldingOnlyAShortcut)
{
    const uint64_t base = 0x2468ace0ULL;
    uint32_t low = uint32_t(base);
    std::vector<tobj *> objs;
    for (uint64_t i = 0; i < 17; i++)
        objs.push_back(put(base | (i << 41)));
    struct {
        uint64_t flip;
        int shortcuts_before;
    } cases[] = {{1ULL << 20, 2}, {1ULL << 0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.flip);
        put(base ^ c.flip);
        ASSERT_EQ(aa_count_meta(&a).shortcuts, c.shortcuts_before);
        ASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_shared_prefix, &low), 0);
        expect_all(objs);
        ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
        EXPECT_EQ(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 40);
        EXPECT_EQ(aa_count_meta(&a).shortcuts, 1);
        host_rcu_flush();
    }
    // The new root shortcut covers level 0 onwards.
    for (uint64_t flip : {1ULL << 0, 1ULL << 4, 1ULL << 39})
        objs.push_back(put(base ^ flip));
    expect_all(objs);
}

// Cancelling a prepared edit, and failing any allocation of one, leaves the
// tree exactly as it was and frees everything the edit had taken.
TEST_F(AssocArray, CancelAndAllocationFailureLeaveTreeIntact)
{
    std::vector<tobj *> objs;
    const uint64_t base = 0x3c3c3c3c3cULL & ((1ULL << 41) - 1);
    for (uint64_t i = 0; i < 17; i++)
        objs.push_back(put(base | (i << 41))); // a shortcut
    for (uint64_t s = 0; s < 15; s++)
        objs.push_back(put(s << 60 | 0xf)); // a full node elsewhere
    std::vector<tkey> probes = {
        int_key(base ^ (1ULL << 20)),   // splits the shortcut: node and two shortcuts
        int_key(0x1234567),             // splits the full root node
        int_key(base | (17ULL << 41)),  // behind the shortcut
        int_key(base | (5ULL << 41)),   // replacement
    };
    for (size_t p = 0; p < probes.size(); p++) {
        for (long fail = -1; fail < 4; fail++) {
            SCOPED_TRACE(testing::Message() << "probe " << p << " fail " << fail);
            long allocs = host_live_allocs();
            std::string before = aa_check(&a);
            assoc_array_ptr *root = a.root;
            host_fail_alloc_after(fail);
            assoc_array_edit *e = assoc_array_insert(&a, &test_ops, &probes[p], nullptr);
            host_fail_alloc_after(-1);
            if (IS_ERR(e)) {
                EXPECT_EQ(PTR_ERR(e), -ENOMEM);
            } else {
                ASSERT_NE(e, nullptr);
                assoc_array_cancel_edit(e);
            }
            EXPECT_EQ(a.root, root);
            EXPECT_EQ(host_live_allocs(), allocs);
            expect_all(objs);
            EXPECT_EQ(aa_check(&a), before);
        }
    }
    // Deletes that collapse, and gc, under failure.
    std::vector<tobj *> kept;
    for (tobj *o : objs)
        if (o->serial & 1)
            kept.push_back(o);
    for (long fail = 0; fail < 40; fail++) {
        host_rcu_flush();
        long allocs = host_live_allocs();
        host_fail_alloc_after(fail);
        assoc_array_edit *e = assoc_array_delete(&a, &test_ops, &objs[3]->key);
        host_fail_alloc_after(-1);
        if (!IS_ERR(e))
            assoc_array_cancel_edit(e);
        host_fail_alloc_after(fail);
        int r = assoc_array_gc(&a, &test_ops, keep_odd_serial, nullptr);
        host_fail_alloc_after(-1);
        host_rcu_flush();
        if (r == 0) {
            expect_all(kept);
            break;
        }
        EXPECT_EQ(r, -ENOMEM);
        EXPECT_EQ(host_live_allocs(), allocs);
        expect_all(objs);
    }
}

} // namespace
