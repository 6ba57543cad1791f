// Table set-up, the insertion and removal paths, resizing thresholds, the
// forced rehash paths, nested tables, rhltables and destruction.
#include "rht_env.h"

namespace {

// Objects owned by a test; freed at the end (after the table is gone).
struct pool {
    std::vector<std::unique_ptr<tobj>> objs;
    tobj *make(u32 key)
    {
        objs.push_back(std::make_unique<tobj>());
        tobj *o = objs.back().get();
        o->key = key;
        o->magic = TOBJ_MAGIC;
        return o;
    }
};

class RhtTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = host_live_allocs(); }
    void TearDown() override
    {
        host_fail_alloc_after(-1);
        if (inited_)
            rhashtable_destroy(&ht_);
        host_rcu_flush();
        EXPECT_EQ(host_live_allocs(), live_);
    }
    void init(const rhashtable_params &p)
    {
        ASSERT_EQ(rhashtable_init(&ht_, &p), 0);
        inited_ = true;
    }
    int insert(tobj *o) { return rhashtable_lookup_insert_fast(&ht_, &o->node, ht_.p); }
    int remove(tobj *o) { return rhashtable_remove_fast(&ht_, &o->node, ht_.p); }

    struct rhashtable ht_;
    bool inited_ = false;
    long live_ = 0;
    pool pool_;
};

u32 identity_hash(const void *key, u32 len, u32 seed) { return *static_cast<const u32 *>(key); }

// Everything lands in bucket 0 while the table's seed is the pinned one.
constexpr u32 COLLIDING_SEED = 0x5eed0001;
u32 colliding_hash(const void *key, u32 len, u32 seed)
{
    return seed == COLLIDING_SEED ? 0 : jhash(key, len, seed);
}

TEST_F(RhtTest, InitNormalisesParameters)
{
    struct row {
        rhashtable_params p;
        unsigned int size, min_size, max_size, max_elems;
    };
    const row rows[] = {
        { { .nelem_hint = 48, .key_len = 4 }, 64, 4, 0, 1u << 31 },
        { { .nelem_hint = 49, .key_len = 4 }, 128, 4, 0, 1u << 31 },
        { { .key_len = 4 }, 64, 4, 0, 1u << 31 },
        { { .key_len = 4, .min_size = 100 }, 128, 128, 0, 1u << 31 },
        { { .nelem_hint = 3, .key_len = 4 }, 4, 4, 0, 1u << 31 },
        { { .key_len = 4, .max_size = 1000 }, 64, 4, 512, 1024 },
        { { .key_len = 4, .max_size = 1u << 31 }, 64, 4, 1u << 31, 1u << 31 },
        // Rounding 40000 up does not fit the 16-bit field: the largest
        // power of two that does is kept rather than a wrapped 0.
        { { .key_len = 4, .min_size = 40000 }, 32768, 32768, 0, 1u << 31 },
    };
    for (const row &r : rows) {
        struct rhashtable ht;
        ASSERT_EQ(rhashtable_init(&ht, &r.p), 0);
        EXPECT_EQ(ht.tbl->size, r.size) << r.p.nelem_hint << " " << r.p.min_size;
        EXPECT_EQ(ht.p.min_size, r.min_size);
        EXPECT_EQ(ht.p.max_size, r.max_size);
        EXPECT_EQ(ht.max_elems, r.max_elems);
        EXPECT_EQ(ht.tbl->nest, 0u);
        EXPECT_EQ(ht.tbl->future_tbl, nullptr);
        rhashtable_destroy(&ht);
    }
}

TEST_F(RhtTest, InitPicksHashAndRejectsIncompleteParameters)
{
    struct rhashtable ht;
    rhashtable_params p = { .key_len = 8 };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.key_len, 2u); // words for the word hash
    EXPECT_EQ(ht.p.hashfn, rhashtable_jhash2);
    rhashtable_destroy(&ht);

    p = { .key_len = 6 };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.key_len, 6u);
    const u8 key[6] = { 1, 2, 3, 4, 5, 6 };
    EXPECT_EQ(ht.p.hashfn(key, 6, 99), jhash(key, 6, 99));
    rhashtable_destroy(&ht);

    p = { .key_len = 4, .hashfn = identity_hash };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.key_len, 4u); // a user hash gets bytes
    rhashtable_destroy(&ht);

    p = {};
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p = { .obj_hashfn = identity_hash };
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
}

