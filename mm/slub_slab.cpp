// Slabs as units: making a slab from pages, moving slabs between the CPU
// (frozen), the CPU partial list and the node lists, and freeing them.
#include "slab.h"

#include <norix/bug.h>
#include <norix/gfp.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/string.h>
#include <norix/vmstat.h>
#include "internal.h"

namespace {

void slab_lock(struct slab *slab)
{
    while (__atomic_fetch_or(&slab->__page_flags, 1UL << SLAB_PG_LOCK, __ATOMIC_ACQUIRE) & (1UL << SLAB_PG_LOCK))
        cpu_relax();
}
void slab_unlock(struct slab *slab) { __atomic_fetch_and(&slab->__page_flags, ~(1UL << SLAB_PG_LOCK), __ATOMIC_RELEASE); }

void *fixup_red_left(struct kmem_cache *s, void *p)
{
    if (kmem_cache_debug_flags(s, SLAB_RED_ZONE))
        p = (char *)p + s->red_left_pad;
    return p;
}

} // namespace

// The freelist and the counters of a slab only ever change together.
bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *freelist_old, unsigned long counters_old,
                          void *freelist_new, unsigned long counters_new)
{
    unsigned long flags;
    bool ok = false;
    local_irq_save(flags);
    preempt_disable();
    slab_lock(slab);
    if (slab->freelist == freelist_old && slab->counters == counters_old) {
        slab->freelist = freelist_new;
        slab->counters = counters_new;
        ok = true;
    }
    slab_unlock(slab);
    preempt_enable();
    local_irq_restore(flags);
    return ok;
}

void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
    struct kmem_cache_node *n = get_node(s, node);
    atomic_long_inc(&n->nr_slabs);
    atomic_long_add(objects, &n->total_objects);
}

void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
    struct kmem_cache_node *n = get_node(s, node);
    atomic_long_dec(&n->nr_slabs);
    atomic_long_sub(objects, &n->total_objects);
}

void add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail)
{
    n->nr_partial++;
    if (tail)
        list_add_tail(&slab->slab_list, &n->partial);
    else
        list_add(&slab->slab_list, &n->partial);
}

void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
    list_del(&slab->slab_list);
    n->nr_partial--;
}

gfp_t kmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid_mask,
            &invalid_mask, flags, &flags);
    dump_stack();
    return flags;
}

namespace {

void account_slab(struct slab *slab, int order, struct kmem_cache *s)
{
    mod_node_page_state(NODE_DATA(0), (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        (long)(PAGE_SIZE << order));
}

void unaccount_slab(struct slab *slab, int order, struct kmem_cache *s)
{
    mod_node_page_state(NODE_DATA(0), (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        -(long)(PAGE_SIZE << order));
}

struct slab *alloc_slab_page(gfp_t flags, int node, struct kmem_cache_order_objects oo)
{
    unsigned int order = oo_order(oo);
    if (node > 0 && (flags & __GFP_THISNODE) && (flags & __GFP_NOWARN)) {
        pr_warn("%pGg allocation from offline node %d\n", &flags, node);
        dump_stack();
    }
    struct page *page = alloc_pages_node(node < 0 ? 0 : node, flags, order);
    if (!page)
        return nullptr;
    struct slab *slab = page_slab(page);
    __SetPageSlab(page);
    smp_wmb();
    // The page allocator marks blocks taken from its reserves in lru.next.
    if ((unsigned long)page->lru.next & 2)
        slab->__page_flags |= 1UL << SLAB_PG_PFMEMALLOC;
    return slab;
}

struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
    struct kmem_cache_order_objects oo = s->oo;
    flags &= gfp_allowed_mask;
    flags |= s->allocflags;

    // The preferred order is only worth a light attempt; the minimum order
    // gets the caller's full effort.
    gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
        alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

    struct slab *slab = alloc_slab_page(alloc_gfp, node, oo);
    if (!slab) {
        oo = s->min;
        slab = alloc_slab_page(flags, node, oo);
        if (!slab)
            return nullptr;
    }

    slab->objects = oo_objects(oo);
    slab->inuse = 0;
    slab->frozen = 0;
    account_slab(slab, oo_order(oo), s);
    slab->slab_cache = s;

    char *start = static_cast<char *>(slab_address(slab));
    if (kmem_cache_debug_flags(s, SLAB_POISON))
        memset(start, POISON_INUSE, slab_size(slab));

    // Objects are threaded in address order, each constructed once.
    char *p = static_cast<char *>(fixup_red_left(s, start));
    slab->freelist = p;
    for (unsigned int idx = 0; idx < slab->objects; idx++) {
        if (s->ctor)
            s->ctor(p);
        char *next = p + s->size;
        set_freepointer(s, p, idx + 1 < slab->objects ? next : nullptr);
        p = next;
    }
    return slab;
}

void __free_slab(struct kmem_cache *s, struct slab *slab)
{
    struct page *page = slab_page(slab);
    unsigned int order = slab_order(slab);
    slab->__page_flags &= ~(1UL << SLAB_PG_PFMEMALLOC);
    page->mapping = nullptr;
    smp_wmb();
    __ClearPageSlab(page);
    unaccount_slab(slab, order, s);
    __free_pages(page, order);
}

void rcu_free_slab(struct callback_head *h)
{
    struct slab *slab = container_of(h, struct slab, callback_head);
    __free_slab(slab->slab_cache, slab);
}

void free_slab(struct kmem_cache *s, struct slab *slab)
{
    if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU))
        call_rcu(&slab->callback_head, rcu_free_slab);
    else
        __free_slab(s, slab);
}

} // namespace

struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
    if (unlikely(flags & GFP_SLAB_BUG_MASK))
        flags = kmalloc_fix_flags(flags);
    WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
    return allocate_slab(s, flags & SLAB_GFP_PASS_MASK, node);
}

void discard_slab(struct kmem_cache *s, struct slab *slab)
{
    dec_slabs_node(s, 0, slab->objects);
    free_slab(s, slab);
}

// A debug cache takes one object from a fresh slab under the node lock,
// so that every object passes the checks one at a time.
void *alloc_single_from_new_slab(struct kmem_cache *s, struct slab *slab, unsigned int orig_size)
{
    struct kmem_cache_node *n = get_node(s, 0);
    void *object = slab->freelist;
    slab->freelist = get_freepointer(s, object);
    slab->inuse = 1;

    unsigned long flags;
    spin_lock_irqsave(&n->list_lock, flags);
    if (slab->inuse == slab->objects) {
        if (s->flags & SLAB_STORE_USER)
            list_add(&slab->slab_list, &n->full);
    } else {
        add_partial(n, slab, false);
    }
    inc_slabs_node(s, 0, slab->objects);
    spin_unlock_irqrestore(&n->list_lock, flags);
    return object;
}

namespace {

void *alloc_single_from_partial(struct kmem_cache *s, struct kmem_cache_node *n, struct slab *slab)
{
    void *object = slab->freelist;
    slab->freelist = get_freepointer(s, object);
    slab->inuse++;
    if (slab->inuse == slab->objects) {
        remove_partial(n, slab);
        if (s->flags & SLAB_STORE_USER)
            list_add(&slab->slab_list, &n->full);
    }
    return object;
}

// Freezes a partial slab for this CPU; the first one hands over its whole
// freelist, later ones keep theirs for when they become the CPU slab.
void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct slab *slab, bool mode)
{
    struct slab new_;
    void *freelist = slab->freelist;
    unsigned long counters = slab->counters;
    new_.counters = counters;
    if (mode) {
        new_.inuse = slab->objects;
        new_.freelist = nullptr;
    } else {
        new_.freelist = freelist;
    }
    new_.frozen = 1;
    if (!slab_update_freelist(s, slab, freelist, counters, new_.freelist, new_.counters))
        return nullptr;
    remove_partial(n, slab);
    WARN_ON(!freelist);
    return freelist;
}

bool pfmemalloc_match(struct slab *slab, gfp_t gfpflags)
{
    if (unlikely(slab_test_pfmemalloc(slab)))
        return gfp_pfmemalloc_allowed(gfpflags);
    return true;
}

} // namespace

void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct partial_context *pc)
{
    if (!n || !n->nr_partial)
        return nullptr;

    void *object = nullptr;
    unsigned int partial_slabs = 0;
    struct slab *slab, *slab2;
    unsigned long flags;
    spin_lock_irqsave(&n->list_lock, flags);
    list_for_each_entry_safe(slab, slab2, &n->partial, slab_list) {
        if (!pfmemalloc_match(slab, pc->flags))
            continue;
        if (kmem_cache_debug(s)) {
            object = alloc_single_from_partial(s, n, slab);
            if (object)
                break;
            continue;
        }
        void *t = acquire_slab(s, n, slab, object == nullptr);
        if (!t)
            break;
        if (!object) {
            *pc->slab = slab;
            object = t;
        } else {
            put_cpu_partial(s, slab, 0);
            partial_slabs++;
        }
        if (partial_slabs > s->cpu_partial_slabs / 2)
            break;
    }
    spin_unlock_irqrestore(&n->list_lock, flags);
    return object;
}

