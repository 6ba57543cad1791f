// Resizable hash table: bucket tables (flat and nested), the insertion slow
// path, the rehash worker and table retirement, walkers and destruction.
// The lock-free lookup and the fast insert/remove paths are inline in
// <norix/rhashtable.h>.
#include <norix/rhashtable.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/log2.h>
#include <norix/random.h>
#include <norix/slab.h>

// Default table size, and the least a table may shrink to.
static constexpr unsigned int HASH_DEFAULT_SIZE = 64;
static constexpr unsigned int HASH_MIN_SIZE = 4;
// The largest power of two the u16 min_size can hold.
static constexpr unsigned int HASH_MAX_MIN_SIZE = 1u << 15;

// One level of a nested table: a page of child pointers, or of bucket words
// at the bottom level.
union nested_table {
    union nested_table *table;
    struct rhash_lock_head *bucket;
};

static constexpr size_t NESTED_PAGE_BYTES = RHT_NEST_ENTRIES * sizeof(union nested_table);

using rcu_callback_t = void (*)(struct callback_head *);

// The rcu.func value of a table not yet queued for freeing.
static inline rcu_callback_t rht_rcu_unqueued()
{
    return reinterpret_cast<rcu_callback_t>(~0UL);
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
    return jhash2(static_cast<const u32 *>(key), length, seed);
}

static u32 rht_random_seed()
{
    u32 seed;
    get_random_bytes(&seed, sizeof(seed));
    return seed;
}

