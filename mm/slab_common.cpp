// Slab cache life cycle: creation or merging into an existing cache,
// shrinking, destruction and the start-up bootstrap.
#include "slab.h"

#include <norix/bug.h>
#include <norix/gfp.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/string.h>


unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned int ralign = SLAB_HWALIGN;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, 8u);
    return ALIGN(align, 4u);
}

namespace {

bool slab_unmergeable(struct kmem_cache *s)
{
    return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

} // namespace

struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, const char *name,
                                  void (*ctor)(void *))
{
    if (slab_nomerge || ctor)
        return nullptr;
    size = ALIGN(size, 4u);
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    flags = kmem_cache_flags(size, flags, name);
    if (flags & SLAB_NEVER_MERGE)
        return nullptr;

    struct kmem_cache *s;
    list_for_each_entry_reverse(s, &slab_caches, list) {
        if (slab_unmergeable(s))
            continue;
        if (size > s->size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        if ((s->size & ~(align - 1)) != s->size)
            continue;
        if (s->size - size >= sizeof(void *))
            continue;
        return s;
    }
    return nullptr;
}

namespace {

struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                                      void (*ctor)(void *))
{
    struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
    if (s) {
        s->refcount++;
        s->object_size = max(s->object_size, size);
        s->inuse = max(s->inuse, ALIGN(size, (unsigned int)sizeof(void *)));
    }
    return s;
}

int __kmem_cache_create(struct kmem_cache *s, slab_flags_t flags) { return kmem_cache_open(s, flags); }

} // namespace

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                              slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                              void (*ctor)(void *))
{
    struct kmem_cache *s = nullptr;
    const char *cache_name;
    int err = 0;

    if (flags & SLAB_DEBUG_FLAGS) {
        if (!slub_debug_enabled)
            slub_debug_enabled = 1;
    }

    mutex_lock(&slab_mutex);
    if (flags & SLAB_CREATE_REFUSED) {
        err = -EINVAL;
        goto out_unlock;
    }
    flags &= SLAB_CREATE_KEPT;

    s = __kmem_cache_alias(name, size, align, flags, ctor);
    if (s)
        goto out_unlock;

    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }

    s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_KERNEL));
    if (!s) {
        err = -ENOMEM;
        kfree_const(cache_name);
        goto out_unlock;
    }
    s->name = cache_name;
    s->size = s->object_size = size;
    s->align = calculate_alignment(flags, align, size);
    s->ctor = ctor;
    err = __kmem_cache_create(s, flags);
    if (err) {
        kfree_const(cache_name);
        kmem_cache_free(kmem_cache, s);
        s = nullptr;
        goto out_unlock;
    }
    s->refcount = 1;
    list_add(&s->list, &slab_caches);

out_unlock:
    mutex_unlock(&slab_mutex);
    if (err) {
        if (flags & SLAB_PANIC)
            panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
        pr_warn("%s(%s) failed with error %d\n", __func__, name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                                     void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// Shrinking: empty slabs are freed and the rest sorted so that the slabs
// with the fewest free objects come first and fill up before the others.
int __kmem_cache_shrink(struct kmem_cache *s)
{
    constexpr int SHRINK_PROMOTE_MAX = 32;
    struct list_head discard;
    struct list_head promote[SHRINK_PROMOTE_MAX];
    struct kmem_cache_node *n = get_node(s, 0);
    struct slab *slab, *t;
    unsigned long flags;
    int ret = 0;

    flush_all(s);
    INIT_LIST_HEAD(&discard);
    for (auto &l : promote)
        INIT_LIST_HEAD(&l);

    spin_lock_irqsave(&n->list_lock, flags);
    list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
        int free = slab->objects - slab->inuse;
        BUG_ON(free <= 0);
        if (free == slab->objects) {
            list_move(&slab->slab_list, &discard);
            n->nr_partial--;
        } else if (free <= SHRINK_PROMOTE_MAX) {
            list_move(&slab->slab_list, promote + free - 1);
        }
    }
    for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
        list_splice(promote + i, &n->partial);
    spin_unlock_irqrestore(&n->list_lock, flags);

    list_for_each_entry_safe(slab, t, &discard, slab_list)
        discard_slab(s, slab);
    if (atomic_long_read(&n->nr_slabs))
        ret = 1;
    return ret;
}

int kmem_cache_shrink(struct kmem_cache *s) { return __kmem_cache_shrink(s); }

namespace {

void list_slab_objects(struct kmem_cache *s, struct slab *slab)
{
    char *addr = static_cast<char *>(slab_address(slab));
    unsigned int pad = kmem_cache_debug_flags(s, SLAB_RED_ZONE) ? s->red_left_pad : 0;
    pr_err("BUG %s (%s): Objects remaining in %s on __kmem_cache_shutdown()\n", s->name, "Not tainted", s->name);
    for (unsigned int i = 0; i < slab->objects; i++) {
        char *p = addr + pad + i * s->size;
        bool free = false;
        for (void *f = slab->freelist; f; f = get_freepointer(s, f))
            if (f == p) {
                free = true;
                break;
            }
        if (!free)
            pr_err("Object 0x%p @offset=%tu\n", p, (ptrdiff_t)(p - addr));
    }
}

} // namespace

int __kmem_cache_shutdown(struct kmem_cache *s)
{
    struct kmem_cache_node *n = get_node(s, 0);
    struct slab *slab, *h;
    struct list_head discard;
    unsigned long flags;

    flush_all(s);
    INIT_LIST_HEAD(&discard);
    spin_lock_irqsave(&n->list_lock, flags);
    list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
        if (!slab->inuse) {
            remove_partial(n, slab);
            list_add(&slab->slab_list, &discard);
        } else {
            list_slab_objects(s, slab);
        }
    }
    spin_unlock_irqrestore(&n->list_lock, flags);
    list_for_each_entry_safe(slab, h, &discard, slab_list)
        discard_slab(s, slab);

    if (n->nr_partial || atomic_long_read(&n->nr_slabs))
        return 1;
    return 0;
}

