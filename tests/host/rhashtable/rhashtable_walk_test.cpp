// Walkers: full walks, stops and restarts, -EAGAIN when a rehash retires
// the table or attaches a newer one, peek, and rhltable walks.
#include "rht_env.h"

namespace {

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        warns_ = host_warn_count();
        // Bucket = key mod size, so tests know which entries share a chain.
        rhashtable_params p = tobj_params;
        p.hashfn = [](const void *key, u32, u32) { return *static_cast<const u32 *>(key); };
        ASSERT_EQ(rhashtable_init(&ht_, &p), 0);
    }
    void TearDown() override
    {
        rhashtable_destroy(&ht_);
        host_rcu_flush();
        EXPECT_EQ(host_warn_count(), warns_);
    }
    tobj *add(u32 key)
    {
        objs_.push_back(std::make_unique<tobj>());
        tobj *o = objs_.back().get();
        o->key = key;
        EXPECT_EQ(rhashtable_lookup_insert_fast(&ht_, &o->node, ht_.p), 0);
        return o;
    }
    // Walk to the end from wherever the iterator is, counting -EAGAINs.
    void drain(struct rhashtable_iter *it, std::map<u32, int> &seen, int &again)
    {
        for (;;) {
            void *obj = rhashtable_walk_next(it);
            if (!obj)
                return;
            if (IS_ERR(obj)) {
                EXPECT_EQ(PTR_ERR(obj), -EAGAIN);
                again++;
                continue;
            }
            seen[static_cast<tobj *>(obj)->key]++;
        }
    }

    struct rhashtable ht_;
    std::vector<std::unique_ptr<tobj>> objs_;
    unsigned long warns_ = 0;
};

TEST_F(WalkTest, FullWalkSeesEveryEntryOnce)
{
    for (u32 k = 0; k < 300; k++)
        add(k);
    rht_settle();
    struct rhashtable_iter it;
    std::map<u32, int> seen;
    int again = 0;
    rhashtable_walk_enter(&ht_, &it);
    EXPECT_EQ(rhashtable_walk_start_check(&it), 0);
    drain(&it, seen, again);
    EXPECT_TRUE(it.end_of_table);
    EXPECT_EQ(rhashtable_walk_next(&it), nullptr); // stays at the end
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(seen.size(), 300u);
    for (auto &[k, n] : seen)
        EXPECT_EQ(n, 1) << k;
}

// Keys 0, 64, 128 and 192 share bucket 0 of the 64-bucket table; after one
// step (192, the newest) the table doubles while the walk is stopped. The
// restarted walk must still return every key present throughout.
TEST_F(WalkTest, RestartAfterGrowthMissesNothing)
{
    for (u32 k : {0u, 64u, 128u, 192u})
        add(k);
    for (u32 k = 1; k <= 44; k++)
        add(k);
    rht_settle();
    ASSERT_EQ(rht_size(&ht_), 64u);

    struct rhashtable_iter it;
    std::map<u32, int> seen;
    int again = 0;
    rhashtable_walk_enter(&ht_, &it);
    ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
    void *first = rhashtable_walk_next(&it);
    ASSERT_FALSE(IS_ERR_OR_NULL(first));
    EXPECT_EQ(static_cast<tobj *>(first)->key, 192u);
    seen[192]++;
    rhashtable_walk_stop(&it);

    add(45);
    rht_settle();
    ASSERT_EQ(rht_size(&ht_), 128u);

    EXPECT_EQ(rhashtable_walk_start_check(&it), -EAGAIN);
    drain(&it, seen, again);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    for (u32 k : {0u, 64u, 128u})
        EXPECT_EQ(seen.count(k), 1u) << k;
    for (u32 k = 1; k <= 45; k++)
        EXPECT_GE(seen[k], 1) << k;
}

TEST_F(WalkTest, StopAndStartResumeWhereTheWalkWas)
{
    for (u32 k = 0; k < 200; k++)
        add(k);
    rht_settle();
    struct rhashtable_iter it;
    std::map<u32, int> seen;
    rhashtable_walk_enter(&ht_, &it);
    for (;;) {
        ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
        void *obj = rhashtable_walk_next(&it);
        if (obj) {
            ASSERT_FALSE(IS_ERR(obj));
            // Peek returns the current object again.
            EXPECT_EQ(rhashtable_walk_peek(&it), obj);
            seen[static_cast<tobj *>(obj)->key]++;
        }
        rhashtable_walk_stop(&it);
        if (!obj)
            break;
    }
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 200u);
    for (auto &[k, n] : seen)
        EXPECT_EQ(n, 1) << k;
}

