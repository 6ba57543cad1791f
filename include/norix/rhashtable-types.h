#pragma once
// The records of the resizable hash table, for headers that embed a table
// without needing the inline operations of <norix/rhashtable.h>.
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>
#include <norix/types.h>
#include <norix/workqueue.h>

// Link embedded in every hashed object. A chain ends in a nulls marker (an
// odd address naming the bucket it belongs to) instead of null.
struct rhash_head {
    struct rhash_head *next;
};

// Link for tables that allow several objects per key: `rhead` sits on the
// bucket chain for the newest object of a key; the others hang off `next`.
struct rhlist_head {
    struct rhash_head rhead;
    struct rhlist_head *next;
};

// A bucket word: the first entry's address with bit 0 as the bucket lock.
// Never dereferenced as a structure.
struct rhash_lock_head;

struct bucket_table;
struct rhashtable;

struct rhashtable_compare_arg {
    struct rhashtable *ht;
    const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    unsigned int max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
    struct bucket_table *tbl;
    // Length handed to the hash function: 32-bit words for the default word
    // hash, bytes otherwise.
    unsigned int key_len;
    unsigned int max_elems;
    struct rhashtable_params p;
    bool rhlist;
    struct work_struct run_work;
    struct mutex mutex;
    spinlock_t lock; // walker lists
    atomic_t nelems;
};

// A table whose keys may repeat; entries embed a struct rhlist_head.
struct rhltable {
    struct rhashtable ht;
};

struct rhashtable_walker {
    struct list_head list;
    struct bucket_table *tbl;
};

struct rhashtable_iter {
    struct rhashtable *ht;
    struct rhash_head *p;
    struct rhlist_head *list;
    struct rhashtable_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
[[nodiscard]] int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
