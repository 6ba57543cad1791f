#include <norix/klist.h>
#include <norix/sched.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Item {
    int id;
    struct klist_node node;
};

int id_of(struct klist_node *n) { return container_of(n, Item, node)->id; }

struct Klist : ::testing::Test {
    static inline struct klist *current_list;
    static inline std::atomic<int> gets, puts;
    static inline std::atomic<int> puts_under_lock;
    static void get(struct klist_node *) { gets++; }
    static void put(struct klist_node *)
    {
        puts++;
        if (spin_is_locked(&current_list->k_lock))
            puts_under_lock++;
    }

    struct klist k;
    struct task_struct me {};
    void SetUp() override
    {
        klist_init(&k, get, put);
        current_list = &k;
        gets = puts = puts_under_lock = 0;
        host_current_task = &me;
    }
    void TearDown() override { host_current_task = nullptr; }

    std::vector<int> walk(bool forward = true)
    {
        std::vector<int> ids;
        struct klist_iter it;
        klist_iter_init(&k, &it);
        while (struct klist_node *n = forward ? klist_next(&it) : klist_prev(&it))
            ids.push_back(id_of(n));
        klist_iter_exit(&it);
        return ids;
    }
};

TEST_F(Klist, AddPositionsAndBothDirections)
{
    Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}}, e{5, {}};
    klist_add_tail(&b.node, &k);
    klist_add_head(&a.node, &k);
    klist_add_tail(&d.node, &k);
    klist_add_behind(&c.node, &b.node);
    klist_add_before(&e.node, &a.node);
    EXPECT_EQ(gets.load(), 5);
    EXPECT_EQ(walk(), (std::vector<int>{5, 1, 2, 3, 4}));
    EXPECT_EQ(walk(false), (std::vector<int>{4, 3, 2, 1, 5}));
    EXPECT_TRUE(klist_node_attached(&c.node));
    for (Item *i : {&a, &b, &c, &d, &e})
        klist_del(&i->node);
    EXPECT_EQ(puts.load(), 5);
    EXPECT_EQ(puts_under_lock.load(), 0);
    EXPECT_FALSE(klist_node_attached(&c.node));
    EXPECT_TRUE(list_empty(&k.k_list));
}

TEST_F(Klist, DeletedNodeStaysLinkedUntilTheIteratorMovesOn)
{
    Item a{1, {}}, b{2, {}}, c{3, {}};
    for (Item *i : {&a, &b, &c})
        klist_add_tail(&i->node, &k);
    struct klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(klist_next(&it), &a.node);
    ASSERT_EQ(klist_next(&it), &b.node);
    klist_del(&b.node);
    EXPECT_TRUE(klist_node_attached(&b.node));
    EXPECT_EQ(puts.load(), 0);
    // Another walker skips it.
    EXPECT_EQ(walk(), (std::vector<int>{1, 3}));
    EXPECT_EQ(klist_next(&it), &c.node);
    EXPECT_FALSE(klist_node_attached(&b.node));
    EXPECT_EQ(puts.load(), 1);
    EXPECT_EQ(puts_under_lock.load(), 0);
    EXPECT_EQ(klist_next(&it), nullptr);
    klist_iter_exit(&it);
    EXPECT_EQ(walk(), (std::vector<int>{1, 3}));

    // Deleting twice is a caller fault: warned about.
    unsigned long warns = host_warn_count();
    klist_iter_init_node(&k, &it, &a.node);
    klist_del(&a.node);
    klist_del(&a.node);
    EXPECT_GT(host_warn_count(), warns);
    host_take_log();
}

TEST_F(Klist, IterInitOnAReleasedNodeStartsAtTheBeginning)
{
    Item a{1, {}}, b{2, {}};
    klist_add_tail(&a.node, &k);
    klist_add_tail(&b.node, &k);
    klist_del(&b.node); // count now zero
    struct klist_iter it;
    klist_iter_init_node(&k, &it, &b.node);
    EXPECT_EQ(it.i_cur, nullptr);
    EXPECT_EQ(klist_next(&it), &a.node);
    klist_iter_exit(&it);

    klist_iter_init_node(&k, &it, &a.node);
    EXPECT_EQ(it.i_cur, &a.node);
    EXPECT_EQ(klist_next(&it), nullptr);
    klist_iter_exit(&it);
    klist_del(&a.node);
}

TEST_F(Klist, RemoveWithoutIteratorsReturnsAtOnce)
{
    Item a{1, {}};
    klist_add_tail(&a.node, &k);
    klist_remove(&a.node);
    EXPECT_FALSE(klist_node_attached(&a.node));
    EXPECT_EQ(me.__state, unsigned(TASK_RUNNING));
    EXPECT_EQ(puts.load(), 1);
}

TEST_F(Klist, RemoveSleepsUntilTheIteratorMovesOff)
{
    Item a{1, {}}, b{2, {}};
    klist_add_tail(&a.node, &k);
    klist_add_tail(&b.node, &k);
    struct klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(klist_next(&it), &a.node);

    std::atomic<bool> returned{false};
    std::thread remover([&] {
        struct task_struct task {};
        host_current_task = &task;
        klist_remove(&a.node);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(klist_node_attached(&a.node));
    EXPECT_EQ(klist_next(&it), &b.node);
    remover.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(klist_node_attached(&a.node));
    klist_iter_exit(&it);
    klist_del(&b.node);
}

// Walkers in both directions while removers take every node off and free
// it as soon as klist_remove returns: no walker may see a freed node (the
// sanitizer watches), and each walk sees the survivors in order.
TEST(KlistThreads, WalkWhileRemovingAndFreeing)
{
    static struct klist k;
    klist_init(&k, nullptr, nullptr);
    constexpr int n = 400;
    std::vector<Item *> items;
    for (int i = 0; i < n; i++) {
        items.push_back(new Item{i, {}});
        klist_add_tail(&items.back()->node, &k);
    }
    std::atomic<bool> stop{false}, bad_order{false};
    std::vector<std::thread> walkers;
    for (int w = 0; w < 3; w++) {
        walkers.emplace_back([&, w] {
            bool forward = w != 1;
            while (!stop.load()) {
                struct klist_iter it;
                klist_iter_init(&k, &it);
                int last = forward ? -1 : n;
                while (struct klist_node *node = forward ? klist_next(&it) : klist_prev(&it)) {
                    int id = id_of(node);
                    if (forward ? id <= last : id >= last)
                        bad_order = true;
                    last = id;
                    std::this_thread::yield();
                }
                klist_iter_exit(&it);
            }
        });
    }
    std::vector<std::thread> removers;
    for (int r = 0; r < 2; r++) {
        removers.emplace_back([&, r] {
            struct task_struct task {};
            host_current_task = &task;
            for (int i = r; i < n; i += 2) {
                klist_remove(&items[i]->node);
                EXPECT_FALSE(klist_node_attached(&items[i]->node));
                delete items[i];
            }
        });
    }
    for (auto &t : removers)
        t.join();
    stop = true;
    for (auto &t : walkers)
        t.join();
    EXPECT_FALSE(bad_order.load());
    EXPECT_TRUE(list_empty(&k.k_list));
}

} // namespace
