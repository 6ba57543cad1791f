// List LRUs: adding, removing, counting and walking.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/list_lru.h>
#include <vector>

namespace {

struct obj {
    struct list_head lru;
    int id;
    enum lru_status verdict;
};

struct ListLruTest : ::testing::Test {
    struct list_lru lru = {};
    std::vector<obj> objs = std::vector<obj>(8);
    void SetUp() override
    {
        ASSERT_EQ(list_lru_init(&lru), 0);
        for (int i = 0; i < (int)objs.size(); i++) {
            INIT_LIST_HEAD(&objs[i].lru);
            objs[i].id = i;
            objs[i].verdict = LRU_SKIP;
        }
    }
    void TearDown() override
    {
        list_lru_destroy(&lru);
        list_lru_destroy(&lru); // twice is harmless
        EXPECT_EQ(lru.node, nullptr);
    }
    std::vector<int> order()
    {
        std::vector<int> ids;
        struct list_head *p;
        list_for_each(p, &lru.node[0].lru.list)
            ids.push_back(container_of(p, obj, lru)->id);
        return ids;
    }
};

enum lru_status isolate(struct list_head *item, struct list_lru_one *list, spinlock_t *lock, void *arg)
{
    auto *o = container_of(item, obj, lru);
    auto *calls = (int *)arg;
    ++*calls;
    if (o->verdict == LRU_REMOVED || o->verdict == LRU_REMOVED_RETRY)
        list_lru_isolate(list, item);
    return o->verdict;
}

TEST_F(ListLruTest, AddDelAndCounts)
{
    EXPECT_TRUE(list_lru_add(&lru, &objs[0].lru));
    EXPECT_FALSE(list_lru_add(&lru, &objs[0].lru)); // already listed: nothing changes
    EXPECT_TRUE(list_lru_add(&lru, &objs[1].lru));
    EXPECT_EQ(list_lru_count(&lru), 2u);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 2u);
    EXPECT_TRUE(list_lru_del(&lru, &objs[0].lru));
    EXPECT_FALSE(list_lru_del(&lru, &objs[0].lru));
    EXPECT_EQ(list_lru_count(&lru), 1u);
    EXPECT_EQ(order(), std::vector<int>{1});
}

TEST_F(ListLruTest, WalkVerdicts)
{
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(list_lru_add(&lru, &objs[i].lru));
    objs[0].verdict = LRU_ROTATE;
    objs[1].verdict = LRU_REMOVED;
    objs[2].verdict = LRU_SKIP;
    objs[3].verdict = LRU_REMOVED_RETRY;
    int calls = 0;
    unsigned long nr = 100;
    // 0 rotates to the tail, 1 goes, 2 stays, 3 goes and restarts over
    // [2, 0]: 2 stays, 0 rotates (already last) and the walk ends.
    unsigned long removed = list_lru_walk_one(&lru, 0, nullptr, isolate, &calls, &nr);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(list_lru_count(&lru), 2u);
    EXPECT_EQ(lru.node[0].lru.nr_items, 2);
    EXPECT_EQ(order(), (std::vector<int>{2, 0}));
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(nr, 94u);
}

TEST_F(ListLruTest, RetryCannotLoopForEver)
{
    ASSERT_TRUE(list_lru_add(&lru, &objs[0].lru));
    objs[0].verdict = LRU_RETRY;
    int calls = 0;
    unsigned long nr = 10;
    EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, isolate, &calls, &nr), 0u);
    EXPECT_EQ(calls, 10);
}

TEST_F(ListLruTest, ShrinkControlHelpersAndAwareLru)
{
    struct list_lru aware = {};
    struct shrinker s = {};
    s.id = 3;
    ASSERT_EQ(list_lru_init_memcg(&aware, &s), 0);
    EXPECT_EQ(aware.shrinker_id, 3);
    EXPECT_EQ(memcg_list_lru_alloc(nullptr, &aware, GFP_KERNEL), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(list_lru_add(&aware, &objs[i].lru));
    objs[1].verdict = LRU_REMOVED;
    struct shrink_control sc = {};
    sc.nr_to_scan = 3;
    EXPECT_EQ(list_lru_shrink_count(&aware, &sc), 3u);
    int calls = 0;
    EXPECT_EQ(list_lru_shrink_walk(&aware, &sc, isolate, &calls), 1u);
    EXPECT_EQ(list_lru_count(&aware), 2u);
    list_lru_destroy(&aware);
    EXPECT_EQ(aware.shrinker_id, -1);

    struct list_lru never = {};
    list_lru_destroy(&never);
}

TEST_F(ListLruTest, InitFailureLeavesNothing)
{
    struct list_lru l = {};
    host_fail_alloc_after(0);
    EXPECT_EQ(list_lru_init(&l), -ENOMEM);
    host_fail_alloc_after(-1);
    EXPECT_EQ(l.node, nullptr);
}

} // namespace