void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
    enum { M_PARTIAL, M_FREE, M_FULL_NOLIST } mode;
    struct kmem_cache_node *n = get_node(s, 0);
    bool tail = slab->freelist != nullptr;
    void *freelist_tail = nullptr;
    int free_delta = 0;

    // Count the CPU's remaining objects; a corrupt chain is cut where it
    // leaves the slab rather than followed into foreign memory.
    char *base = static_cast<char *>(slab_address(slab));
    for (void *p = freelist; p;) {
        void *next = get_freepointer(s, p);
        if (next && kmem_cache_debug_flags(s, SLAB_CONSISTENCY_CHECKS)) {
            char *c = static_cast<char *>(next);
            bool valid = c >= base && c < base + slab->objects * s->size &&
                         ((unsigned long)(c - base - (kmem_cache_debug_flags(s, SLAB_RED_ZONE) ? s->red_left_pad : 0)) %
                          s->size) == 0;
            if (!valid) {
                pr_err("BUG %s (%s): Freechain corrupt\n", s->name, "Not tainted");
                pr_err("FIX %s: Isolate corrupted freechain\n", s->name);
                break;
            }
        }
        freelist_tail = p;
        free_delta++;
        p = next;
    }
    if (freelist_tail)
        set_freepointer(s, freelist_tail, nullptr);

    unsigned long flags = 0;
    struct slab new_;
    void *old_freelist;
    unsigned long old_counters;
    for (;;) {
        old_freelist = slab->freelist;
        old_counters = slab->counters;
        new_.counters = old_counters;
        if (freelist_tail) {
            new_.inuse -= free_delta;
            set_freepointer(s, freelist_tail, old_freelist);
            new_.freelist = freelist;
        } else {
            new_.freelist = old_freelist;
        }
        new_.frozen = 0;
        if (!new_.inuse && n->nr_partial >= s->min_partial) {
            mode = M_FREE;
        } else if (new_.freelist) {
            mode = M_PARTIAL;
            spin_lock_irqsave(&n->list_lock, flags);
        } else {
            mode = M_FULL_NOLIST;
        }
        if (slab_update_freelist(s, slab, old_freelist, old_counters, new_.freelist, new_.counters))
            break;
        if (mode == M_PARTIAL)
            spin_unlock_irqrestore(&n->list_lock, flags);
    }

    if (mode == M_PARTIAL) {
        add_partial(n, slab, tail);
        spin_unlock_irqrestore(&n->list_lock, flags);
    } else if (mode == M_FREE) {
        discard_slab(s, slab);
    }
}

void __unfreeze_partials(struct kmem_cache *s, struct slab *partial_slab)
{
    struct kmem_cache_node *n = get_node(s, 0);
    struct slab *slab_to_discard = nullptr;
    unsigned long flags = 0;

    spin_lock_irqsave(&n->list_lock, flags);
    while (partial_slab) {
        struct slab *slab = partial_slab;
        partial_slab = slab->next;

        struct slab new_;
        void *old_freelist;
        unsigned long old_counters;
        do {
            old_freelist = slab->freelist;
            old_counters = slab->counters;
            new_.counters = old_counters;
            new_.frozen = 0;
        } while (!slab_update_freelist(s, slab, old_freelist, old_counters, old_freelist, new_.counters));

        if (unlikely(!new_.inuse && n->nr_partial >= s->min_partial)) {
            slab->next = slab_to_discard;
            slab_to_discard = slab;
        } else {
            add_partial(n, slab, true);
        }
    }
    spin_unlock_irqrestore(&n->list_lock, flags);

    while (slab_to_discard) {
        struct slab *slab = slab_to_discard;
        slab_to_discard = slab_to_discard->next;
        discard_slab(s, slab);
    }
}

void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
    struct slab *slab_to_unfreeze = nullptr;
    unsigned long flags;
    int slabs = 0;

    local_irq_save(flags);
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    struct slab *oldslab = c->partial;
    if (oldslab) {
        if (drain && oldslab->slabs >= (int)s->cpu_partial_slabs) {
            // A full list goes back to the node; the new slab starts afresh.
            slab_to_unfreeze = oldslab;
            oldslab = nullptr;
        } else {
            slabs = oldslab->slabs;
        }
    }
    slabs++;
    slab->slabs = slabs;
    slab->next = oldslab;
    c->partial = slab;
    local_irq_restore(flags);

    if (slab_to_unfreeze)
        __unfreeze_partials(s, slab_to_unfreeze);
}

void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
    static unsigned long window_start;
    static int reports;
    if (gfpflags & __GFP_NOWARN)
        return;
    unsigned long now = jiffies;
    if (!reports || now - window_start >= 5 * HZ) {
        window_start = now;
        reports = 0;
    }
    if (++reports > 10)
        return;

    pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfpflags, &gfpflags);
    pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n", s->name,
            s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
    if (oo_order(s->min) > slab_order_for(s->object_size))
        pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);

    struct kmem_cache_node *n = get_node(s, 0);
    if (n) {
        unsigned long flags, nr_free = 0;
        struct slab *slab;
        spin_lock_irqsave(&n->list_lock, flags);
        list_for_each_entry(slab, &n->partial, slab_list)
            nr_free += slab->objects - slab->inuse;
        spin_unlock_irqrestore(&n->list_lock, flags);
        pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", 0, atomic_long_read(&n->nr_slabs),
                atomic_long_read(&n->total_objects), (long)nr_free);
    }
}
