#pragma once
// Resizable hash table: lookups run under RCU without locks while the table
// grows or shrinks in a worker. Writers lock one bucket (bit 0 of the bucket
// word). During a rehash a second table hangs off `future_tbl`; insertions
// go to the newest table, lookups and removals try each table in turn.
//
// The inline operations take the table's parameters again so that callers
// can pass the same constant record they gave rhashtable_init; they must
// be equal to it. The table works from its own normalised copy.
#include <norix/rhashtable-types.h>
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/irqflags.h>
#include <norix/jhash.h>
#include <norix/kernel.h>
#include <norix/preempt.h>
#include <norix/rcupdate.h>
#include <norix/string.h>
#include <asm/barrier.h>
#include <asm/processor.h>

struct bucket_table {
    unsigned int size;
    // 0: flat. Else the number of hash bits indexing the top page.
    unsigned int nest;
    u32 hash_rnd;
    struct list_head walkers;
    // func is all ones until the table is queued for freeing.
    struct callback_head rcu;
    struct bucket_table *future_tbl;
    // Flat: `size` bucket words. Nested: one pointer to the top page.
    struct rhash_lock_head *buckets[];
};

// Entries on one chain before an insertion forces a rehash with a new seed.
#define RHT_ELASTICITY 16u
// Index bits per page of a nested table (a page of 1024 pointers).
#define RHT_NEST_SHIFT 10u
#define RHT_NEST_ENTRIES (1u << RHT_NEST_SHIFT)

// The end-of-chain marker of the bucket at `bkt`.
static inline struct rhash_head *RHT_NULLS_MARKER(const void *bkt)
{
    return reinterpret_cast<struct rhash_head *>((unsigned long)bkt | 1UL);
}
static inline bool rht_is_a_nulls(const struct rhash_head *p) { return (unsigned long)p & 1UL; }

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
    return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
    return hash & (tbl->size - 1);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                          const void *key)
{
    return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                           const struct rhash_head *he)
{
    const char *obj = static_cast<const char *>(rht_obj(ht, he));
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(obj, ht->p.key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, obj + ht->p.key_offset);
}

// Load thresholds. Sizes are powers of two no larger than 2^30, so the
// products cannot overflow.
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    return (unsigned int)atomic_read(&ht->nelems) > tbl->size / 4 * 3 &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    return (unsigned int)atomic_read(&ht->nelems) < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
                                                  unsigned int hash);

// The bucket for a reader: never null (a missing nested page reads as empty).
static inline struct rhash_lock_head **rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
    if (unlikely(tbl->nest))
        return rht_bucket_nested(tbl, hash);
    return const_cast<struct rhash_lock_head **>(&tbl->buckets[hash]);
}
// The bucket for a writer that only needs existing entries: null when the
// nested page is missing.
static inline struct rhash_lock_head **rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
    if (unlikely(tbl->nest))
        return __rht_bucket_nested(tbl, hash);
    return &tbl->buckets[hash];
}
// The bucket for an insertion: allocates missing nested pages; null if that fails.
static inline struct rhash_lock_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
                                                         unsigned int hash)
{
    if (unlikely(tbl->nest))
        return rht_bucket_nested_insert(ht, tbl, hash);
    return &tbl->buckets[hash];
}

static inline unsigned long *rht_bucket_word(struct rhash_lock_head **bkt)
{
    return reinterpret_cast<unsigned long *>(bkt);
}

static inline struct rhash_head *__rht_ptr(unsigned long word, struct rhash_lock_head **bkt)
{
    unsigned long p = word & ~1UL;
    return p ? reinterpret_cast<struct rhash_head *>(p) : RHT_NULLS_MARKER(bkt);
}
// The first entry (or the marker) for a lock-free reader.
static inline struct rhash_head *rht_ptr_rcu(struct rhash_lock_head **bkt)
{
    return __rht_ptr(__atomic_load_n(rht_bucket_word(bkt), __ATOMIC_ACQUIRE), bkt);
}
// The first entry for the bucket's lock holder (or a sole owner).
static inline struct rhash_head *rht_ptr(struct rhash_lock_head **bkt)
{
    return __rht_ptr(__atomic_load_n(rht_bucket_word(bkt), __ATOMIC_RELAXED), bkt);
}

