#pragma once
// List LRUs: per-node (and per-memory-cgroup) lists of cached objects with
// counts a shrinker can return directly and a walk with an isolate
// callback for its scan. Items are list_heads embedded in the objects.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/xarray.h>
#include <norix/memblock.h>
#include <norix/rcupdate.h>

struct mem_cgroup;
struct shrinker;
struct lock_class_key;

enum lru_status {
    LRU_REMOVED = 0,       // item removed
    LRU_REMOVED_RETRY = 1, // item removed, the lock was dropped: restart
    LRU_ROTATE = 2,        // move the item to the tail
    LRU_SKIP = 3,
    LRU_RETRY = 4,         // not removed, the lock was dropped: restart
};

struct list_lru_one {
    struct list_head list;
    long nr_items;
};

struct list_lru_memcg {
    struct rcu_head rcu;
    struct list_lru_one node[MAX_NUMNODES];
};

struct list_lru_node {
    spinlock_t lock; // guards every list of the node, root and per-cgroup
    struct list_lru_one lru;
    long nr_items;   // over all cgroups
};

struct list_lru {
    struct list_lru_node *node;
    struct list_head list; // on memcg_list_lrus when cgroup-aware
    int shrinker_id;
    bool memcg_aware;
    struct xarray xa;      // kmemcg id -> struct list_lru_memcg
};

[[nodiscard]] int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key,
                                  struct shrinker *shrinker);
#define list_lru_init(lru) __list_lru_init((lru), false, nullptr, nullptr)
#define list_lru_init_memcg(lru, shrinker) __list_lru_init((lru), true, nullptr, (shrinker))
void list_lru_destroy(struct list_lru *lru);

bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);

// For isolate callbacks, with the node lock held.
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list, spinlock_t *lock,
                                            void *cb_arg);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
                                    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);


static inline unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                                          unsigned long nr_to_walk)
{
    unsigned long isolated = 0;
    for (int nid = 0; nid < MAX_NUMNODES && nr_to_walk > 0; nid++)
        isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
    return isolated;
}
static inline unsigned long list_lru_count(struct list_lru *lru)
{
    unsigned long count = 0;
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        count += list_lru_count_node(lru, nid);
    return count;
}

// Per-cgroup lists for an object charged to memcg; 0 when none is needed.
[[nodiscard]] int memcg_list_lru_alloc(struct mem_cgroup *memcg, struct list_lru *lru, gfp_t gfp);

#include <norix/shrinker.h>
static inline unsigned long list_lru_shrink_count(struct list_lru *lru, struct shrink_control *sc)
{
    return list_lru_count_one(lru, sc->nid, sc->memcg);
}
static inline unsigned long list_lru_shrink_walk(struct list_lru *lru, struct shrink_control *sc,
                                                 list_lru_walk_cb isolate, void *cb_arg)
{
    return list_lru_walk_one(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}