TEST_F(RhtTest, InitFallsBackToMinimumTable)
{
    rhashtable_params p = tobj_params;
    p.nelem_hint = 1000;
    host_fail_alloc_after(0);
    init(p);
    EXPECT_EQ(rht_size(&ht_), 4u);
    // The small table still works and grows.
    for (u32 k = 0; k < 100; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    rht_settle();
    EXPECT_GE(rht_size(&ht_), 128u);
    for (u32 k = 0; k < 100; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr);
}

TEST_F(RhtTest, InsertLookupRemoveAndDuplicates)
{
    init(tobj_params);
    tobj *a = pool_.make(7), *b = pool_.make(7), *c = pool_.make(8);
    EXPECT_EQ(insert(a), 0);
    EXPECT_EQ(insert(b), -EEXIST);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht_, &b->node, ht_.p), a);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht_, &c->node, ht_.p), nullptr);
    EXPECT_EQ(tobj_lookup(&ht_, 7), a);
    EXPECT_EQ(tobj_lookup(&ht_, 8), c);
    EXPECT_EQ(tobj_lookup(&ht_, 9), nullptr);
    EXPECT_EQ(rht_nelems(&ht_), 2u);

    EXPECT_EQ(remove(b), -ENOENT);
    EXPECT_EQ(remove(a), 0);
    EXPECT_EQ(remove(a), -ENOENT);
    EXPECT_EQ(tobj_lookup(&ht_, 7), nullptr);
    EXPECT_EQ(rht_nelems(&ht_), 1u);

    // The plain insert does not look for the key.
    EXPECT_EQ(rhashtable_insert_fast(&ht_, &a->node, ht_.p), 0);
    EXPECT_EQ(rhashtable_insert_fast(&ht_, &b->node, ht_.p), 0);
    EXPECT_EQ(rht_nelems(&ht_), 3u);
}

TEST_F(RhtTest, ReplaceKeepsThePlaceOnTheChain)
{
    init(tobj_params);
    for (u32 k = 0; k < 40; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    tobj *old = tobj_lookup(&ht_, 21);
    tobj *repl = pool_.make(21), *other = pool_.make(22), *absent = pool_.make(21);
    EXPECT_EQ(rhashtable_replace_fast(&ht_, &old->node, &repl->node, ht_.p), 0);
    EXPECT_EQ(tobj_lookup(&ht_, 21), repl);
    EXPECT_EQ(rhashtable_replace_fast(&ht_, &old->node, &absent->node, ht_.p), -ENOENT);
    // A different key may hash elsewhere; either way the table is intact.
    int err = rhashtable_replace_fast(&ht_, &repl->node, &other->node, ht_.p);
    EXPECT_TRUE(err == -EINVAL || err == 0);
    if (err == -EINVAL)
        EXPECT_EQ(tobj_lookup(&ht_, 21), repl);
    for (u32 k = 0; k < 40; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr) << k;
}

TEST_F(RhtTest, ObjectHashTablesTakeTheKeySeparately)
{
    rhashtable_params p = tobj_params;
    p.obj_hashfn = [](const void *obj, u32 len, u32 seed) {
        return jhash(&static_cast<const tobj *>(obj)->key, 4, seed);
    };
    p.hashfn = [](const void *key, u32 len, u32 seed) { return jhash(key, 4, seed); };
    p.obj_cmpfn = [](struct rhashtable_compare_arg *arg, const void *obj) {
        return (int)(*static_cast<const u32 *>(arg->key) != static_cast<const tobj *>(obj)->key);
    };
    init(p);
    tobj *a = pool_.make(5), *b = pool_.make(5);
    EXPECT_EQ(rhashtable_lookup_insert_key(&ht_, &a->key, &a->node, ht_.p), 0);
    EXPECT_EQ(rhashtable_lookup_insert_key(&ht_, &b->key, &b->node, ht_.p), -EEXIST);
    EXPECT_EQ(rhashtable_lookup_get_insert_key(&ht_, &b->key, &b->node, ht_.p), a);
    EXPECT_EQ(tobj_lookup(&ht_, 5), a);
}

// The worker grows past 75 % and, with automatic shrinking, shrinks below
// 30 % to the element count with half again of room.
TEST_F(RhtTest, GrowAndShrinkThresholds)
{
    rhashtable_params p = tobj_params;
    p.automatic_shrinking = true;
    init(p);
    std::vector<tobj *> objs;
    for (u32 k = 0; k < 48; k++) {
        objs.push_back(pool_.make(k));
        ASSERT_EQ(insert(objs.back()), 0);
    }
    EXPECT_FALSE(work_pending(&ht_.run_work));
    objs.push_back(pool_.make(48));
    ASSERT_EQ(insert(objs.back()), 0);
    EXPECT_TRUE(work_pending(&ht_.run_work));
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), 128u);

    // 128 * 3 / 10 = 38: removing down to 38 entries queues nothing.
    while (objs.size() > 38) {
        ASSERT_EQ(remove(objs.back()), 0);
        objs.pop_back();
    }
    EXPECT_FALSE(work_pending(&ht_.run_work));
    ASSERT_EQ(remove(objs.back()), 0);
    objs.pop_back();
    EXPECT_TRUE(work_pending(&ht_.run_work));
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), 64u); // roundup(37 * 3 / 2)

    // Emptied, it shrinks to min_size and stays usable.
    for (tobj *o : objs)
        ASSERT_EQ(remove(o), 0);
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), 4u);
    EXPECT_EQ(insert(objs[0]), 0);
    EXPECT_EQ(tobj_lookup(&ht_, objs[0]->key), objs[0]);
}

