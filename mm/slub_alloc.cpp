// Object allocation and free: the lock-free per-CPU fast paths and the slow
// paths that refill or drain the CPU slab.
#include "slab.h"

#include <norix/bug.h>
#include <norix/gfp.h>
#include <norix/printk.h>
#include <norix/string.h>

int should_failslab(struct kmem_cache *s, gfp_t gfpflags) { return 0; }

namespace {

inline unsigned long next_tid(unsigned long tid) { return tid + 2; }

// Replaces the current CPU's (freelist, tid) pair when both still hold the
// values read before; a task preempted or moved in between sees a mismatch.
bool cpu_freelist_replace(struct kmem_cache *s, void *old_freelist, unsigned long old_tid, void *new_freelist,
                          unsigned long new_tid)
{
    unsigned long flags;
    bool ok = false;
    local_irq_save(flags);
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    if (c->freelist == old_freelist && c->tid == old_tid) {
        c->freelist = static_cast<void **>(new_freelist);
        c->tid = new_tid;
        ok = true;
    }
    local_irq_restore(flags);
    return ok;
}

bool pfmemalloc_match(struct slab *slab, gfp_t gfpflags)
{
    if (unlikely(slab_test_pfmemalloc(slab)))
        return gfp_pfmemalloc_allowed(gfpflags);
    return true;
}

bool slab_want_init_on_alloc(gfp_t flags, struct kmem_cache *c)
{
    if (init_on_alloc) {
        if (c->ctor)
            return false;
        if (c->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON))
            return flags & __GFP_ZERO;
        return true;
    }
    return flags & __GFP_ZERO;
}

bool slab_want_init_on_free(struct kmem_cache *c)
{
    return init_on_free && !(c->ctor || (c->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)));
}

void maybe_wipe_obj_freeptr(struct kmem_cache *s, void *obj)
{
    if (unlikely(slab_want_init_on_free(s)) && obj)
        memset((char *)obj + s->offset, 0, sizeof(void *));
}

void post_alloc_init(struct kmem_cache *s, gfp_t flags, void *object, size_t orig_size)
{
    if (!object || !slab_want_init_on_alloc(flags, s))
        return;
    size_t len = s->object_size;
    if (kmem_cache_debug_flags(s, SLAB_STORE_USER | SLAB_RED_ZONE) && (s->flags & SLAB_KMALLOC) && orig_size)
        len = orig_size;
    memset(object, 0, len);
}

// Takes the slab's own freelist for the CPU; NULL when the slab is full,
// which also unfreezes it.
void *get_freelist(struct kmem_cache *s, struct slab *slab)
{
    struct slab new_;
    void *freelist;
    unsigned long counters;
    do {
        freelist = slab->freelist;
        counters = slab->counters;
        new_.counters = counters;
        new_.inuse = slab->objects;
        new_.frozen = freelist != nullptr;
    } while (!slab_update_freelist(s, slab, freelist, counters, nullptr, new_.counters));
    return freelist;
}

// Detaches the CPU slab under disabled interrupts and deactivates it.
void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
    unsigned long flags;
    local_irq_save(flags);
    struct slab *slab = c->slab;
    void *freelist = c->freelist;
    c->slab = nullptr;
    c->freelist = nullptr;
    c->tid = next_tid(c->tid);
    local_irq_restore(flags);
    if (slab)
        deactivate_slab(s, slab, freelist);
}

void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
    unsigned long flags;
    local_irq_save(flags);
    struct slab *partial = c->partial;
    c->partial = nullptr;
    local_irq_restore(flags);
    if (partial)
        __unfreeze_partials(s, partial);
}

