// Random operation sequences against a reference map, and RCU readers,
// inserters and the rehash worker running on separate threads.
#include "rht_env.h"
#include <unordered_map>

namespace {

struct model_case {
    u32 seed;
    u32 keys;             // key space
    bool shrink;          // automatic_shrinking
    rht_hashfn_t hashfn;  // null: the default word hash
};

u32 byte_hash(const void *key, u32 len, u32 seed) { return jhash(key, len, seed); }

class ModelTest : public ::testing::TestWithParam<model_case> {};

TEST_P(ModelTest, AgreesWithReferenceMap)
{
    const model_case c = GetParam();
    long live = host_live_allocs();
    rhashtable_params p = tobj_params;
    p.automatic_shrinking = c.shrink;
    p.hashfn = c.hashfn;
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);

    std::vector<tobj> objs(c.keys);
    for (u32 k = 0; k < c.keys; k++)
        objs[k].key = k;
    std::unordered_map<u32, tobj *> model;
    std::mt19937 rng(c.seed);
    unsigned int biggest = 0;

    // Three phases: mostly inserts, mixed, mostly removes.
    for (int phase = 0; phase < 3; phase++) {
        const unsigned int insert_pct = phase == 0 ? 80 : phase == 1 ? 50 : 15;
        for (int step = 0; step < 6000; step++) {
            u32 k = rng() % c.keys;
            unsigned int op = rng() % 100;
            if (op < insert_pct) {
                int err = rhashtable_lookup_insert_fast(&ht, &objs[k].node, ht.p);
                ASSERT_EQ(err, model.count(k) ? -EEXIST : 0) << k;
                model.emplace(k, &objs[k]);
            } else if (op < 95) {
                int err = rhashtable_remove_fast(&ht, &objs[k].node, ht.p);
                ASSERT_EQ(err, model.erase(k) ? 0 : -ENOENT) << k;
            } else {
                tobj *found = tobj_lookup(&ht, k);
                auto it = model.find(k);
                ASSERT_EQ(found, it == model.end() ? nullptr : it->second) << k;
            }
            // The worker runs now and then, not after every step, so that
            // inserts also meet attached tables and over-full tables.
            if (rng() % 500 == 0)
                rht_settle();
            biggest = std::max(biggest, rht_size(&ht));
        }
        ASSERT_EQ(rht_nelems(&ht), model.size());
    }
    rht_settle();
    for (u32 k = 0; k < c.keys; k++) {
        auto it = model.find(k);
        ASSERT_EQ(tobj_lookup(&ht, k), it == model.end() ? nullptr : it->second) << k;
    }
    EXPECT_GE(biggest, 1024u);
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    unsigned int final_size = rht_size(&ht);
    for (auto &[k, o] : model)
        ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, ht.p), 0);
    rht_settle();
    EXPECT_EQ(rht_nelems(&ht), 0u);
    EXPECT_EQ(rht_size(&ht), c.shrink ? 4u : final_size);
    rhashtable_destroy(&ht);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), live);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Values(model_case{ 1, 2000, true, nullptr }, model_case{ 2, 2000, false, nullptr },
                                           model_case{ 3, 5000, true, byte_hash },
                                           model_case{ 4, 1500, true, nullptr }));

struct rcu_obj {
    tobj t;
    struct callback_head rcu;
};

// The magic goes only when the grace period is over: a reader that still
// sees the object then was not protected by its read-side section.
void free_rcu_obj(struct callback_head *h)
{
    rcu_obj *o = container_of(h, rcu_obj, rcu);
    __atomic_store_n(&o->t.magic, 0, __ATOMIC_RELAXED);
    kfree(o);
}

