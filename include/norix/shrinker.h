#pragma once
// Shrinkers: caches outside the page LRUs (dentries, inodes, file-system
// caches) register a pair of callbacks through which reclaim counts and
// frees their objects. The core spreads the pressure by priority and cost
// and carries unfinished scanning over to the next call.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/gfp_types.h>

struct mem_cgroup;

struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    // Set to nr_to_scan before each scan; the shrinker may lower it to
    // what it really looked at.
    unsigned long nr_scanned;
    struct mem_cgroup *memcg;
};

// count_objects: nothing of this set can be freed and the set is empty.
#define SHRINK_RESULT_EMPTY (~0UL - 1)
// scan_objects: no progress is possible now (a lock is held, the gfp mask
// forbids it).
#define SHRINK_RESULT_STOP (~0UL)

#define SHRINKER_FLAG_REGISTERED (1u << 0)
#define SHRINKER_FLAG_NUMA (1u << 1)
#define SHRINKER_FLAG_MEMCG (1u << 2)
#define SHRINKER_FLAG_NOT_SLAB (1u << 3)

#define DEFAULT_SEEKS 2
#define SHRINK_BATCH 128

struct shrinker {
    unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
    unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
    long batch;   // objects per scan_objects call; 0 means SHRINK_BATCH
    int seeks;    // cost of recreating an object; 0: free to recreate
    unsigned int flags;
    struct list_head list;
    int id;
    atomic_long_t *nr_deferred; // scan work carried over, per node with SHRINKER_FLAG_NUMA
};

// The name format only labels the shrinker for its owner; it is not kept.
[[nodiscard]] int prealloc_shrinker(struct shrinker *shrinker, const char *fmt, ...);
void register_shrinker_prepared(struct shrinker *shrinker);
void free_prealloced_shrinker(struct shrinker *shrinker);
[[nodiscard]] int register_shrinker(struct shrinker *shrinker, const char *fmt, ...);
void unregister_shrinker(struct shrinker *shrinker);
// Wait for every shrinker call that is running to finish.
void synchronize_shrinkers(void);

// Memory-cgroup upkeep. There are no memory cgroups: every call sees the
// root (or none) and has nothing to do.
static inline void set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id) {}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority);
void drop_slab(void);