void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr, struct kmem_cache_cpu *c,
                    unsigned int orig_size)
{
    void *freelist;
    struct slab *slab;
    unsigned long flags;
    struct partial_context pc;

reread_slab:
    slab = READ_ONCE(c->slab);
    if (!slab)
        goto new_slab;

    if (unlikely(!pfmemalloc_match(slab, gfpflags)))
        goto deactivate_slab;

    local_irq_save(flags);
    if (unlikely(slab != c->slab)) {
        local_irq_restore(flags);
        goto reread_slab;
    }
    freelist = c->freelist;
    if (freelist)
        goto load_freelist;

    freelist = get_freelist(s, slab);
    if (!freelist) {
        c->slab = nullptr;
        c->tid = next_tid(c->tid);
        local_irq_restore(flags);
        goto new_slab;
    }

load_freelist:
    // Interrupts are off here and the CPU slab is `slab`.
    c->freelist = static_cast<void **>(get_freepointer(s, freelist));
    c->tid = next_tid(c->tid);
    local_irq_restore(flags);
    return freelist;

deactivate_slab:
    local_irq_save(flags);
    if (slab != c->slab) {
        local_irq_restore(flags);
        goto reread_slab;
    }
    freelist = c->freelist;
    c->slab = nullptr;
    c->freelist = nullptr;
    c->tid = next_tid(c->tid);
    local_irq_restore(flags);
    deactivate_slab(s, slab, freelist);

new_slab:
    while (c->partial) {
        local_irq_save(flags);
        if (unlikely(c->slab)) {
            local_irq_restore(flags);
            goto reread_slab;
        }
        if (unlikely(!c->partial)) {
            local_irq_restore(flags);
            break;
        }
        slab = c->partial;
        c->partial = slab->next;
        c->slab = slab;
        local_irq_restore(flags);
        goto reread_slab;
    }

new_objects:
    pc.flags = gfpflags;
    pc.slab = &slab;
    pc.orig_size = orig_size;
    freelist = get_partial_node(s, get_node(s, 0), &pc);
    if (freelist)
        goto check_new_slab;

    // The page allocator may sleep in reclaim: not with preemption off.
    // The task may come back on another CPU, whose record it then uses.
    preempt_enable();
    slab = new_slab(s, gfpflags, node);
    preempt_disable();
    c = this_cpu_ptr(s->cpu_slab);
    if (unlikely(!slab)) {
        slab_out_of_memory(s, gfpflags, node);
        return nullptr;
    }

    if (kmem_cache_debug(s)) {
        freelist = alloc_single_from_new_slab(s, slab, orig_size);
        if (unlikely(!freelist))
            goto new_objects;
        return freelist;
    }

    freelist = slab->freelist;
    slab->freelist = nullptr;
    slab->inuse = slab->objects;
    slab->frozen = 1;
    inc_slabs_node(s, 0, slab->objects);

check_new_slab:
    if (kmem_cache_debug(s))
        return freelist;

    if (unlikely(!pfmemalloc_match(slab, gfpflags))) {
        // Reserve memory serves only callers entitled to it: hand out this
        // one object and give the rest back at once.
        deactivate_slab(s, slab, get_freepointer(s, freelist));
        return freelist;
    }

retry_load_slab:
    local_irq_save(flags);
    if (unlikely(c->slab)) {
        void *flush_freelist = c->freelist;
        struct slab *flush_slab_ = c->slab;
        c->slab = nullptr;
        c->freelist = nullptr;
        c->tid = next_tid(c->tid);
        local_irq_restore(flags);
        deactivate_slab(s, flush_slab_, flush_freelist);
        goto retry_load_slab;
    }
    c->slab = slab;
    goto load_freelist;
}

void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr, struct kmem_cache_cpu *c,
                   unsigned int orig_size)
{
    preempt_disable();
    c = this_cpu_ptr(s->cpu_slab);
    void *p = ___slab_alloc(s, gfpflags, node, addr, c, orig_size);
    preempt_enable();
    return p;
}

void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr, size_t orig_size)
{
    gfpflags &= gfp_allowed_mask;
    if (should_failslab(s, gfpflags))
        return nullptr;

    void *object;
redo:
    {
        struct kmem_cache_cpu *c = raw_cpu_ptr(s->cpu_slab);
        unsigned long tid = READ_ONCE(c->tid);
        barrier();
        object = c->freelist;
        struct slab *slab = c->slab;
        if (unlikely(!object || !slab)) {
            object = __slab_alloc(s, gfpflags, node, addr, c, orig_size);
        } else {
            void *next_object = get_freepointer(s, object);
            if (unlikely(!cpu_freelist_replace(s, object, tid, next_object, next_tid(tid))))
                goto redo;
        }
    }
    maybe_wipe_obj_freeptr(s, object);
    post_alloc_init(s, gfpflags, object, orig_size);
    return object;
}

} // namespace

void *__kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, size_t orig_size, unsigned long caller)
{
    return slab_alloc_node(s, gfpflags, node, caller, orig_size);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
    return slab_alloc_node(s, gfpflags, -1, _RET_IP_, s->object_size);
}

void *kmem_cache_alloc_lru(struct kmem_cache *s, struct list_lru *lru, gfp_t gfpflags)
{
    return slab_alloc_node(s, gfpflags, -1, _RET_IP_, s->object_size);
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node)
{
    return slab_alloc_node(s, gfpflags, node, _RET_IP_, s->object_size);
}

