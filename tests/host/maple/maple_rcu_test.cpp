// Maple tree in RCU mode: lock-free readers on other threads while a writer
// splits, rebalances, spans and destroys. Each key k owns [k * 10, k * 10 + 4]
// and only ever holds the value k there, so a reader can tell a stale or
// torn view from a legal one; pinned keys are never removed and must always
// be found.
#include "maple_check.h"
#include <host/layer.h>

#include <atomic>
#include <random>
#include <thread>

namespace {
constexpr unsigned long keys = 3000;
bool pinned(unsigned long k) { return k % 16 == 0; }
void *key_val(unsigned long k) { return xa_mk_value(k); }

struct reader_stats {
    std::atomic<long> bad{0};
    std::atomic<long> reads{0};
};

void reader(struct maple_tree *mt, std::atomic<bool> *stop, reader_stats *st, unsigned int seed)
{
    std::mt19937 rng(seed);
    while (!stop->load(std::memory_order_relaxed)) {
        unsigned long k = rng() % keys;
        unsigned long i = k * 10 + rng() % 10;
        void *e = mtree_load(mt, i);
        bool inside = i % 10 < 5;
        if (e && (!inside || e != key_val(k)))
            st->bad++;
        if (!e && inside && pinned(k))
            st->bad++;

        // A short forward and backward iteration under one read lock.
        MA_STATE(mas, mt, i, i);
        rcu_read_lock();
        unsigned long prev_last = 0;
        bool first = true;
        int n = 0;
        while ((e = mas_find(&mas, ULONG_MAX)) != nullptr && n++ < 40) {
            unsigned long kk = xa_to_value(e);
            if (mas.index != kk * 10 || mas.last != kk * 10 + 4 || (!first && mas.index <= prev_last))
                st->bad++;
            prev_last = mas.last;
            first = false;
        }
        mas_set(&mas, i);
        n = 0;
        first = true;
        while ((e = mas_find_rev(&mas, 0)) != nullptr && n++ < 40) {
            unsigned long kk = xa_to_value(e);
            if (mas.index != kk * 10 || mas.last != kk * 10 + 4 || (!first && mas.last >= prev_last))
                st->bad++;
            prev_last = mas.index;
            first = false;
            if (!mas.index)
                break;
        }
        rcu_read_unlock();

        unsigned long idx = i;
        e = mt_find(mt, &idx, ULONG_MAX);
        if (e && idx != xa_to_value(e) * 10 + 5)
            st->bad++;
        st->reads++;
    }
}

void run_concurrent(unsigned int flags, unsigned int seed)
{
    struct maple_tree mt;
    maple_test_init();
    mt_init_flags(&mt, flags | MAPLE_USE_RCU);
    for (unsigned long k = 0; k < keys; k++)
        ASSERT_EQ(mtree_store_range(&mt, k * 10, k * 10 + 4, key_val(k), GFP_KERNEL), 0);

    std::atomic<bool> stop{false};
    reader_stats st;
    std::vector<std::thread> readers;
    for (unsigned int t = 0; t < 3; t++)
        readers.emplace_back(reader, &mt, &stop, &st, seed + t);

    std::mt19937 rng(seed);
    std::vector<bool> present(keys, true);
    for (int op = 0; op < 6000; op++) {
        unsigned long k = rng() % keys;
        switch (rng() % 4) {
        case 0: {
            // Remove a run of keys with one (often spanning) NULL store,
            // sparing the pinned ones.
            unsigned long n = 1 + rng() % 40;
            for (unsigned long j = k; j < k + n && j < keys; j++) {
                if (pinned(j) || !present[j])
                    continue;
                ASSERT_EQ(mtree_store_range(&mt, j * 10, j * 10 + 4, nullptr, GFP_KERNEL), 0);
                present[j] = false;
            }
            break;
        }
        case 1:
            if (!pinned(k) && present[k]) {
                // A NULL store over the key and the empty space around it.
                unsigned long lo = k * 10, hi = k * 10 + 9;
                ASSERT_EQ(mtree_store_range(&mt, lo, hi, nullptr, GFP_KERNEL), 0);
                present[k] = false;
            }
            break;
        default:
            if (!present[k]) {
                ASSERT_EQ(mtree_store_range(&mt, k * 10, k * 10 + 4, key_val(k), GFP_KERNEL), 0);
                present[k] = true;
            }
            break;
        }
        if (op % 500 == 0)
            host_rcu_flush();
    }
    // Remove everything but the pinned keys in one wide store per gap.
    for (unsigned long k = 0; k + 16 < keys; k += 16)
        ASSERT_EQ(mtree_store_range(&mt, k * 10 + 5, (k + 16) * 10 - 1, nullptr, GFP_KERNEL), 0);
    host_rcu_flush();

    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(st.bad.load(), 0);
    EXPECT_GT(st.reads.load(), 0);
    EXPECT_EQ(mt_check(&mt), "");
    mtree_destroy(&mt);
    host_rcu_flush();
}

TEST(MapleRcu, ReadersDuringWrites) { run_concurrent(0, 21); }
TEST(MapleRcu, ReadersDuringWritesAllocTree) { run_concurrent(MAPLE_ALLOC_TREE, 22); }

// A reader inside the tree while it is destroyed restarts on the empty tree;
// the nodes stay valid until its read section ends.
TEST(MapleRcu, ReaderAcrossDestroy)
{
    struct maple_tree mt;
    maple_test_init();
    mt_init_flags(&mt, MAPLE_USE_RCU);
    for (unsigned long k = 0; k < 2000; k++)
        ASSERT_EQ(mtree_store_range(&mt, k * 10, k * 10 + 4, key_val(k), GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 5000, 5000);
    rcu_read_lock();
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), key_val(500));
    std::thread writer([&] {
        mtree_destroy(&mt);
        // Queues the frees; the grace period waits for our reader below.
    });
    writer.join();
    EXPECT_GT(host_rcu_pending(), 0);
    // The next step sees the dead node and restarts on the empty tree.
    EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
    rcu_read_unlock();
    host_rcu_flush();
    EXPECT_EQ(mtree_load(&mt, 5000), nullptr);
}
} // namespace