// Bucket bit lock: interrupts saved and preemption off while held.
static inline unsigned long rht_lock(struct bucket_table *tbl, struct rhash_lock_head **bkt)
{
    unsigned long flags;
    unsigned long *word = rht_bucket_word(bkt);

    local_irq_save(flags);
    preempt_disable();
    while (test_and_set_bit_lock(0, word)) {
        while (__atomic_load_n(word, __ATOMIC_RELAXED) & 1UL)
            cpu_relax();
    }
    return flags;
}
// The second lock of a rehash move, taken under the old bucket's lock.
static inline unsigned long rht_lock_nested(struct bucket_table *tbl, struct rhash_lock_head **bkt)
{
    return rht_lock(tbl, bkt);
}
static inline void rht_unlock(struct bucket_table *tbl, struct rhash_lock_head **bkt, unsigned long flags)
{
    clear_bit_unlock(0, rht_bucket_word(bkt));
    preempt_enable();
    local_irq_restore(flags);
}
// Store a new first entry and keep the bucket locked.
static inline void rht_assign_locked(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
    unsigned long v = rht_is_a_nulls(obj) ? 0UL : (unsigned long)obj;
    __atomic_store_n(rht_bucket_word(bkt), v | 1UL, __ATOMIC_RELEASE);
}
// Store a new first entry and unlock in the same write.
static inline void rht_assign_unlock(struct bucket_table *tbl, struct rhash_lock_head **bkt,
                                     struct rhash_head *obj, unsigned long flags)
{
    unsigned long v = rht_is_a_nulls(obj) ? 0UL : (unsigned long)obj;
    __atomic_store_n(rht_bucket_word(bkt), v, __ATOMIC_RELEASE);
    preempt_enable();
    local_irq_restore(flags);
}

static inline struct rhash_head *rht_next_rcu(const struct rhash_head *he)
{
    return __atomic_load_n(&he->next, __ATOMIC_ACQUIRE);
}

// Walk a per-key list of an rhltable under RCU.
#define rhl_for_each_rcu(pos, list) for ((pos) = (list); (pos); (pos) = __atomic_load_n(&(pos)->next, __ATOMIC_ACQUIRE))
#define rhl_for_each_entry_rcu(tpos, pos, list, member)                                    \
    for ((pos) = (list); (pos) && (((tpos) = container_of(pos, __typeof__(*(tpos)), member)), true); \
         (pos) = __atomic_load_n(&(pos)->next, __ATOMIC_ACQUIRE))

static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
    struct rhashtable *ht = arg->ht;
    return memcmp((const char *)obj + ht->p.key_offset, arg->key, ht->p.key_len);
}

// True when the object's key is not `key`.
static inline bool rht_key_differs(struct rhashtable *ht, const void *key, const void *obj)
{
    struct rhashtable_compare_arg arg = { ht, key };
    return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, obj) != 0 : rhashtable_compare(&arg, obj) != 0;
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
[[nodiscard]] int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

// Start (or resume) a walk when a restart need not be noticed.
static inline void rhashtable_walk_start(struct rhashtable_iter *iter)
{
    (void)rhashtable_walk_start_check(iter);
}

// Lookup with the caller inside an RCU read-side section. Returns the
// chain entry of the first object with the key, or null.
static inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key,
                                                     const struct rhashtable_params &params)
{
    struct bucket_table *tbl = rcu_dereference(ht->tbl);

    do {
        unsigned int hash = rht_key_hashfn(ht, tbl, key);
        struct rhash_lock_head **bkt = rht_bucket(tbl, hash);
        struct rhash_head *he;

        // A marker of another bucket means the entry we followed was moved
        // to a new chain by a rehash: walk this bucket again.
        do {
            for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = rht_next_rcu(he)) {
                if (!rht_key_differs(ht, key, rht_obj(ht, he)))
                    return he;
            }
        } while (he != RHT_NULLS_MARKER(bkt));

        smp_rmb(); // see any table attached before this chain was emptied
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

// The object with `key`, or null; the caller holds the RCU read lock.
static inline void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params &params)
{
    struct rhash_head *he = __rhashtable_lookup(ht, key, params);
    return he ? rht_obj(ht, he) : nullptr;
}

