// The radix tree: insert, lookup, delete, tags, chunked and gang lookups,
// preloads; randomised against a std::map.
#include <gtest/gtest.h>
#include <norix/radix-tree.h>
#include <host/layer.h>
#include <map>
#include <random>

namespace {

void *item(unsigned long v) { return reinterpret_cast<void *>((v + 1) << 4); }

TEST(RadixTree, InsertLookupDeleteAtTheEdges)
{
    RADIX_TREE(root, GFP_KERNEL);
    EXPECT_EQ(radix_tree_insert(&root, 0, item(0)), 0);
    EXPECT_EQ(root.xa_head, item(0));
    EXPECT_EQ(radix_tree_insert(&root, 0, item(1)), -EEXIST);
    EXPECT_EQ(radix_tree_insert(&root, ULONG_MAX, item(2)), 0);
    EXPECT_EQ(radix_tree_insert(&root, 100, xa_mk_value(100)), 0);
    EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));
    EXPECT_EQ(radix_tree_lookup(&root, ULONG_MAX), item(2));
    EXPECT_EQ(radix_tree_lookup(&root, 100), xa_mk_value(100));
    EXPECT_EQ(radix_tree_lookup(&root, 101), nullptr);
    void __rcu **slot = radix_tree_lookup_slot(&root, 100);
    ASSERT_NE(slot, nullptr);
    radix_tree_replace_slot(&root, slot, xa_mk_value(5));
    EXPECT_EQ(radix_tree_lookup(&root, 100), xa_mk_value(5));

    EXPECT_EQ(radix_tree_delete_item(&root, 100, item(9)), nullptr);
    EXPECT_EQ(radix_tree_delete(&root, 100), xa_mk_value(5));
    EXPECT_EQ(radix_tree_delete(&root, ULONG_MAX), item(2));
    // The tree shrank back to the head.
    EXPECT_EQ(root.xa_head, item(0));
    EXPECT_EQ(radix_tree_delete(&root, 0), item(0));
    EXPECT_TRUE(radix_tree_empty(&root));
    host_rcu_flush();
}

TEST(RadixTree, TagsPropagateAndDeletingTheLastItemClearsRootTags)
{
    RADIX_TREE(root, GFP_KERNEL);
    for (unsigned long i : {1UL, 70UL, 5000UL, 300000UL})
        ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
    EXPECT_EQ(radix_tree_tag_set(&root, 70, 1), item(70));
    radix_tree_tag_set(&root, 300000, 1);
    radix_tree_tag_set(&root, 1, 2);
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_get(&root, 70, 1), 1);
    EXPECT_EQ(radix_tree_tag_get(&root, 5000, 1), 0);
    EXPECT_EQ(radix_tree_tag_get(&root, 71, 1), 0);

    void *results[8];
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 2U);
    EXPECT_EQ(results[0], item(70));
    EXPECT_EQ(results[1], item(300000));
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 71, 8, 1), 1U);
    void __rcu **slots[8];
    EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 8, 2), 1U);
    EXPECT_EQ(*slots[0], item(1));

    EXPECT_EQ(radix_tree_tag_clear(&root, 70, 1), item(70));
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_clear(&root, 300000, 1), item(300000));
    EXPECT_FALSE(radix_tree_tagged(&root, 1));

    for (unsigned long i : {1UL, 70UL, 5000UL, 300000UL})
        radix_tree_delete(&root, i);
    EXPECT_TRUE(radix_tree_empty(&root));
    EXPECT_FALSE(radix_tree_tagged(&root, 2));
    EXPECT_EQ(root.xa_flags, (gfp_t)GFP_KERNEL);
    host_rcu_flush();
}

TEST(RadixTree, TaggedChunkStartsAtTheTaggedSlot)
{
    RADIX_TREE(root, GFP_KERNEL);
    for (unsigned long i = 0; i < 64; i++) {
        ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
        radix_tree_tag_set(&root, i, 0);
    }
    struct radix_tree_iter iter;
    radix_tree_iter_init(&iter, 5);
    void __rcu **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(iter.index, 5UL);
    // The iterator's tag word bounds the chunk.
    EXPECT_EQ(iter.next_index, BITS_PER_LONG == 64 ? 64UL : 37UL);
    unsigned long n = 0;
    radix_tree_for_each_tagged(slot, &root, &iter, 5, 0) {
        EXPECT_EQ(*slot, item(iter.index));
        n++;
    }
    EXPECT_EQ(n, 59UL);
    for (unsigned long i = 0; i < 64; i++)
        radix_tree_delete(&root, i);
    host_rcu_flush();
}

