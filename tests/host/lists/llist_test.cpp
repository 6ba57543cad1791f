// Lock-less list: return values, order, and many producers against one
// consumer taking single nodes or whole chains.
#include <norix/llist.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Item {
    int producer = 0;
    int seq = 0;
    bool pushed_onto_empty = false;
    struct llist_node node = {};
};

std::vector<int> seqs(struct llist_node *chain)
{
    std::vector<int> v;
    Item *it;
    llist_for_each_entry(it, chain, node)
        v.push_back(it->seq);
    return v;
}

TEST(Llist, AddReportsEmptyAndDelAllIsNewestFirst)
{
    LLIST_HEAD(head);
    Item items[4];
    for (int i = 0; i < 4; i++)
        items[i].seq = i;

    EXPECT_TRUE(llist_empty(&head));
    EXPECT_TRUE(llist_add(&items[0].node, &head));
    EXPECT_FALSE(llist_add(&items[1].node, &head));
    // A pre-linked chain 2 -> 3 goes on as one step; 2 becomes the newest.
    items[2].node.next = &items[3].node;
    EXPECT_FALSE(llist_add_batch(&items[2].node, &items[3].node, &head));

    struct llist_node *all = llist_del_all(&head);
    EXPECT_TRUE(llist_empty(&head));
    EXPECT_EQ(seqs(all), (std::vector<int>{2, 3, 1, 0}));
    EXPECT_EQ(seqs(llist_reverse_order(all)), (std::vector<int>{0, 1, 3, 2}));

    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
    EXPECT_EQ(llist_del_all(&head), nullptr);
    EXPECT_EQ(llist_del_first(&head), nullptr);

    // Onto an emptied list the first add reports empty again.
    EXPECT_TRUE(llist_add(&items[0].node, &head));
    EXPECT_FALSE(llist_add(&items[1].node, &head));
    EXPECT_EQ(llist_del_first(&head), &items[1].node);
    EXPECT_EQ(llist_del_first(&head), &items[0].node);
    EXPECT_EQ(llist_del_first(&head), nullptr);
    EXPECT_TRUE(llist_empty(&head));
}

TEST(Llist, SafeWalkAllowsRelinking)
{
    LLIST_HEAD(a);
    LLIST_HEAD(b);
    Item items[5];
    for (int i = 0; i < 5; i++) {
        items[i].seq = i;
        llist_add(&items[i].node, &a);
    }
    Item *pos, *n;
    llist_for_each_entry_safe(pos, n, llist_del_all(&a), node)
        llist_add(&pos->node, &b);
    // Moving newest-first onto another stack reverses the order.
    EXPECT_EQ(seqs(llist_del_all(&b)), (std::vector<int>{0, 1, 2, 3, 4}));
}

constexpr int kProducers = 6;
constexpr int kPerProducer = 20000;

struct Pool {
    std::vector<Item> items{kProducers * kPerProducer};
    Item &at(int p, int s) { return items[p * kPerProducer + s]; }
};

void produce(Pool &pool, struct llist_head *head, std::atomic<int> &done)
{
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int s = 0; s < kPerProducer; s++) {
                Item &it = pool.at(p, s);
                it.producer = p;
                it.seq = s;
                if (llist_add(&it.node, head))
                    it.pushed_onto_empty = true;
            }
            done.fetch_add(1);
        });
    }
    for (auto &t : threads)
        t.join();
}

// One consumer popping single nodes while producers push: every node comes
// out exactly once.
TEST(Llist, ManyProducersOneDelFirstConsumer)
{
    Pool pool;
    LLIST_HEAD(head);
    std::atomic<int> done{0};
    std::vector<int> seen(kProducers * kPerProducer, 0);

    std::thread consumer([&] {
        for (;;) {
            bool finished = done.load() == kProducers;
            struct llist_node *n = llist_del_first(&head);
            if (!n) {
                if (finished)
                    break;
                continue;
            }
            Item *it = llist_entry(n, Item, node);
            seen[it - pool.items.data()]++;
        }
    });
    produce(pool, &head, done);
    consumer.join();

    EXPECT_TRUE(llist_empty(&head));
    for (size_t i = 0; i < seen.size(); i++)
        ASSERT_EQ(seen[i], 1) << "item " << i;
}

// A consumer taking whole chains and reversing them sees each producer's
// nodes in the order they were pushed, and the node whose add reported an
// empty list is exactly the oldest of its chain.
TEST(Llist, ManyProducersOneDelAllConsumerKeepsArrivalOrder)
{
    Pool pool;
    LLIST_HEAD(head);
    std::atomic<int> done{0};
    std::vector<std::vector<Item *>> batches;

    std::thread consumer([&] {
        for (;;) {
            bool finished = done.load() == kProducers;
            struct llist_node *chain = llist_del_all(&head);
            if (!chain) {
                if (finished)
                    break;
                continue;
            }
            std::vector<Item *> batch;
            Item *it;
            llist_for_each_entry(it, llist_reverse_order(chain), node)
                batch.push_back(it);
            batches.push_back(std::move(batch));
        }
    });
    produce(pool, &head, done);
    consumer.join();

    std::vector<int> next(kProducers, 0);
    size_t total = 0;
    for (auto &batch : batches) {
        ASSERT_FALSE(batch.empty());
        for (size_t i = 0; i < batch.size(); i++) {
            Item *it = batch[i];
            ASSERT_EQ(it->seq, next[it->producer]++) << "producer " << it->producer;
            ASSERT_EQ(it->pushed_onto_empty, i == 0);
        }
        total += batch.size();
    }
    EXPECT_EQ(total, pool.items.size());
}

} // namespace
