// Readers on other threads look up and iterate under the RCU read lock
// while a writer inserts, deletes, garbage-collects and clears; the
// address sanitizer catches a reader touching anything freed before its
// grace period, and objects that stay in the array throughout must be
// found by every lookup and seen by every iteration.
#include "aa_env.h"
#include <norix/rcupdate.h>
#include <host/layer.h>
#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace {

tkey churn_key(uint64_t r)
{
    // Share long prefixes with the stable keys so that their nodes and
    // shortcuts are split and collapsed around the readers.
    switch (r % 3) {
    case 0: return int_key(0x0123456789ULL | (r >> 8 & 0x3f) << 41);
    case 1: return int_key(0x0123456789ULL ^ (1ULL << (r >> 8) % 64));
    default: return int_key(r >> 4 & 0x1ff);
    }
}

struct gc_filter {
    const std::set<const tobj *> *stable;
    int drop;
};

bool drop_some_churn(void *object, void *data)
{
    auto *f = static_cast<gc_filter *>(data);
    auto *o = static_cast<tobj *>(object);
    if (!f->stable->count(o) && o->serial % 5 == f->drop)
        return false;
    o->refs++;
    return true;
}

TEST(AssocArrayRcu, ReadersSeeStableObjectsWhileWriterChurns)
{
    assoc_array a{};
    std::vector<tobj *> stable;
    for (uint64_t i = 0; i < 40; i++) {
        tobj *o = new_obj(int_key(0x0123456789ULL | (i + 0x40) << 41));
        aa_insert(&a, o);
        stable.push_back(o);
    }
    std::set<const tobj *> stable_set(stable.begin(), stable.end());

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> passes{0};
    std::atomic<int> readers_started{0};

    auto reader = [&](unsigned cpu) {
        host_set_cpu(cpu);
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            rcu_read_lock();
            const tobj *o = stable[n % stable.size()];
            if (assoc_array_find(&a, &test_ops, &o->key) != o)
                bad++;
            if (n % 8 == 0) {
                std::set<const tobj *> seen;
                assoc_array_iterate(
                    &a,
                    [](const void *object, void *data) {
                        auto *obj = static_cast<const tobj *>(object);
                        // Touch the object: it must still be alive.
                        static_cast<std::set<const tobj *> *>(data)->insert(obj);
                        return obj->key.c.empty() ? 1 : 0;
                    },
                    &seen);
                for (const tobj *s : stable)
                    if (!seen.count(s))
                        bad++;
            }
            tkey k = churn_key(n * 0x9e3779b97f4a7c15ULL);
            if (const void *f = assoc_array_find(&a, &test_ops, &k))
                if (!(static_cast<const tobj *>(f)->key == k))
                    bad++;
            rcu_read_unlock();
            if (++n == 1)
                readers_started++;
            if (n % 16 == 0)
                std::this_thread::yield();
        }
        passes += n;
    };

    std::vector<std::thread> threads;
    for (unsigned cpu = 1; cpu <= 2; cpu++)
        threads.emplace_back(reader, cpu);

    std::mt19937_64 rng(42);
    for (int step = 0; step < 6000; step++) {
        uint64_t r = rng();
        tkey k = churn_key(r);
        bool is_stable = false;
        for (const tobj *s : stable)
            is_stable |= s->key == k;
        if (is_stable)
            continue;
        if (r % 7 < 4) {
            aa_insert(&a, new_obj(k));
        } else {
            aa_delete(&a, k);
        }
        if (step % 500 == 499) {
            // Drop a fifth of the churn objects; the stable ones stay.
            gc_filter f{&stable_set, int(r % 5)};
            ASSERT_EQ(assoc_array_gc(&a, &test_ops, drop_some_churn, &f), 0);
        }
        if (step % 50 == 0)
            host_rcu_flush();
    }
    // On a loaded machine a reader may not have run yet: the churn must
    // overlap at least one pass of each.
    while (readers_started.load() < 2)
        std::this_thread::yield();
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(aa_check(&a), "");

    assoc_array_edit *e = assoc_array_clear(&a, &test_ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_apply_edit(e);
    host_rcu_flush();
    EXPECT_EQ(live_objs(), 0);
}

} // namespace