TEST(RadixTree, IterationDeleteAndResume)
{
    RADIX_TREE(root, GFP_KERNEL);
    for (unsigned long i = 0; i < 1000; i += 3)
        ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
    struct radix_tree_iter iter;
    void __rcu **slot;
    unsigned long seen = 0, expect = 0;
    radix_tree_for_each_slot(slot, &root, &iter, 0) {
        EXPECT_EQ(iter.index, expect);
        expect += 3;
        seen++;
        // Deleting may end the chunk; resuming is for a walk that drops
        // its lock between items.
        if (seen % 10 == 0)
            slot = radix_tree_iter_resume(slot, &iter);
        else
            radix_tree_iter_delete(&root, &iter, slot);
    }
    EXPECT_EQ(seen, 334UL);
    void *rest[40];
    EXPECT_EQ(radix_tree_gang_lookup(&root, rest, 0, 40), 33U);
    EXPECT_EQ(rest[0], item(27));
    for (unsigned long i = 27; i < 1000; i += 30)
        EXPECT_EQ(radix_tree_delete(&root, i), item(i));
    EXPECT_TRUE(radix_tree_empty(&root));
    host_rcu_flush();
}

TEST(RadixTree, PreloadLetsAnAtomicInsertSucceed)
{
    RADIX_TREE(root, GFP_ATOMIC);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    // The node cache fails now; the reserve serves the non-blocking insert.
    host_fail_all_allocs(true);
    EXPECT_EQ(radix_tree_insert(&root, 1UL << 20, item(1)), 0);
    host_fail_all_allocs(false);
    radix_tree_preload_end();
    EXPECT_EQ(radix_tree_lookup(&root, 1UL << 20), item(1));
    radix_tree_delete(&root, 1UL << 20);
    radix_tree_cpu_dead(0);
    host_rcu_flush();
}

TEST(RadixTree, RandomisedAgainstTheModel)
{
    long live = host_live_allocs();
    for (uint64_t seed : {11u, 12u, 13u}) {
        std::mt19937_64 rng(seed);
        RADIX_TREE(root, GFP_KERNEL);
        std::map<unsigned long, void *> model;
        std::map<unsigned long, bool> tagged;
        for (int step = 0; step < 3000; step++) {
            unsigned long idx = rng() % 4 == 0 ? rng() : rng() % 20000;
            switch (rng() % 5) {
            case 0:
            case 1: {
                int ret = radix_tree_insert(&root, idx, item(idx));
                ASSERT_EQ(ret, model.count(idx) ? -EEXIST : 0);
                model[idx] = item(idx);
                break;
            }
            case 2:
                ASSERT_EQ(radix_tree_delete(&root, idx), model.count(idx) ? model[idx] : nullptr);
                model.erase(idx);
                tagged.erase(idx);
                break;
            case 3:
                if (model.count(idx)) {
                    radix_tree_tag_set(&root, idx, 0);
                    tagged[idx] = true;
                }
                break;
            default:
                radix_tree_tag_clear(&root, idx, 0);
                tagged.erase(idx);
                break;
            }
            ASSERT_EQ(radix_tree_tag_get(&root, idx, 0), tagged.count(idx) ? 1 : 0);
        }
        // Gang lookups return both sets in order.
        std::vector<void *> all(model.size() + 1), tags(model.size() + 1);
        ASSERT_EQ(radix_tree_gang_lookup(&root, all.data(), 0, all.size()), model.size());
        size_t i = 0;
        for (auto &[k, v] : model)
            ASSERT_EQ(all[i++], v) << k;
        ASSERT_EQ(radix_tree_gang_lookup_tag(&root, tags.data(), 0, tags.size(), 0), tagged.size());
        ASSERT_EQ(radix_tree_tagged(&root, 0) != 0, !tagged.empty());
        for (auto &[k, v] : model)
            radix_tree_delete(&root, k);
        EXPECT_TRUE(radix_tree_empty(&root));
        host_rcu_flush();
    }
    EXPECT_EQ(host_live_allocs(), live);
}

} // namespace
