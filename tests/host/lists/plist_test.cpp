// Priority list against a sorted multimap: order, FIFO among equals, the
// group-leader ring, first and last, requeue; and the checks on misuse.
#include <norix/plist.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

namespace {

struct Waiter {
    int id;
    struct plist_node pl;
};

// Compares every link of the list with the model: node_list in model
// order, prio_list a ring of exactly the first node of each priority, in
// ascending order, and empty on every other node.
void check(struct plist_head *head, const std::multimap<int, Waiter *> &model)
{
    std::vector<Waiter *> want;
    std::vector<Waiter *> leaders;
    int last_prio = 0;
    for (auto &[prio, w] : model) {
        if (want.empty() || prio != last_prio)
            leaders.push_back(w);
        want.push_back(w);
        last_prio = prio;
    }

    std::vector<Waiter *> got;
    Waiter *w;
    plist_for_each_entry(w, head, pl)
        got.push_back(w);
    ASSERT_EQ(got, want);

    // node_list's back links agree with its forward order.
    std::vector<Waiter *> back;
    for (struct list_head *p = head->node_list.prev; p != &head->node_list; p = p->prev)
        back.insert(back.begin(), container_of(p, Waiter, pl.node_list));
    ASSERT_EQ(back, want);

    ASSERT_EQ(plist_head_empty(head), model.empty());
    if (model.empty())
        return;
    EXPECT_EQ(plist_first(head), &want.front()->pl);
    EXPECT_EQ(plist_last(head), &want.back()->pl);

    for (Waiter *x : want) {
        bool leader = std::find(leaders.begin(), leaders.end(), x) != leaders.end();
        // A ring of one leader is linked to itself, like a non-leader.
        ASSERT_EQ(!list_empty(&x->pl.prio_list), leader && leaders.size() > 1) << "node " << x->id;
    }
    // Walk the ring from the first leader, both ways.
    struct list_head *p = &leaders[0]->pl.prio_list;
    for (size_t i = 0; i < leaders.size(); i++, p = p->next)
        ASSERT_EQ(container_of(p, Waiter, pl.prio_list), leaders[i]);
    ASSERT_EQ(p, &leaders[0]->pl.prio_list);
    for (size_t i = leaders.size(); i-- > 0;) {
        p = p->prev;
        ASSERT_EQ(container_of(p, Waiter, pl.prio_list), leaders[i]);
    }
}

struct Fixture {
    struct plist_head head;
    std::vector<Waiter> w;
    std::multimap<int, Waiter *> model;