TEST_F(RhtTest, NoShrinkWithoutAutomaticShrinking)
{
    init(tobj_params);
    std::vector<tobj *> objs;
    for (u32 k = 0; k < 200; k++) {
        objs.push_back(pool_.make(k));
        ASSERT_EQ(insert(objs.back()), 0);
    }
    rht_settle();
    unsigned int grown = rht_size(&ht_);
    EXPECT_GE(grown, 256u);
    for (tobj *o : objs)
        ASSERT_EQ(remove(o), 0);
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), grown);
}

// A 17th entry on one chain forces a same-size rehash with a new seed,
// attached by the inserter itself; the worker then spreads the chain.
TEST_F(RhtTest, LongChainForcesSameSizeRehash)
{
    rhashtable_params p = tobj_params;
    p.hashfn = colliding_hash;
    rht_env_set_next_seed(COLLIDING_SEED);
    init(p);
    ASSERT_EQ(ht_.tbl->hash_rnd, COLLIDING_SEED);
    for (u32 k = 0; k < 16; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    EXPECT_EQ(rht_longest_chain(ht_.tbl), 16u);
    EXPECT_EQ(ht_.tbl->future_tbl, nullptr);

    ASSERT_EQ(insert(pool_.make(16)), 0);
    struct bucket_table *next = ht_.tbl->future_tbl;
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->size, 64u);
    EXPECT_NE(next->hash_rnd, COLLIDING_SEED);
    EXPECT_TRUE(work_pending(&ht_.run_work));
    for (u32 k = 0; k <= 16; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr) << k;
    // A duplicate is still found across both tables.
    EXPECT_EQ(insert(pool_.make(3)), -EEXIST);

    rht_settle();
    EXPECT_EQ(ht_.tbl, next);
    EXPECT_EQ(ht_.tbl->future_tbl, nullptr);
    EXPECT_LT(rht_longest_chain(ht_.tbl), 16u);
    EXPECT_EQ(rht_nelems(&ht_), 17u);
    for (u32 k = 0; k <= 16; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr) << k;
}