// The same, taking the RCU read lock itself; the object must be kept alive
// by other means once the lock is dropped.
static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
                                           const struct rhashtable_params &params)
{
    rcu_read_lock();
    void *obj = rhashtable_lookup(ht, key, params);
    rcu_read_unlock();
    return obj;
}

// The list of objects with `key` (newest first), or null; under RCU.
static inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
                                                  const struct rhashtable_params &params)
{
    struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
    return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

// Insert `obj`. With a key, an equal key either fails the insertion
// (returning the existing object) or, for an rhltable, joins that key's
// list. Returns null on success, the existing object, or an error pointer.
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
                                             const struct rhashtable_params &params, bool rhlist)
{
    struct rhash_lock_head **bkt;
    struct rhash_head **pprev = nullptr;
    struct bucket_table *tbl;
    struct rhash_head *head;
    unsigned long flags;
    unsigned int hash;
    int elasticity = RHT_ELASTICITY;
    void *data;

    rcu_read_lock();
    tbl = rcu_dereference(ht->tbl);
    hash = rht_head_hashfn(ht, tbl, obj);
    bkt = rht_bucket_insert(ht, tbl, hash);
    if (!bkt) {
        rcu_read_unlock();
        return ERR_PTR(-ENOMEM);
    }
    flags = rht_lock(tbl, bkt);

    if (unlikely(__atomic_load_n(&tbl->future_tbl, __ATOMIC_RELAXED)))
        goto slow_path;

    for (head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_key_differs(ht, key, rht_obj(ht, head))) {
            pprev = &head->next;
            continue;
        }
        data = rht_obj(ht, head);
        if (!rhlist) {
            rht_unlock(tbl, bkt, flags);
            rcu_read_unlock();
            return data;
        }
        // Take the chain place of the key's current first object.
        struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
        struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);
        list->next = plist;
        obj->next = head->next;
        if (pprev) {
            rcu_assign_pointer(*pprev, obj);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, obj, flags);
        }
        rcu_read_unlock();
        return nullptr;
    }

    if (elasticity <= 0)
        goto slow_path;
    if (unlikely(rht_grow_above_max(ht, tbl))) {
        rht_unlock(tbl, bkt, flags);
        rcu_read_unlock();
        return ERR_PTR(-E2BIG);
    }
    if (unlikely(rht_grow_above_100(ht, tbl)))
        goto slow_path;

    // Linking at the head lets the store of the new head unlock the bucket.
    obj->next = rht_ptr(bkt);
    if (rhlist)
        container_of(obj, struct rhlist_head, rhead)->next = nullptr;
    atomic_inc(&ht->nelems);
    rht_assign_unlock(tbl, bkt, obj, flags);
    if (rht_grow_above_75(ht, tbl))
        schedule_work(&ht->run_work);
    rcu_read_unlock();
    return nullptr;

slow_path:
    rht_unlock(tbl, bkt, flags);
    rcu_read_unlock();
    return rhashtable_insert_slow(ht, key, obj);
}

// Insert without looking for an equal key: 0 or a negative error.
[[nodiscard]] static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                       const struct rhashtable_params &params)
{
    void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret == nullptr ? 0 : -EEXIST;
}

[[nodiscard]] static inline int rhltable_insert_key(struct rhltable *hlt, const void *key,
                                                    struct rhlist_head *list,
                                                    const struct rhashtable_params &params)
{
    return PTR_ERR_OR_ZERO(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}

[[nodiscard]] static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
                                                const struct rhashtable_params &params)
{
    const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
    return rhltable_insert_key(hlt, key, list, params);
}

// Insert unless the key is present: 0, -EEXIST or another negative error.
// Only for tables that hash the key itself (no obj_hashfn).
[[nodiscard]] static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                              const struct rhashtable_params &params)
{
    BUG_ON(ht->p.obj_hashfn);
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret == nullptr ? 0 : -EEXIST;
}

// Insert unless the key is present: null, the present object, or an error pointer.
static inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                      const struct rhashtable_params &params)
{
    BUG_ON(ht->p.obj_hashfn);
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    return __rhashtable_insert_fast(ht, key, obj, params, false);
}

// The same for tables with obj_hashfn, where the key is given separately.
[[nodiscard]] static inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key,
                                                             struct rhash_head *obj,
                                                             const struct rhashtable_params &params)
{
    BUG_ON(!ht->p.obj_hashfn || !key);
    void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret == nullptr ? 0 : -EEXIST;
}