namespace {

void kmem_cache_release(struct kmem_cache *s)
{
    __kmem_cache_release(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache, s);
}

LIST_HEAD(slab_caches_to_rcu_destroy);

} // namespace

// Type-safe-by-RCU caches are released after every RCU callback queued
// before them (their slabs' deferred frees) has run.
void slab_caches_to_rcu_destroy_workfn(void)
{
    struct list_head to_destroy;
    INIT_LIST_HEAD(&to_destroy);
    mutex_lock(&slab_mutex);
    list_splice_init(&slab_caches_to_rcu_destroy, &to_destroy);
    mutex_unlock(&slab_mutex);
    if (list_empty(&to_destroy))
        return;
    rcu_barrier();
    struct kmem_cache *s, *s2;
    list_for_each_entry_safe(s, s2, &to_destroy, list) {
        list_del(&s->list);
        kmem_cache_release(s);
    }
}

void kmem_cache_destroy(struct kmem_cache *s)
{
    if (!s)
        return;
    mutex_lock(&slab_mutex);
    s->refcount--;
    if (s->refcount) {
        mutex_unlock(&slab_mutex);
        return;
    }
    int err = __kmem_cache_shutdown(s);
    if (err) {
        mutex_unlock(&slab_mutex);
        WARN(1, "%s %s: Slab cache still has objects when called from %pS", __func__, s->name,
             __builtin_return_address(0));
        return;
    }
    list_del(&s->list);
    bool rcu = s->flags & SLAB_TYPESAFE_BY_RCU;
    if (rcu)
        list_add_tail(&s->list, &slab_caches_to_rcu_destroy);
    mutex_unlock(&slab_mutex);
    if (rcu)
        slab_caches_to_rcu_destroy_workfn();
    else
        kmem_cache_release(s);
}

// Boot caches: made before kmalloc exists, never merged.
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags)
{
    unsigned int align = SLAB_HWALIGN;
    if (size > SLAB_HWALIGN && !(size & (size - 1)))
        align = size;
    s->name = name;
    s->size = s->object_size = size;
    s->align = calculate_alignment(flags, align, size);
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

struct kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags)
{
    struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags | SLAB_KMALLOC);
    list_add(&s->list, &slab_caches);
    s->refcount = 1;
    return s;
}

namespace {

struct kmem_cache boot_kmem_cache;
struct kmem_cache boot_kmem_cache_node;

// The cache of node records cannot allocate its own node record: its first
// slab is made by hand and its first object becomes the record.
struct kmem_cache_node *early_kmem_cache_node_alloc(struct kmem_cache *s)
{
    BUG_ON(s->size < sizeof(struct kmem_cache_node));
    struct slab *slab = new_slab(s, GFP_NOWAIT, 0);
    BUG_ON(!slab);
    struct kmem_cache_node *n = static_cast<struct kmem_cache_node *>(slab->freelist);
    BUG_ON(!n);
    slab->freelist = get_freepointer(s, n);
    slab->inuse = 1;
    init_kmem_cache_node(n);
    s->node[0] = n;
    inc_slabs_node(s, 0, slab->objects);
    add_partial(n, slab, false);
    return n;
}

// Moves a static boot descriptor into one allocated from the cache of
// descriptors, pointing its slabs at the new copy.
struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
    struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
    memcpy(s, static_cache, kmem_cache->object_size);
    flush_cpu_slab_local(s);
    struct kmem_cache_node *n = get_node(s, 0);
    struct slab *p;
    list_for_each_entry(p, &n->partial, slab_list)
        p->slab_cache = s;
    list_for_each_entry(p, &n->full, slab_list)
        p->slab_cache = s;
    list_add(&s->list, &slab_caches);
    return s;
}

} // namespace

void kmem_cache_init(void)
{
    kmem_cache_node = &boot_kmem_cache_node;
    kmem_cache = &boot_kmem_cache;

    early_kmem_cache_node_alloc_hook = early_kmem_cache_node_alloc;
    create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node), SLAB_HWCACHE_ALIGN);
    early_kmem_cache_node_alloc_hook = nullptr;

    slab_state = PARTIAL;
    create_boot_cache(kmem_cache, "kmem_cache", offsetof(struct kmem_cache, node) + sizeof(struct kmem_cache_node *),
                      SLAB_HWCACHE_ALIGN);

    kmem_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node = bootstrap(&boot_kmem_cache_node);

    setup_kmalloc_cache_index_table();
    create_kmalloc_caches();

    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", SLAB_HWALIGN, slub_min_order,
            slub_max_order, slub_min_objects, nr_cpu_ids, 1u);
}

void kmem_cache_init_late(void) {}