// A stopped walker whose current entry was removed does not lose the
// entries that shared its bucket.
TEST_F(WalkTest, CurrentEntryRemovedWhileStopped)
{
    // Bucket 0 holds 128, 64, 0 (newest first); the others one each.
    for (u32 k = 0; k < 40; k++)
        add(k);
    tobj *k64 = add(64), *k128 = add(128);
    struct rhashtable_iter it;
    std::map<u32, int> seen;
    int again = 0;
    rhashtable_walk_enter(&ht_, &it);
    rhashtable_walk_start(&it);
    EXPECT_EQ(rhashtable_walk_next(&it), k128);
    rhashtable_walk_stop(&it);
    ASSERT_EQ(rhashtable_remove_fast(&ht_, &k128->node, ht_.p), 0);
    host_rcu_flush();
    EXPECT_EQ(rhashtable_walk_start_check(&it), 0);
    EXPECT_EQ(it.p, nullptr);
    EXPECT_EQ(rhashtable_walk_next(&it), k64);
    drain(&it, seen, again);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen.count(0), 1u);
}

// A walk stopped across a rehash restarts with -EAGAIN on the new table
// and still sees every entry at least once.
TEST_F(WalkTest, RehashWhileStoppedRestartsTheWalk)
{
    for (u32 k = 0; k < 40; k++)
        add(k);
    rht_settle();
    ASSERT_EQ(ht_.tbl->size, 64u);
    struct rhashtable_iter it;
    std::map<u32, int> seen;
    int again = 0;
    rhashtable_walk_enter(&ht_, &it);
    rhashtable_walk_start(&it);
    for (int i = 0; i < 15; i++) {
        void *obj = rhashtable_walk_next(&it);
        ASSERT_TRUE(obj && !IS_ERR(obj));
        seen[static_cast<tobj *>(obj)->key]++;
    }
    rhashtable_walk_stop(&it);
    struct bucket_table *old = ht_.tbl;
    for (u32 k = 40; k < 100; k++)
        add(k);
    rht_settle(); // grows; the old table is retired and freed
    ASSERT_NE(ht_.tbl, old);
    EXPECT_EQ(it.walker.tbl, nullptr);

    EXPECT_EQ(rhashtable_walk_start_check(&it), -EAGAIN);
    drain(&it, seen, again);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 100u);
    int twice = 0;
    for (auto &[k, n] : seen)
        twice += n > 1;
    EXPECT_GT(twice, 0); // restarted from slot 0: the first ones came again
}

// A walk that reaches the end while a newer table is attached continues
// there with -EAGAIN, seeing entries only the new table holds.
TEST_F(WalkTest, AttachedTableContinuesWithEAGAIN)
{
    for (u32 k = 0; k < 66; k++)
        add(k); // the 66th finds the table over full and attaches a new one
    ASSERT_NE(ht_.tbl->future_tbl, nullptr);
    for (u32 k = 66; k < 80; k++)
        add(k);
    struct rhashtable_iter it;
    std::map<u32, int> seen;
    int again = 0;
    rhashtable_walk_enter(&ht_, &it);
    EXPECT_EQ(rhashtable_walk_start_check(&it), 0);
    drain(&it, seen, again);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(seen.size(), 80u);
}

// An iterator parked on a table that is retired and freed is not touched
// afterwards (ASan), and exit after the restart unparks it cleanly.
TEST_F(WalkTest, ParkedIteratorOutlivesItsTable)
{
    for (u32 k = 0; k < 20; k++)
        add(k);
    struct rhashtable_iter a, b;
    rhashtable_walk_enter(&ht_, &a);
    rhashtable_walk_enter(&ht_, &b);
    for (u32 k = 20; k < 200; k++)
        add(k);
    rht_settle();
    EXPECT_EQ(a.walker.tbl, nullptr);
    rhashtable_walk_exit(&b); // never started
    EXPECT_EQ(rhashtable_walk_start_check(&a), -EAGAIN);
    std::map<u32, int> seen;
    int again = 0;
    drain(&a, seen, again);
    rhashtable_walk_stop(&a);
    rhashtable_walk_exit(&a);
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RhlWalk, WalksEveryListMember)
{
    struct rhltable hlt;
    ASSERT_EQ(rhltable_init(&hlt, &tobj_list_params), 0);
    std::vector<std::unique_ptr<tobj>> objs;
    for (u32 i = 0; i < 120; i++) {
        objs.push_back(std::make_unique<tobj>());
        objs.back()->key = i % 30;
        ASSERT_EQ(rhltable_insert(&hlt, &objs.back()->lnode, tobj_list_params), 0);
    }
    struct rhashtable_iter it;
    std::set<tobj *> seen;
    rhltable_walk_enter(&hlt, &it);
    // Stop after every object so that the resume counts list members.
    for (;;) {
        ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
        void *obj = rhashtable_walk_next(&it);
        rhashtable_walk_stop(&it);
        if (!obj)
            break;
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_TRUE(seen.insert(static_cast<tobj *>(obj)).second);
    }
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 120u);
    rhltable_destroy(&hlt);
    host_rcu_flush();
}

} // namespace