    explicit Fixture(size_t n) : w(n)
    {
        plist_head_init(&head);
        for (size_t i = 0; i < n; i++) {
            w[i].id = int(i);
            plist_node_init(&w[i].pl, 0);
        }
    }
    void add(size_t i, int prio)
    {
        plist_node_init(&w[i].pl, prio);
        plist_add(&w[i].pl, &head);
        model.emplace(prio, &w[i]);
    }
    void model_erase(Waiter *x)
    {
        auto [b, e] = model.equal_range(x->pl.prio);
        for (auto it = b; it != e; ++it)
            if (it->second == x) {
                model.erase(it);
                return;
            }
        FAIL() << "not in model";
    }
    void del(size_t i)
    {
        plist_del(&w[i].pl, &head);
        model_erase(&w[i]);
        EXPECT_TRUE(plist_node_empty(&w[i].pl));
        EXPECT_TRUE(list_empty(&w[i].pl.prio_list));
    }
    void requeue(size_t i)
    {
        plist_requeue(&w[i].pl, &head);
        model_erase(&w[i]);
        model.emplace(w[i].pl.prio, &w[i]);
    }
    std::vector<int> ids()
    {
        std::vector<int> v;
        Waiter *x;
        plist_for_each_entry(x, &head, pl)
            v.push_back(x->id);
        return v;
    }
};

TEST(Plist, EqualPrioritiesKeepInsertionOrderAndLeaderPassesOn)
{
    Fixture f(4);
    f.add(0, 5);
    f.add(1, 3);
    f.add(2, 5);
    f.add(3, 1);
    EXPECT_EQ(f.ids(), (std::vector<int>{3, 1, 0, 2}));
    check(&f.head, f.model);
    EXPECT_TRUE(list_empty(&f.w[2].pl.prio_list));

    // Deleting the first 5 makes the second one the group's leader.
    f.del(0);
    EXPECT_FALSE(list_empty(&f.w[2].pl.prio_list));
    check(&f.head, f.model);

    // Deleting an unqueued node changes nothing.
    plist_del(&f.w[0].pl, &f.head);
    check(&f.head, f.model);
}

TEST(Plist, Requeue)
{
    Fixture f(5);
    f.add(0, 2);
    f.add(1, 2);
    f.add(2, 2);
    f.add(3, 7);
    f.add(4, -1);

    f.requeue(3); // only node of its priority, and the last
    f.requeue(4); // only node of its priority, the first
    EXPECT_EQ(f.ids(), (std::vector<int>{4, 0, 1, 2, 3}));
    f.requeue(0); // first of three equals moves behind the third
    EXPECT_EQ(f.ids(), (std::vector<int>{4, 1, 2, 0, 3}));
    check(&f.head, f.model);
    f.requeue(2); // middle one
    EXPECT_EQ(f.ids(), (std::vector<int>{4, 1, 0, 2, 3}));
    check(&f.head, f.model);
}

TEST(Plist, RandomOperationsAgainstModel)
{
    constexpr size_t N = 64;
    Fixture f(N);
    std::mt19937 rng(1234);
    std::vector<bool> queued(N, false);

    for (int step = 0; step < 20000; step++) {
        size_t i = rng() % N;
        int op = rng() % 3;
        if (!queued[i]) {
            // Few distinct priorities, some negative, so groups form.
            f.add(i, int(rng() % 9) - 4);
            queued[i] = true;
        } else if (op == 0) {
            f.del(i);
            queued[i] = false;
        } else {
            f.requeue(i);
        }
        check(&f.head, f.model);
        if (HasFatalFailure())
            FAIL() << "at step " << step;
    }
}

// Stale links on a node being added are reported once per check site, and
// the node is still added.
TEST(Plist, AddOfNodeWithStaleLinksWarnsOnce)
{
    Fixture f(3);
    struct list_head elsewhere;
    INIT_LIST_HEAD(&elsewhere);

    unsigned long before = host_warn_count();
    host_take_log();
    for (int round = 0; round < 2; round++) {
        size_t i = size_t(round);
        plist_node_init(&f.w[i].pl, 1);
        f.w[i].pl.node_list.next = &elsewhere;
        plist_add(&f.w[i].pl, &f.head);
        f.model.emplace(1, &f.w[i]);
    }
    EXPECT_EQ(host_warn_count() - before, 1u);
    std::string log = host_take_log();
    EXPECT_NE(log.find("WARNING: at "), std::string::npos) << log;
    EXPECT_NE(log.find("plist.cpp:"), std::string::npos) << log;
    check(&f.head, f.model);
}

TEST(PlistDeathTest, RequeueOnEmptyHeadOrUnqueuedNodeIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f(2);
    EXPECT_DEATH(plist_requeue(&f.w[0].pl, &f.head), "kernel BUG at .*plist.cpp");
    f.add(0, 1);
    EXPECT_DEATH(plist_requeue(&f.w[1].pl, &f.head), "kernel BUG at .*plist.cpp");
}

} // namespace

namespace {

PLIST_HEAD(static_head);

TEST(Plist, StaticInitialisers)
{
    struct plist_node a = PLIST_NODE_INIT(a, 4);
    struct plist_node b = PLIST_NODE_INIT(b, -4);
    EXPECT_TRUE(plist_head_empty(&static_head));
    EXPECT_TRUE(plist_node_empty(&a));
    plist_add(&a, &static_head);
    plist_add(&b, &static_head);
    EXPECT_EQ(plist_first(&static_head), &b);
    EXPECT_EQ(plist_last(&static_head), &a);
    plist_del(&b, &static_head);
    plist_del(&a, &static_head);
    EXPECT_TRUE(plist_head_empty(&static_head));
}

} // namespace
