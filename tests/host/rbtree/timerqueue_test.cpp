#include <norix/timerqueue.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

namespace {

TEST(Timerqueue, OrderAndEarliest)
{
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);

    std::vector<timerqueue_node> nodes(6);
    const ktime_t exp[] = {50, -10, 50, 20, 5000000000LL, -10};
    const bool earliest[] = {true, true, false, false, false, false};
    for (int i = 0; i < 6; i++) {
        timerqueue_init(&nodes[i]);
        EXPECT_FALSE(timerqueue_node_queued(&nodes[i]));
        nodes[i].expires = exp[i];
        EXPECT_EQ(timerqueue_add(&head, &nodes[i]), earliest[i]) << i;
        EXPECT_TRUE(timerqueue_node_queued(&nodes[i]));
    }
    // Equal expiries keep insertion order.
    std::vector<timerqueue_node *> order;
    for (auto *n = timerqueue_getnext(&head); n; n = timerqueue_iterate_next(n))
        order.push_back(n);
    std::vector<timerqueue_node *> want = {&nodes[1], &nodes[5], &nodes[3], &nodes[0], &nodes[2], &nodes[4]};
    EXPECT_EQ(order, want);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    // Deleting the earliest moves the cache; the last delete reports empty.
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(timerqueue_getnext(&head), want[i]);
        EXPECT_EQ(timerqueue_del(&head, want[i]), i + 1 < want.size());
        EXPECT_FALSE(timerqueue_node_queued(want[i]));
    }
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

TEST(Timerqueue, DoubleAddAndStrayDelWarnWithoutCorrupting)
{
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    timerqueue_node a, b;
    timerqueue_init(&a);
    timerqueue_init(&b);
    a.expires = 1;
    b.expires = 2;
    timerqueue_add(&head, &a);
    timerqueue_add(&head, &b);

    unsigned long w = host_warn_count();
    EXPECT_FALSE(timerqueue_add(&head, &b));
    EXPECT_EQ(host_warn_count(), w + 1);
    timerqueue_node c;
    timerqueue_init(&c);
    EXPECT_TRUE(timerqueue_del(&head, &c));
    EXPECT_EQ(host_warn_count(), w + 2);
    host_take_log();

    EXPECT_EQ(timerqueue_getnext(&head), &a);
    EXPECT_EQ(timerqueue_iterate_next(&a), &b);
    EXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
    EXPECT_TRUE(timerqueue_del(&head, &a));
    EXPECT_FALSE(timerqueue_del(&head, &b));
}

TEST(Timerqueue, RandomAgainstMultimap)
{
    std::mt19937_64 rng(11);
    std::vector<timerqueue_node> nodes(256);
    for (auto &n : nodes)
        timerqueue_init(&n);
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    std::multimap<ktime_t, timerqueue_node *> model;
    for (int op = 0; op < 20000; op++) {
        auto &n = nodes[rng() % nodes.size()];
        if (!timerqueue_node_queued(&n)) {
            n.expires = (ktime_t)(rng() % 1000) - 500;
            bool first = model.empty() || n.expires < model.begin()->first;
            EXPECT_EQ(timerqueue_add(&head, &n), first);
            model.emplace(n.expires, &n);
        } else {
            for (auto it = model.lower_bound(n.expires); it != model.end(); ++it)
                if (it->second == &n) {
                    model.erase(it);
                    break;
                }
            EXPECT_EQ(timerqueue_del(&head, &n), !model.empty());
        }
        ASSERT_EQ(timerqueue_getnext(&head), model.empty() ? nullptr : model.begin()->second);
    }
    auto it = model.begin();
    for (auto *n = timerqueue_getnext(&head); n; n = timerqueue_iterate_next(n), ++it)
        ASSERT_EQ(n, it->second);
    EXPECT_EQ(it, model.end());
}

} // namespace