// A table more than full (the worker never ran) is doubled on the spot.
TEST_F(RhtTest, OverfullTableDoublesOnInsert)
{
    init(tobj_params);
    for (u32 k = 0; k < 65; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    EXPECT_EQ(ht_.tbl->future_tbl, nullptr);
    ASSERT_EQ(insert(pool_.make(65)), 0); // 65 > 64 entries already
    ASSERT_NE(ht_.tbl->future_tbl, nullptr);
    EXPECT_EQ(ht_.tbl->future_tbl->size, 128u);
    for (u32 k = 66; k < 90; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    for (u32 k = 0; k < 90; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr) << k;
    rht_settle();
    EXPECT_GE(rht_size(&ht_), 128u);
    EXPECT_EQ(rht_nelems(&ht_), 90u);
    for (u32 k = 0; k < 90; k++)
        EXPECT_NE(tobj_lookup(&ht_, k), nullptr) << k;
}

TEST_F(RhtTest, OverfullWithoutMemoryFailsWithENOMEM)
{
    init(tobj_params);
    for (u32 k = 0; k < 65; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    // 128 buckets is too small for the nested form: no table at all.
    host_fail_all_allocs(true);
    tobj *o = pool_.make(65);
    EXPECT_EQ(insert(o), -ENOMEM);
    host_fail_all_allocs(false);
    EXPECT_EQ(tobj_lookup(&ht_, 65), nullptr);
    EXPECT_TRUE(work_pending(&ht_.run_work)); // the worker retries where it may sleep
    rht_settle();
    EXPECT_EQ(insert(o), 0);
    EXPECT_EQ(rht_nelems(&ht_), 66u);
}

TEST_F(RhtTest, MaxSizeCapsBucketsAndElements)
{
    rhashtable_params p = tobj_params;
    p.max_size = 1000;
    init(p);
    for (u32 k = 0; k < 1024; k++) {
        ASSERT_EQ(insert(pool_.make(k)), 0) << k;
        if (k % 64 == 0)
            rht_settle();
    }
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), 512u);
    EXPECT_EQ(insert(pool_.make(5000)), -E2BIG);
    EXPECT_EQ(tobj_lookup(&ht_, 5000), nullptr);
    EXPECT_EQ(rht_nelems(&ht_), 1024u);
    rht_settle();
    EXPECT_EQ(rht_size(&ht_), 512u);
}

// When the doubled table cannot be had in one block without sleeping, it
// is built nested; lookups read missing pages as empty buckets; the worker
// then replaces it with a flat table.
TEST_F(RhtTest, NestedTableBuiltOnAtomicFailureThenReplaced)
{
    rhashtable_params p = tobj_params;
    p.hashfn = identity_hash;
    p.nelem_hint = 768;
    init(p);
    ASSERT_EQ(rht_size(&ht_), 1024u);
    // Even keys only: with one top-level bit the odd half of the nested
    // table never gets a page.
    std::vector<tobj *> objs;
    for (u32 k = 0; k < 2 * 1025; k += 2) {
        objs.push_back(pool_.make(k));
        ASSERT_EQ(insert(objs.back()), 0);
    }
    ASSERT_EQ(ht_.tbl->future_tbl, nullptr);
    host_fail_alloc_after(0); // the flat 2048-bucket table
    objs.push_back(pool_.make(2 * 1025));
    ASSERT_EQ(insert(objs.back()), 0);
    struct bucket_table *nested = ht_.tbl->future_tbl;
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->size, 2048u);
    EXPECT_EQ(nested->nest, 1u); // ((11 - 1) mod 10) + 1

    for (u32 k = 2 * 1026; k < 2 * 1100; k += 2) {
        objs.push_back(pool_.make(k));
        ASSERT_EQ(insert(objs.back()), 0);
    }
    EXPECT_EQ(__rht_bucket_nested(nested, 1), nullptr);
    EXPECT_NE(__rht_bucket_nested(nested, 0), nullptr);
    EXPECT_EQ(rht_ptr(rht_bucket_nested(nested, 1)), RHT_NULLS_MARKER(rht_bucket_nested(nested, 1)));
    for (tobj *o : objs)
        EXPECT_EQ(tobj_lookup(&ht_, o->key), o) << o->key;
    for (u32 k = 1; k < 2 * 1100; k += 64)
        EXPECT_EQ(tobj_lookup(&ht_, k), nullptr) << k;
    tobj *odd = pool_.make(3);
    EXPECT_EQ(remove(odd), -ENOENT);

    // A missing page that cannot be allocated fails that insertion only.
    host_fail_alloc_after(0);
    EXPECT_LT(insert(odd), 0);
    host_fail_alloc_after(-1);
    EXPECT_EQ(tobj_lookup(&ht_, 3), nullptr);
    EXPECT_EQ(insert(odd), 0);
    objs.push_back(odd);
    EXPECT_NE(__rht_bucket_nested(nested, 1), nullptr);

    ASSERT_EQ(remove(objs[5]), 0);
    objs.erase(objs.begin() + 5);

    rht_settle();
    EXPECT_EQ(ht_.tbl->nest, 0u);
    EXPECT_EQ(ht_.tbl->future_tbl, nullptr);
    EXPECT_GE(rht_size(&ht_), 2048u);
    EXPECT_EQ(rht_nelems(&ht_), objs.size());
    for (tobj *o : objs)
        EXPECT_EQ(tobj_lookup(&ht_, o->key), o) << o->key;
}