static inline union nested_table *nested_table_load(union nested_table *const *slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

static inline union nested_table *nested_table_top(const struct bucket_table *tbl)
{
    return nested_table_load(reinterpret_cast<union nested_table *const *>(&tbl->buckets[0]));
}

// Free the subtree below `slot`, whose pages cover `size` buckets.
static void nested_table_free(union nested_table *slot, unsigned int size)
{
    union nested_table *ntbl = slot->table;

    if (!ntbl)
        return;
    if (size > RHT_NEST_ENTRIES) {
        size >>= RHT_NEST_SHIFT;
        for (unsigned int i = 0; i < RHT_NEST_ENTRIES; i++)
            nested_table_free(ntbl + i, size);
    }
    kfree(ntbl);
}

static void nested_bucket_table_free(const struct bucket_table *tbl)
{
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1u << tbl->nest;
    union nested_table *top = nested_table_top(tbl);

    for (unsigned int i = 0; i < len; i++)
        nested_table_free(top + i, size);
    kfree(top);
}

static void bucket_table_free(const struct bucket_table *tbl)
{
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kvfree(tbl);
}

static void bucket_table_free_rcu(struct callback_head *head)
{
    bucket_table_free(container_of(head, struct bucket_table, rcu));
}

// The page below `prev`, allocating it when missing. Concurrent inserters
// race with a compare-exchange; the loser frees its page.
static union nested_table *nested_table_alloc(union nested_table **prev)
{
    union nested_table *ntbl = nested_table_load(prev);

    if (ntbl)
        return ntbl;
    // A zeroed page is a page of empty buckets as well as of null children.
    ntbl = static_cast<union nested_table *>(kzalloc(NESTED_PAGE_BYTES, GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    union nested_table *expected = nullptr;
    if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return ntbl;
    kfree(ntbl);
    return expected;
}

static struct bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
    if (nbuckets < (1u << (RHT_NEST_SHIFT + 1)))
        return nullptr;

    auto *tbl = static_cast<struct bucket_table *>(
        kzalloc(sizeof(struct bucket_table) + sizeof(struct rhash_lock_head *), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(reinterpret_cast<union nested_table **>(&tbl->buckets[0]))) {
        kfree(tbl);
        return nullptr;
    }
    tbl->nest = (ilog2(nbuckets) - 1) % RHT_NEST_SHIFT + 1;
    return tbl;
}

// A table of `nbuckets` empty buckets. Without permission to sleep a large
// table that cannot be had in one block is built nested, page by page.
static struct bucket_table *bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
    struct bucket_table *tbl = nullptr;
    size_t bytes;

    if (!__builtin_mul_overflow(nbuckets, sizeof(tbl->buckets[0]), &bytes) &&
        !__builtin_add_overflow(bytes, sizeof(*tbl), &bytes))
        tbl = static_cast<struct bucket_table *>(kvzalloc(bytes, gfp));
    if (!tbl && !gfpflags_allow_blocking(gfp))
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;

    tbl->size = nbuckets;
    INIT_LIST_HEAD(&tbl->walkers);
    tbl->rcu.next = nullptr;
    tbl->rcu.func = rht_rcu_unqueued();
    tbl->future_tbl = nullptr;
    tbl->hash_rnd = rht_random_seed();
    // Zeroed bucket words are empty, unlocked buckets.
    return tbl;
}

static struct bucket_table *rhashtable_last_table(struct rhashtable *ht, struct bucket_table *tbl)
{
    struct bucket_table *next;

    while ((next = rcu_dereference(tbl->future_tbl)))
        tbl = next;
    return tbl;
}

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    union nested_table *ntbl = nested_table_top(tbl);

    ntbl = nested_table_load(&ntbl[index].table);
    while (ntbl && size > RHT_NEST_ENTRIES) {
        index = subhash & (RHT_NEST_ENTRIES - 1);
        ntbl = nested_table_load(&ntbl[index].table);
        size >>= RHT_NEST_SHIFT;
        subhash >>= RHT_NEST_SHIFT;
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[subhash].bucket;
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
    // Stands for every bucket whose page is missing: always empty, never
    // locked (writers use the insert form, which allocates the page).
    static struct rhash_lock_head *rhnull;
    struct rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);

    return bkt ? bkt : &rhnull;
}

struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
                                                  unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    union nested_table *ntbl = nested_table_top(tbl);

    hash >>= tbl->nest;
    ntbl = nested_table_alloc(&ntbl[index].table);
    while (ntbl && size > RHT_NEST_ENTRIES) {
        index = hash & (RHT_NEST_ENTRIES - 1);
        size >>= RHT_NEST_SHIFT;
        hash >>= RHT_NEST_SHIFT;
        ntbl = nested_table_alloc(&ntbl[index].table);
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[hash].bucket;
}

// Move the last entry of the old bucket `bkt` (locked by the caller) into
// the newest table. 0 when one moved, -ENOENT when the chain is empty,
// -EAGAIN when the newest table is nested (the worker replaces it first).
static int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head **bkt)
{
    struct bucket_table *old_tbl = ht->tbl;
    struct bucket_table *new_tbl = rhashtable_last_table(ht, old_tbl);
    struct rhash_head **pprev = nullptr;
    struct rhash_head *entry, *next = nullptr;

    if (new_tbl->nest)
        return -EAGAIN;

    entry = rht_ptr(bkt);
    if (rht_is_a_nulls(entry))
        return -ENOENT;
    // Taking the tail leaves the rest of the chain linked as it was; a
    // reader standing on the moved entry ends on the new table's marker and
    // restarts its bucket.
    for (;;) {
        next = entry->next;
        if (rht_is_a_nulls(next))
            break;
        pprev = &entry->next;
        entry = next;
    }

    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
    struct rhash_lock_head **new_bkt = &new_tbl->buckets[new_hash];
    unsigned long flags = rht_lock_nested(new_tbl, new_bkt);

    entry->next = rht_ptr(new_bkt);
    rht_assign_unlock(new_tbl, new_bkt, entry, flags);

    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(bkt, next); // keeps the old bucket's lock bit
    return 0;
}

static int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
    struct bucket_table *old_tbl = ht->tbl;
    struct rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
    unsigned long flags;
    int err;

    if (!bkt)
        return 0;
    flags = rht_lock(old_tbl, bkt);
    while (!(err = rhashtable_rehash_one(ht, bkt)))
        ;
    if (err == -ENOENT)
        err = 0;
    rht_unlock(old_tbl, bkt, flags);
    return err;
}

// Hang `new_tbl` behind `old_tbl`; insertions go there from now on. Only
// one table can be attached: -EEXIST when another already is.
static int rhashtable_rehash_attach(struct rhashtable *ht, struct bucket_table *old_tbl,
                                    struct bucket_table *new_tbl)
{
    struct bucket_table *expected = nullptr;