namespace {

// Debug caches free one object at a time under the node lock.
void free_to_partial_list(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int bulk_cnt,
                          unsigned long addr)
{
    struct kmem_cache_node *n = get_node(s, 0);
    struct slab *slab_free = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&n->list_lock, flags);
    void *prior = slab->freelist;
    set_freepointer(s, tail, prior);
    slab->freelist = head;
    slab->inuse -= bulk_cnt;
    if (!slab->inuse && n->nr_partial >= s->min_partial)
        slab_free = slab;

    if (!prior) {
        if (s->flags & SLAB_STORE_USER)
            list_del(&slab->slab_list);
        if (!slab_free)
            add_partial(n, slab, true);
    } else if (slab_free) {
        remove_partial(n, slab);
    }
    spin_unlock_irqrestore(&n->list_lock, flags);

    if (slab_free)
        discard_slab(s, slab_free);
}

void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt, unsigned long addr)
{
    void *tail_obj = tail ? tail : head;
redo:
    struct kmem_cache_cpu *c = raw_cpu_ptr(s->cpu_slab);
    unsigned long tid = READ_ONCE(c->tid);
    barrier();
    if (unlikely(slab != READ_ONCE(c->slab))) {
        __slab_free(s, slab, head, tail_obj, cnt, addr);
        return;
    }
    void *freelist = READ_ONCE(c->freelist);
    set_freepointer(s, tail_obj, freelist);
    if (unlikely(!cpu_freelist_replace(s, freelist, tid, head, next_tid(tid))))
        goto redo;
}

void slab_free_hook(struct kmem_cache *s, void *x)
{
    if (unlikely(slab_want_init_on_free(s))) {
        memset(x, 0, s->object_size);
        unsigned int rsize = kmem_cache_debug_flags(s, SLAB_RED_ZONE) ? s->red_left_pad : 0;
        if (s->size - rsize > s->inuse)
            memset((char *)x + s->inuse, 0, s->size - s->inuse - rsize);
    }
}

struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
    if (!kmem_cache_debug_flags(s, SLAB_CONSISTENCY_CHECKS))
        return s;
    struct folio *folio = virt_to_folio(x);
    if (!folio_test_slab(folio)) {
        WARN_ONCE(1, "%s: Object is not a Slab page!\n", __func__);
        return nullptr;
    }
    struct kmem_cache *cachep = folio_slab(folio)->slab_cache;
    if (WARN(cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", __func__, s->name, cachep->name))
        return cachep;
    return s;
}

} // namespace

void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt, unsigned long addr)
{
    if (kmem_cache_debug(s)) {
        free_to_partial_list(s, slab, head, tail, cnt, addr);
        return;
    }

    struct kmem_cache_node *n = nullptr;
    unsigned long flags = 0;
    void *prior;
    unsigned long counters;
    struct slab new_;
    bool was_frozen;
    do {
        if (unlikely(n)) {
            spin_unlock_irqrestore(&n->list_lock, flags);
            n = nullptr;
        }
        prior = slab->freelist;
        counters = slab->counters;
        set_freepointer(s, tail, prior);
        new_.counters = counters;
        was_frozen = new_.frozen;
        new_.inuse -= cnt;
        if ((!new_.inuse || !prior) && !was_frozen) {
            if (!prior) {
                // A full slab gets a free object: it goes to this CPU's
                // partial list, frozen, without touching the node lock.
                new_.frozen = 1;
            } else {
                n = get_node(s, 0);
                spin_lock_irqsave(&n->list_lock, flags);
            }
        }
    } while (!slab_update_freelist(s, slab, prior, counters, head, new_.counters));

    if (likely(!n)) {
        if (likely(was_frozen)) {
            // Another CPU's slab, or ours: the owner will find the objects.
        } else if (new_.frozen) {
            put_cpu_partial(s, slab, 1);
        }
        return;
    }

    if (unlikely(!new_.inuse && n->nr_partial >= s->min_partial)) {
        if (prior)
            remove_partial(n, slab);
        spin_unlock_irqrestore(&n->list_lock, flags);
        discard_slab(s, slab);
        return;
    }
    spin_unlock_irqrestore(&n->list_lock, flags);
}