// A table of 2^21 buckets has three levels: 1 top bit, then 10 bits for
// the middle page and 10 for the page of buckets. Pages appear only where
// something was inserted, and destruction frees all of them.
TEST_F(RhtTest, ThreeLevelNestedIndexing)
{
    init(tobj_params);
    auto *tbl = static_cast<struct bucket_table *>(kzalloc(sizeof(struct bucket_table) + sizeof(void *), GFP_KERNEL));
    tbl->size = 1u << 21;
    tbl->nest = 1; // ((21 - 1) mod 10) + 1
    INIT_LIST_HEAD(&tbl->walkers);
    tbl->buckets[0] = static_cast<struct rhash_lock_head *>(kzalloc(RHT_NEST_ENTRIES * sizeof(void *), GFP_KERNEL));
    ht_.tbl->future_tbl = tbl; // the destroy at the end frees it

    const u32 hashes[] = { 0, 1u << 11, 2, 1, (1u << 21) - 1, 1 | 6u << 11 };
    const long new_pages[] = { 2, 0, 1, 2, 1, 0 };
    struct rhash_lock_head **empty = rht_bucket_nested(tbl, 0);
    std::set<struct rhash_lock_head **> seen;
    for (size_t i = 0; i < std::size(hashes); i++) {
        if (new_pages[i]) {
            EXPECT_EQ(__rht_bucket_nested(tbl, hashes[i]), nullptr) << hashes[i];
            EXPECT_EQ(rht_bucket_nested(tbl, hashes[i]), empty);
        }
        long before = host_live_allocs();
        struct rhash_lock_head **bkt = rht_bucket_nested_insert(&ht_, tbl, hashes[i]);
        ASSERT_NE(bkt, nullptr);
        EXPECT_EQ(host_live_allocs() - before, new_pages[i]) << hashes[i];
        EXPECT_EQ(rht_bucket_nested_insert(&ht_, tbl, hashes[i]), bkt);
        EXPECT_EQ(__rht_bucket_nested(tbl, hashes[i]), bkt);
        EXPECT_EQ(*bkt, nullptr);
        EXPECT_TRUE(seen.insert(bkt).second);
    }
    // Hashes 0 and 2^11 differ only in the bottom index: neighbours.
    EXPECT_EQ(rht_bucket_nested(tbl, 1u << 11), rht_bucket_nested(tbl, 0) + 1);
    // Top bit 1 and middle index 0 like hash 1: the same bottom page.
    EXPECT_EQ(rht_bucket_nested(tbl, 1 | 6u << 11), rht_bucket_nested(tbl, 1) + 6);

    // With the middle page missing the allocation fails cleanly.
    host_fail_alloc_after(0);
    EXPECT_EQ(rht_bucket_nested_insert(&ht_, tbl, 4), nullptr);
    EXPECT_EQ(rht_bucket_nested(tbl, 4), empty);
}