static inline void *rhashtable_lookup_get_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj,
                                                     const struct rhashtable_params &params)
{
    BUG_ON(!ht->p.obj_hashfn || !key);
    return __rhashtable_insert_fast(ht, key, obj, params, false);
}

// Unlink `obj` from `tbl`: 0, or -ENOENT when it is not there.
static inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl,
                                               struct rhash_head *obj, bool rhlist)
{
    struct rhash_head **pprev = nullptr;
    struct rhash_lock_head **bkt;
    struct rhash_head *he;
    unsigned long flags;
    unsigned int hash;
    int err = -ENOENT;

    hash = rht_head_hashfn(ht, tbl, obj);
    bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    flags = rht_lock(tbl, bkt);

    for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);

        if (he != obj) {
            pprev = &he->next;
            if (!rhlist)
                continue;
            // Look for obj further down this key's list.
            struct rhlist_head **lpprev;
            do {
                lpprev = &list->next;
                list = list->next;
            } while (list && obj != &list->rhead);
            if (!list)
                continue;
            rcu_assign_pointer(*lpprev, list->next);
            err = 0;
            break;
        }

        struct rhash_head *next = obj->next;
        err = 1; // the chain entry goes away
        if (rhlist) {
            struct rhlist_head *second = list->next;
            if (second) {
                // The key's next object takes the chain place.
                second->rhead.next = next;
                next = &second->rhead;
                err = 0;
            }
        }
        if (pprev) {
            rcu_assign_pointer(*pprev, next);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, next, flags);
        }
        goto unlocked;
    }
    rht_unlock(tbl, bkt, flags);

unlocked:
    if (err > 0) {
        atomic_dec(&ht->nelems);
        if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
            schedule_work(&ht->run_work);
        err = 0;
    }
    return err;
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, bool rhlist)
{
    struct bucket_table *tbl;
    int err;

    rcu_read_lock();
    tbl = rcu_dereference(ht->tbl);
    // The old bucket's lock was taken and dropped: if no newer table is
    // visible now, the object, if present at all, was in this one.
    while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist)) &&
           (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    rcu_read_unlock();
    return err;
}

// Remove `obj`: 0 or -ENOENT. The object may be freed after a grace period.
static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
                                         const struct rhashtable_params &params)
{
    return __rhashtable_remove_fast(ht, obj, false);
}

static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
                                  const struct rhashtable_params &params)
{
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}

static inline int __rhashtable_replace_fast(struct rhashtable *ht, struct bucket_table *tbl,
                                            struct rhash_head *obj_old, struct rhash_head *obj_new)
{
    struct rhash_head **pprev = nullptr;
    struct rhash_lock_head **bkt;
    struct rhash_head *he;
    unsigned long flags;
    unsigned int hash;

    // Both must land in the same bucket, which in practice means equal keys.
    hash = rht_head_hashfn(ht, tbl, obj_old);
    if (hash != rht_head_hashfn(ht, tbl, obj_new))
        return -EINVAL;
    bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    flags = rht_lock(tbl, bkt);
    for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        if (he != obj_old) {
            pprev = &he->next;
            continue;
        }
        rcu_assign_pointer(obj_new->next, obj_old->next);
        if (pprev) {
            rcu_assign_pointer(*pprev, obj_new);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, obj_new, flags);
        }
        return 0;
    }
    rht_unlock(tbl, bkt, flags);
    return -ENOENT;
}

// Put `obj_new` in the place of `obj_old` (same key): 0, -ENOENT or -EINVAL.
static inline int rhashtable_replace_fast(struct rhashtable *ht, struct rhash_head *obj_old,
                                          struct rhash_head *obj_new, const struct rhashtable_params &params)
{
    struct bucket_table *tbl;
    int err;

    rcu_read_lock();
    tbl = rcu_dereference(ht->tbl);
    while ((err = __rhashtable_replace_fast(ht, tbl, obj_old, obj_new)) &&
           (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    rcu_read_unlock();
    return err;
}

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
    rhashtable_walk_enter(&hlt->ht, iter);
}

static inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
    rhltable_free_and_destroy(hlt, nullptr, nullptr);
}
