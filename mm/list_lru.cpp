// List LRUs: the lists and counts behind the dentry, inode and other
// shrinkable caches.
#include <norix/list_lru.h>
#include <norix/shrinker.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/bug.h>

static LIST_HEAD(memcg_list_lrus);
static DEFINE_MUTEX(list_lrus_mutex);

// The memory-cgroup id an object is charged to: -1 (none) for every
// object while memory cgroups are not built.
static int item_kmemcg_id(void *item) { return -1; }
static int memcg_kmem_id(struct mem_cgroup *memcg) { return -1; }

// The node of the page holding the item: one node on this board.
static int item_nid(void *item) { return 0; }

static struct list_lru_one *list_lru_from_memcg_idx(struct list_lru *lru, int nid, int idx)
{
    if (lru->memcg_aware && idx >= 0) {
        auto *mlru = (struct list_lru_memcg *)xa_load(&lru->xa, idx);
        return mlru ? &mlru->node[nid] : nullptr;
    }
    return &lru->node[nid].lru;
}

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key, struct shrinker *shrinker)
{
    (void)key;
    lru->shrinker_id = shrinker ? shrinker->id : -1;
    lru->node = (struct list_lru_node *)kcalloc(MAX_NUMNODES, sizeof(*lru->node), GFP_KERNEL);
    if (!lru->node)
        return -ENOMEM;
    for (int i = 0; i < MAX_NUMNODES; i++) {
        spin_lock_init(&lru->node[i].lock);
        INIT_LIST_HEAD(&lru->node[i].lru.list);
        lru->node[i].lru.nr_items = 0;
        lru->node[i].nr_items = 0;
    }
    lru->memcg_aware = memcg_aware;
    INIT_LIST_HEAD(&lru->list);
    if (memcg_aware) {
        xa_init_flags(&lru->xa, XA_FLAGS_LOCK_IRQ);
        mutex_lock(&list_lrus_mutex);
        list_add(&lru->list, &memcg_list_lrus);
        mutex_unlock(&list_lrus_mutex);
    }
    return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
    if (!lru->node)
        return;
    if (lru->memcg_aware) {
        mutex_lock(&list_lrus_mutex);
        list_del(&lru->list);
        mutex_unlock(&list_lrus_mutex);

        unsigned long flags;
        unsigned long index;
        void *entry;
        xa_lock_irqsave(&lru->xa, flags);
        xa_for_each(&lru->xa, index, entry) {
            __xa_erase(&lru->xa, index);
            kfree(entry);
        }
        xa_unlock_irqrestore(&lru->xa, flags);
    }
    kfree(lru->node);
    lru->node = nullptr;
    lru->shrinker_id = -1;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
    int nid = item_nid(item);
    struct list_lru_node *nlru = &lru->node[nid];

    guard<spinlock_policy> g(&nlru->lock);
    if (!list_empty(item))
        return false;
    struct list_lru_one *l = list_lru_from_memcg_idx(lru, nid, item_kmemcg_id(item));
    if (!l)
        l = &nlru->lru;
    list_add_tail(item, &l->list);
    // Link first: the barrier in set_shrinker_bit pairs with cgroup
    // reclaim's clear-then-recount.
    if (!l->nr_items++)
        set_shrinker_bit(nullptr, nid, lru->shrinker_id);
    nlru->nr_items++;
    return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
    int nid = item_nid(item);
    struct list_lru_node *nlru = &lru->node[nid];

    guard<spinlock_policy> g(&nlru->lock);
    if (list_empty(item))
        return false;
    struct list_lru_one *l = list_lru_from_memcg_idx(lru, nid, item_kmemcg_id(item));
    if (!l)
        l = &nlru->lru;
    list_del_init(item);
    l->nr_items--;
    nlru->nr_items--;
    return true;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
    rcu_read_lock();
    struct list_lru_one *l = list_lru_from_memcg_idx(lru, nid, memcg_kmem_id(memcg));
    long count = l ? READ_ONCE(l->nr_items) : 0;
    rcu_read_unlock();
    return count < 0 ? 0 : (unsigned long)count;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
    return READ_ONCE(lru->node[nid].nr_items);
}

// Node lock held by the caller.
static unsigned long __list_lru_walk_one(struct list_lru *lru, int nid, int memcg_idx, list_lru_walk_cb isolate,
                                         void *cb_arg, unsigned long *nr_to_walk)
{
    struct list_lru_node *nlru = &lru->node[nid];
    unsigned long isolated = 0;

    struct list_lru_one *l = list_lru_from_memcg_idx(lru, nid, memcg_idx);
    if (!l)
        return 0;
restart:
    struct list_head *item, *n;
    list_for_each_safe(item, n, &l->list) {
        if (!*nr_to_walk)
            break;
        // Counted before the callback, so items that keep asking for a
        // retry cannot hold the walk for ever.
        --*nr_to_walk;

        enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
        switch (ret) {
        case LRU_REMOVED_RETRY:
            assert_spin_locked(&nlru->lock);
            fallthrough;
        case LRU_REMOVED:
            isolated++;
            nlru->nr_items--;
            if (ret == LRU_REMOVED_RETRY)
                goto restart;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &l->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            assert_spin_locked(&nlru->lock);
            goto restart;
        default:
            BUG();
        }
    }
    return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk)
{
    guard<spinlock_policy> g(&lru->node[nid].lock);
    return __list_lru_walk_one(lru, nid, memcg_kmem_id(memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
                                    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
    guard<spinlock_irq> g(&lru->node[nid].lock);
    return __list_lru_walk_one(lru, nid, memcg_kmem_id(memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk)
{
    unsigned long isolated = list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);

    if (lru->memcg_aware && *nr_to_walk > 0) {
        unsigned long index;
        void *entry;
        xa_for_each(&lru->xa, index, entry) {
            guard<spinlock_policy> g(&lru->node[nid].lock);
            isolated += __list_lru_walk_one(lru, nid, (int)index, isolate, cb_arg, nr_to_walk);
            if (*nr_to_walk <= 0)
                break;
        }
    }
    return isolated;
}

int memcg_list_lru_alloc(struct mem_cgroup *memcg, struct list_lru *lru, gfp_t gfp)
{
    // Objects are charged to no cgroup (the id is always negative): they
    // all live on the root lists, which exist from __list_lru_init.
    (void)lru;
    (void)gfp;
    (void)memcg_kmem_id(memcg);
    return 0;
}