// Destroying in the middle of a rehash frees every object exactly once.
TEST_F(RhtTest, FreeAndDestroyCoversEveryTable)
{
    init(tobj_params);
    for (u32 k = 0; k < 100; k++)
        ASSERT_EQ(insert(pool_.make(k)), 0);
    ASSERT_NE(ht_.tbl->future_tbl, nullptr);
    std::map<u32, int> freed;
    rhashtable_free_and_destroy(
        &ht_, [](void *ptr, void *arg) { (*static_cast<std::map<u32, int> *>(arg))[static_cast<tobj *>(ptr)->key]++; },
        &freed);
    inited_ = false;
    ASSERT_EQ(freed.size(), 100u);
    for (auto &[k, n] : freed)
        EXPECT_EQ(n, 1) << k;
}

class RhlTest : public RhtTest {
protected:
    void init_list()
    {
        ASSERT_EQ(rhltable_init(&hlt_, &tobj_list_params), 0);
        inited_l_ = true;
    }
    void TearDown() override
    {
        if (inited_l_)
            rhltable_destroy(&hlt_);
        RhtTest::TearDown();
    }
    int insert_l(tobj *o) { return rhltable_insert(&hlt_, &o->lnode, tobj_list_params); }
    int remove_l(tobj *o) { return rhltable_remove(&hlt_, &o->lnode, tobj_list_params); }
    std::vector<tobj *> members(u32 key)
    {
        std::vector<tobj *> out;
        struct rhlist_head *pos;
        tobj *t;
        rcu_read_lock();
        rhl_for_each_entry_rcu(t, pos, rhltable_lookup(&hlt_, &key, tobj_list_params), lnode)
            out.push_back(t);
        rcu_read_unlock();
        return out;
    }
    struct rhltable hlt_;
    bool inited_l_ = false;
};

TEST_F(RhlTest, DuplicatesFormPerKeyListNewestFirst)
{
    init_list();
    EXPECT_TRUE(hlt_.ht.rhlist);
    tobj *a = pool_.make(1), *b = pool_.make(1), *c = pool_.make(1), *d = pool_.make(2);
    for (tobj *o : { a, d, b, c })
        ASSERT_EQ(insert_l(o), 0);
    EXPECT_EQ(members(1), (std::vector<tobj *>{ c, b, a }));
    EXPECT_EQ(members(2), (std::vector<tobj *>{ d }));
    EXPECT_TRUE(members(3).empty());
    EXPECT_EQ(rht_nelems(&hlt_.ht), 2u); // chain entries, one per key

    EXPECT_EQ(remove_l(b), 0); // middle of the list
    EXPECT_EQ(members(1), (std::vector<tobj *>{ c, a }));
    EXPECT_EQ(remove_l(c), 0); // the chain entry: the next member takes its place
    EXPECT_EQ(members(1), (std::vector<tobj *>{ a }));
    EXPECT_EQ(remove_l(c), -ENOENT);
    EXPECT_EQ(rht_nelems(&hlt_.ht), 2u);
    EXPECT_EQ(remove_l(a), 0);
    EXPECT_TRUE(members(1).empty());
    EXPECT_EQ(rht_nelems(&hlt_.ht), 1u);
    EXPECT_EQ(members(2), (std::vector<tobj *>{ d }));
}

TEST_F(RhlTest, ListsSurviveRehashAndAreFreedWhole)
{
    init_list();
    std::map<u32, size_t> count;
    for (u32 i = 0; i < 600; i++) {
        u32 key = i % 150;
        ASSERT_EQ(insert_l(pool_.make(key)), 0);
        count[key]++;
    }
    rht_settle();
    EXPECT_EQ(rht_nelems(&hlt_.ht), 150u);
    for (auto &[k, n] : count)
        EXPECT_EQ(members(k).size(), n) << k;

    size_t freed = 0;
    rhltable_free_and_destroy(&hlt_, [](void *, void *arg) { ++*static_cast<size_t *>(arg); }, &freed);
    inited_l_ = false;
    EXPECT_EQ(freed, 600u);
}

} // namespace