// Readers look up keys under RCU and read the objects they find while
// writers insert and remove (freeing removed objects after a grace period)
// and another thread runs the rehash worker and ends grace periods. ASan
// reports any reader touching freed memory or freed tables.
TEST(RhtConcurrent, ReadersWritersAndWorker)
{
    constexpr u32 KEYS_PER_WRITER = 3000;
    constexpr int WRITERS = 2, READERS = 2;
    rhashtable_params p = tobj_params;
    p.automatic_shrinking = true;
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    long live = host_live_allocs();

    std::atomic<bool> stop{false};
    std::atomic<long> bad_insert{0}, bad_remove{0}, bad_read{0}, found{0}, rounds{0};

    auto writer = [&](int id) {
        std::mt19937 rng(100 + id);
        std::vector<rcu_obj *> mine(KEYS_PER_WRITER, nullptr);
        const u32 base = id * KEYS_PER_WRITER;
        for (int round = 0; !stop; round++) {
            // Fill the whole range, then drain most of it: the table must
            // grow and (with automatic shrinking) shrink again.
            bool filling = round % 2 == 0;
            for (u32 n = 0; n < KEYS_PER_WRITER; n++) {
                u32 i = rng() % KEYS_PER_WRITER;
                if (filling && !mine[i]) {
                    auto *o = static_cast<rcu_obj *>(kzalloc(sizeof(rcu_obj), GFP_KERNEL));
                    o->t.key = base + i;
                    o->t.magic = TOBJ_MAGIC;
                    int err = rhashtable_lookup_insert_fast(&ht, &o->t.node, ht.p);
                    if (err) {
                        bad_insert++;
                        kfree(o);
                        continue;
                    }
                    mine[i] = o;
                } else if (!filling && mine[i]) {
                    if (rhashtable_remove_fast(&ht, &mine[i]->t.node, ht.p))
                        bad_remove++;
                    call_rcu(&mine[i]->rcu, free_rcu_obj);
                    mine[i] = nullptr;
                }
            }
            rounds++;
        }
        for (rcu_obj *o : mine) {
            if (!o)
                continue;
            if (rhashtable_remove_fast(&ht, &o->t.node, ht.p))
                bad_remove++;
            call_rcu(&o->rcu, free_rcu_obj);
        }
    };
    auto reader = [&](int id) {
        std::mt19937 rng(200 + id);
        while (!stop) {
            for (int i = 0; i < 64; i++) {
                u32 key = rng() % (WRITERS * KEYS_PER_WRITER);
                rcu_read_lock();
                auto *t = static_cast<tobj *>(rhashtable_lookup(&ht, &key, ht.p));
                if (t) {
                    found++;
                    if (t->key != key || __atomic_load_n(&t->magic, __ATOMIC_RELAXED) != TOBJ_MAGIC)
                        bad_read++;
                }
                rcu_read_unlock();
            }
            std::this_thread::yield(); // let grace periods through
        }
    };
    auto worker = [&] {
        while (!stop) {
            flush_scheduled_work();
            host_rcu_flush();
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < WRITERS; i++)
        threads.emplace_back(writer, i);
    for (int i = 0; i < READERS; i++)
        threads.emplace_back(reader, i);
    threads.emplace_back(worker);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until || rounds < 4 * WRITERS)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(bad_insert, 0);
    EXPECT_EQ(bad_remove, 0);
    EXPECT_EQ(bad_read, 0);
    EXPECT_GT(found, 0);
    rht_settle();
    EXPECT_EQ(rht_nelems(&ht), 0u);
    EXPECT_LE(rht_size(&ht), 64u); // shrunk back after the last drain
    rhashtable_destroy(&ht);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), live - 1); // the table itself was counted in `live`
}

// Inserters racing the worker on a table that keeps growing: every
// insertion lands, none twice.
TEST(RhtConcurrent, InsertersRaceTheWorker)
{
    constexpr u32 PER_THREAD = 20000;
    constexpr int THREADS = 3;
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &tobj_params), 0);
    std::vector<tobj> objs(PER_THREAD * THREADS);
    std::atomic<int> done{0};
    std::atomic<long> bad{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < PER_THREAD; i++) {
                tobj &o = objs[t * PER_THREAD + i];
                o.key = t * PER_THREAD + i;
                if (rhashtable_lookup_insert_fast(&ht, &o.node, ht.p))
                    bad++;
                // A duplicate of an earlier key of this thread must be refused.
                if (i % 97 == 0 && i) {
                    tobj dup{};
                    dup.key = t * PER_THREAD + i / 2;
                    if (rhashtable_lookup_insert_fast(&ht, &dup.node, ht.p) != -EEXIST)
                        bad++;
                }
            }
            done++;
        });
    }
    threads.emplace_back([&] {
        while (done < THREADS) {
            flush_scheduled_work();
            host_rcu_flush();
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    rht_settle();
    EXPECT_EQ(rht_nelems(&ht), PER_THREAD * THREADS);
    EXPECT_GE(rht_size(&ht), 65536u);
    for (u32 k = 0; k < PER_THREAD * THREADS; k += 7)
        EXPECT_EQ(tobj_lookup(&ht, k), &objs[k]);
    rhashtable_destroy(&ht);
    host_rcu_flush();
}

} // namespace