    if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        return -EEXIST;
    return 0;
}

// Move every entry of the current table into the tables behind it, publish
// the next one and retire the current one. Mutex held.
static int rhashtable_rehash_table(struct rhashtable *ht)
{
    struct bucket_table *old_tbl = ht->tbl;
    struct bucket_table *new_tbl = old_tbl->future_tbl;
    struct rhashtable_walker *walker;

    if (!new_tbl)
        return 0;
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        int err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
    }

    rcu_assign_pointer(ht->tbl, new_tbl);

    // Parked walkers restart on the new table. Queueing the free under the
    // same lock lets rhashtable_walk_stop tell from rcu.func whether it may
    // still park on the old table.
    spin_lock(&ht->lock);
    list_for_each_entry(walker, &old_tbl->walkers, list)
        walker->tbl = nullptr;
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    spin_unlock(&ht->lock);

    return READ_ONCE(new_tbl->future_tbl) ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
    struct bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
    int err;

    if (!new_tbl)
        return -ENOMEM;
    err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

// Shrink to fit the element count with room to grow by half; never below
// min_size, and never to a size not below the current one.
static int rhashtable_shrink(struct rhashtable *ht)
{
    struct bucket_table *old_tbl = ht->tbl;
    unsigned int nelems = atomic_read(&ht->nelems);
    unsigned int size = 0;

    if (nelems)
        size = roundup_pow_of_two(nelems * 3 / 2);
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (old_tbl->future_tbl)
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

static void rht_deferred_worker(struct work_struct *work)
{
    struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
    struct bucket_table *tbl;
    int err = 0;

    mutex_lock(&ht->mutex);
    tbl = rhashtable_last_table(ht, ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        if (!err)
            err = nerr;
    }
    mutex_unlock(&ht->mutex);

    if (err)
        schedule_work(&ht->run_work);
}

// The insertion found a chain too long or the table too full: attach a
// table (twice the size if above 75 %, else the same size with a new seed)
// without sleeping. 0 when a table now hangs behind `tbl`.
static int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
    struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
    struct bucket_table *new_tbl;
    unsigned int size = tbl->size;
    int err = -EBUSY;

    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl) // only one same-size rehash at a time
        goto fail;

    err = -ENOMEM;
    new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
    if (!new_tbl)
        goto fail;
    err = rhashtable_rehash_attach(ht, tbl, new_tbl);
    if (err) {
        bucket_table_free(new_tbl);
        if (err == -EEXIST)
            err = 0;
    } else {
        schedule_work(&ht->run_work);
    }
    return err;

fail:
    // Someone else attached a table meanwhile: the retry will use it.
    if (likely(rcu_dereference(tbl->future_tbl)))
        return 0;
    // Let the worker try again where it may sleep.
    if (err == -ENOMEM)
        schedule_work(&ht->run_work);
    return err;
}

// Look for `key` in the locked bucket. Returns the existing object (plain
// table), null when `obj` joined the key's list (rhltable), or an error:
// -EAGAIN if the chain is too long to add to, -ENOENT if the key is absent.
static void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
                                   struct bucket_table *tbl, const void *key, struct rhash_head *obj)
{
    struct rhash_head **pprev = nullptr;
    struct rhash_head *head;
    int elasticity = RHT_ELASTICITY;

    for (head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_key_differs(ht, key, rht_obj(ht, head))) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);

        struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
        struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);
        list->next = plist;
        obj->next = head->next;
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    return ERR_PTR(elasticity <= 0 ? -EAGAIN : -ENOENT);
}

// Link `obj` at the head of the locked bucket when the lookup found no
// equal key. Returns null when linked, the newer table to try next, or an
// error pointer (-EEXIST: the lookup already settled it; -E2BIG; -EAGAIN).
static struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
                                                  struct bucket_table *tbl, struct rhash_head *obj, void *data)
{
    struct bucket_table *new_tbl;

    if (!IS_ERR_OR_NULL(data))
        return static_cast<struct bucket_table *>(ERR_PTR(-EEXIST));
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return static_cast<struct bucket_table *>(ERR_CAST(data));

