#pragma once
// Shared fixture of the hash-table tests: small keyed objects, a table of
// them, and the controls that run the worker and end grace periods.
#include <norix/rhashtable.h>
#include <norix/slab.h>
#include <host/layer.h>

struct tobj {
    u32 key;
    u32 magic; // cleared before the object is freed
    struct rhash_head node;
    struct rhlist_head lnode;
};

static constexpr u32 TOBJ_MAGIC = 0x7a11c0de;

inline constexpr struct rhashtable_params tobj_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(struct tobj, key),
    .head_offset = offsetof(struct tobj, node),
};

inline constexpr struct rhashtable_params tobj_list_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(struct tobj, key),
    .head_offset = offsetof(struct tobj, lnode),
};

// Seeds for new tables come from here; tests may pin the next one.
void rht_env_set_next_seed(u32 seed);

inline struct tobj *tobj_lookup(struct rhashtable *ht, u32 key)
{
    return static_cast<struct tobj *>(rhashtable_lookup_fast(ht, &key, ht->p));
}

// Run queued rehash work until none is left, then end a grace period so
// retired tables are freed.
inline void rht_settle()
{
    flush_scheduled_work();
    host_rcu_flush();
}

inline unsigned int rht_size(struct rhashtable *ht) { return ht->tbl->size; }
inline unsigned int rht_nelems(struct rhashtable *ht) { return atomic_read(&ht->nelems); }

// The longest chain of a flat table.
inline unsigned int rht_longest_chain(struct bucket_table *tbl)
{
    unsigned int longest = 0;
    for (unsigned int i = 0; i < tbl->size; i++) {
        unsigned int n = 0;
        for (struct rhash_head *p = rht_ptr(rht_bucket(tbl, i)); !rht_is_a_nulls(p); p = p->next)
            n++;
        longest = n > longest ? n : longest;
    }
    return longest;
}