void __kmem_cache_free(struct kmem_cache *s, void *x, unsigned long caller)
{
    struct slab *slab = virt_to_slab(x);
    slab_free_hook(s, x);
    set_freepointer(s, x, nullptr);
    do_slab_free(s, slab, x, nullptr, 1, caller);
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
    if (!x)
        return;
    s = cache_from_obj(s, x);
    if (!s)
        return;
    __kmem_cache_free(s, x, _RET_IP_);
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
    if (!size)
        return 0;
    flags &= gfp_allowed_mask;

    size_t i;
    unsigned long irqflags;
    preempt_disable();
    local_irq_save(irqflags);
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    for (i = 0; i < size; i++) {
        void *object = c->freelist;
        if (unlikely(!object)) {
            c->tid = next_tid(c->tid);
            local_irq_restore(irqflags);
            p[i] = ___slab_alloc(s, flags, -1, _RET_IP_, c, s->object_size);
            if (unlikely(!p[i])) {
                preempt_enable();
                kmem_cache_free_bulk(s, i, p);
                return 0;
            }
            c = this_cpu_ptr(s->cpu_slab);
            maybe_wipe_obj_freeptr(s, p[i]);
            local_irq_save(irqflags);
            continue;
        }
        c->freelist = static_cast<void **>(get_freepointer(s, object));
        p[i] = object;
        maybe_wipe_obj_freeptr(s, p[i]);
    }
    c->tid = next_tid(c->tid);
    local_irq_restore(irqflags);
    preempt_enable();

    for (size_t j = 0; j < size; j++)
        post_alloc_init(s, flags, p[j], s->object_size);
    return (int)size;
}

namespace {

struct detached_freelist {
    struct slab *slab;
    void *tail;
    void *freelist;
    int cnt;
    struct kmem_cache *s;
};

// Gathers the objects of one slab from the end of the array; the scan gives
// up after three objects of other slabs.
int build_detached_freelist(struct kmem_cache *s, size_t size, void **p, struct detached_freelist *df)
{
    int lookahead = 3;
    size_t first_skipped_index = 0;

    size--;
    void *object = p[size];
    if (!object) {
        df->slab = nullptr;
        return (int)size;
    }
    struct folio *folio = virt_to_folio(object);
    if (!s) {
        if (unlikely(!folio_test_slab(folio))) {
            free_large_kmalloc(folio, object);
            df->slab = nullptr;
            return (int)size;
        }
        df->slab = folio_slab(folio);
        df->s = df->slab->slab_cache;
    } else {
        df->slab = folio_slab(folio);
        df->s = cache_from_obj(s, object);
        if (!df->s) {
            df->slab = nullptr;
            return (int)size;
        }
    }

    slab_free_hook(df->s, object);
    df->tail = object;
    df->freelist = object;
    df->cnt = 1;
    set_freepointer(df->s, object, nullptr);

    while (size) {
        object = p[--size];
        if (!object)
            continue;   // taken by an earlier batch
        if (df->slab == virt_to_slab(object)) {
            slab_free_hook(df->s, object);
            set_freepointer(df->s, object, df->freelist);
            df->freelist = object;
            df->cnt++;
            p[size] = nullptr;
            continue;
        }
        if (!--lookahead)
            break;
        if (!first_skipped_index)
            first_skipped_index = size + 1;
    }
    return first_skipped_index;
}

} // namespace

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
    if (!size)
        return;
    do {
        struct detached_freelist df;
        size = build_detached_freelist(s, size, p, &df);
        if (!df.slab)
            continue;
        do_slab_free(df.s, df.slab, df.freelist, df.tail, df.cnt, _RET_IP_);
    } while (likely(size));
}

// Flushing CPU slabs: the local CPU's, or a stopped CPU's without locks.
void flush_cpu_slab_local(struct kmem_cache *s)
{
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    if (c->slab)
        flush_slab(s, c);
    unfreeze_partials(s, c);
}

void __flush_cpu_slab(struct kmem_cache *s, int cpu)
{
    struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
    struct slab *slab = c->slab;
    void *freelist = c->freelist;
    c->slab = nullptr;
    c->freelist = nullptr;
    c->tid = next_tid(c->tid);
    if (slab)
        deactivate_slab(s, slab, freelist);
    struct slab *partial = c->partial;
    c->partial = nullptr;
    if (partial)
        __unfreeze_partials(s, partial);
}

// Without a flush work queue the other CPUs' slabs are drained from here;
// a CPU slab is only ever touched with that CPU's record, so this is only
// sound while the other CPUs do not allocate from the cache (boot, shutdown
// of a cache nobody uses any more).
void flush_all(struct kmem_cache *s)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        __flush_cpu_slab(s, cpu);
}