    new_tbl = rcu_dereference(tbl->future_tbl);
    if (new_tbl)
        return new_tbl;
    if (PTR_ERR(data) != -ENOENT)
        return static_cast<struct bucket_table *>(ERR_CAST(data));
    if (unlikely(rht_grow_above_max(ht, tbl)))
        return static_cast<struct bucket_table *>(ERR_PTR(-E2BIG));
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return static_cast<struct bucket_table *>(ERR_PTR(-EAGAIN));

    obj->next = rht_ptr(bkt);
    if (ht->rhlist)
        container_of(obj, struct rhlist_head, rhead)->next = nullptr;
    rht_assign_locked(bkt, obj);
    return nullptr;
}

static void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
    struct bucket_table *new_tbl = rcu_dereference(ht->tbl);
    struct bucket_table *tbl;
    void *data;

    do {
        tbl = new_tbl;
        unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        struct rhash_lock_head **bkt;

        // A table being rehashed only needs existing pages: the object goes
        // to a newer table anyway.
        if (rcu_dereference(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash);
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            new_tbl = rcu_dereference(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
            continue;
        }

        unsigned long flags = rht_lock(tbl, bkt);
        data = rhashtable_lookup_one(ht, bkt, tbl, key, obj);
        new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
        bool inserted = data && !new_tbl;
        if (inserted)
            atomic_inc(&ht->nelems);
        if (PTR_ERR(new_tbl) != -EEXIST)
            data = ERR_CAST(new_tbl);
        rht_unlock(tbl, bkt, flags);

        if (inserted && rht_grow_above_75(ht, tbl))
            schedule_work(&ht->run_work);
    } while (!IS_ERR_OR_NULL(new_tbl));

    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
    void *data;

    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

static unsigned int rounded_hashtable_size(const struct rhashtable_params *params)
{
    unsigned int size;

    if (params->nelem_hint)
        size = roundup_pow_of_two(params->nelem_hint * 4 / 3);
    else
        size = HASH_DEFAULT_SIZE;
    return size > params->min_size ? size : params->min_size;
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
    struct bucket_table *tbl;
    unsigned int size;

    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    ht->p = *params;

    // Rounding up a min_size above 2^15 would not fit the field.
    if (params->min_size) {
        unsigned long min = roundup_pow_of_two(params->min_size);
        ht->p.min_size = min < HASH_MAX_MIN_SIZE ? min : HASH_MAX_MIN_SIZE;
    }
    // Keep nelems far from overflow; a bounded table may hold two entries
    // per bucket on average.
    ht->max_elems = 1u << 31;
    if (params->max_size) {
        ht->p.max_size = rounddown_pow_of_two(params->max_size);
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    if (ht->p.min_size < HASH_MIN_SIZE)
        ht->p.min_size = HASH_MIN_SIZE;

    size = rounded_hashtable_size(&ht->p);

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = jhash;
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    // Initialisation must not fail for want of memory: fall back to the
    // smallest table with an allocation that waits for memory.
    tbl = bucket_table_alloc(size, GFP_KERNEL);
    if (unlikely(!tbl)) {
        tbl = bucket_table_alloc(ht->p.min_size, GFP_KERNEL | __GFP_NOFAIL);
        if (WARN_ON_ONCE(!tbl))
            return -ENOMEM;
    }

    atomic_set(&ht->nelems, 0);
    rcu_assign_pointer(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
    int err = rhashtable_init(&hlt->ht, params);

    if (err)
        return err;
    hlt->ht.rhlist = true;
    return 0;
}

static void rhashtable_free_one(struct rhashtable *ht, struct rhash_head *obj,
                                void (*free_fn)(void *ptr, void *arg), void *arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
    do {
        obj = &list->rhead;
        list = list->next; // read before free_fn may free it
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    struct bucket_table *tbl, *next_tbl;

    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex);
    // Entries not yet moved are in the older table, moved ones in a newer
    // one: every object is on exactly one chain.
    for (tbl = ht->tbl; tbl; tbl = next_tbl) {
        if (free_fn) {
            for (unsigned int i = 0; i < tbl->size; i++) {
                struct rhash_head *pos = rht_ptr(rht_bucket(tbl, i));
                while (!rht_is_a_nulls(pos)) {
                    struct rhash_head *next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                    pos = next;
                }
            }
        }
        next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
    }
    ht->tbl = nullptr;
    mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
    rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;

    guard<spinlock_t> g(&ht->lock);
    iter->walker.tbl = ht->tbl;
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
    guard<spinlock_t> g(&iter->ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
    struct rhashtable *ht = iter->ht;

    rcu_read_lock();
    {
        guard<spinlock_t> g(&ht->lock);
        if (iter->walker.tbl)
            list_del(&iter->walker.list);
    }

    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        // Our table was retired while we were stopped: start over. The
        // current entry is forgotten too: stepping on from it would resume
        // in whatever bucket the rehash moved it to and skip the buckets
        // before.
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        iter->p = nullptr;
        iter->list = nullptr;
        return -EAGAIN;
    }
    if (!iter->p)
        return 0;

    // Find the current entry again: the bucket may have changed while we
    // were outside the read-side section.
    unsigned int skip = 0;
    for (struct rhash_head *p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
         p = rht_next_rcu(p)) {
        if (!ht->rhlist) {
            skip++;
            if (p == iter->p) {
                iter->skip = skip;
                return 0;
            }
            continue;
        }
        for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
             list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
            skip++;
            if (list == iter->list) {
                iter->p = p;
                iter->skip = skip;
                return 0;
            }
        }
    }
    // Gone. Entries before it may have gone too, so counting `skip` from
    // the head could step over entries never returned: walk the bucket
    // again (some may come twice, none is missed).
    iter->p = nullptr;
    iter->skip = 0;
    return 0;
}

static void *rhashtable_walk_found(struct rhashtable_iter *iter, struct rhash_head *p, struct rhlist_head *list)
{
    iter->skip++;
    iter->p = p;
    iter->list = list;
    return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

// The object after the first `skip` of bucket `slot` onwards; at the end of
// the table continue in a newer one (-EAGAIN) or report the end (null).
static void *__rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
    struct bucket_table *tbl = iter->walker.tbl;
    struct rhashtable *ht = iter->ht;

    if (!tbl)
        return nullptr;

    for (; iter->slot < tbl->size; iter->slot++) {
        unsigned int skip = iter->skip;

        for (struct rhash_head *p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p);
             p = rht_next_rcu(p)) {
            if (!ht->rhlist) {
                if (!skip)
                    return rhashtable_walk_found(iter, p, nullptr);
                skip--;
                continue;
            }
            for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
                 list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
                if (!skip)
                    return rhashtable_walk_found(iter, p, list);
                skip--;
            }
        }
        iter->skip = 0;
    }

    iter->p = nullptr;
    smp_rmb(); // see any table attached before the last bucket was read
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
    struct rhlist_head *list = iter->list;
    struct rhash_head *p = iter->p;

    if (p) {
        if (!iter->ht->rhlist || !(list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE))) {
            p = rht_next_rcu(p);
            list = container_of(p, struct rhlist_head, rhead);
        }
        if (!rht_is_a_nulls(p))
            return rhashtable_walk_found(iter, p, list);
        // End of this bucket: look from the next one on.
        iter->skip = 0;
        iter->slot++;
    }
    return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
    struct rhashtable *ht = iter->ht;

    if (iter->p)
        return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
    // skip counts the last object returned; step back to find it again.
    if (iter->skip)
        iter->skip--;
    return __rhashtable_walk_find_next(iter);
}

// Whether `tbl` has been queued for freeing; its rcu.func says so.
static bool bucket_table_queued_for_free(struct bucket_table *tbl)
{
    rcu_callback_t func = READ_ONCE(tbl->rcu.func);

    if (func == bucket_table_free_rcu)
        return true;
    WARN_ON_ONCE(func != rht_rcu_unqueued());
    return false;
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
    struct bucket_table *tbl = iter->walker.tbl;

    if (tbl) {
        struct rhashtable *ht = iter->ht;
        guard<spinlock_t> g(&ht->lock);
        if (bucket_table_queued_for_free(tbl))
            iter->walker.tbl = nullptr; // do not park on a dying table
        else
            list_add(&iter->walker.list, &tbl->walkers);
    }
    rcu_read_unlock();
}
