// Slab caches: the descriptor's layout of an object slot, the slab order and
// the partial-list limits computed when a cache is opened.
#include "slab.h"

#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/string.h>

enum slab_state slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
bool slab_nomerge;
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
bool disable_higher_order_debug;
int slub_debug_enabled;
slab_flags_t slub_debug;

// Set by the bootstrap while the cache of node records cannot allocate yet.
struct kmem_cache_node *(*early_kmem_cache_node_alloc_hook)(struct kmem_cache *s);

bool slab_is_available(void) { return slab_state >= UP; }

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

// Per-name debug options are not parsed yet: only the global default
// applies, and only to caches that accept it.
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name)
{
    if (flags & SLAB_NO_USER_FLAGS)
        return flags;
    slab_flags_t extra = slub_debug;
    if (flags & SLAB_NOLEAKTRACE)
        extra &= ~SLAB_STORE_USER;
    return flags | extra;
}

namespace {

constexpr unsigned int track_size = 5 * 4;

unsigned int objects_in(unsigned int order, unsigned int size) { return (PAGE_SIZE << order) / size; }

// The order for `min_objects` objects of `size` bytes with at most 1/fract
// of the slab left over, or a value above `max_order` when none qualifies.
unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                             unsigned int fract)
{
    unsigned int min_order = slub_min_order;
    if (objects_in(min_order, size) > SLAB_MAX_OBJECTS)
        return slab_order_for((unsigned long)SLAB_MAX_OBJECTS * size) - 1;

    unsigned int order = slab_order_for((unsigned long)min_objects * size);
    if (order < min_order)
        order = min_order;
    for (; order <= max_order; order++) {
        unsigned int slab_size = PAGE_SIZE << order;
        unsigned int rem = slab_size % size;
        if (rem <= slab_size / fract)
            break;
    }
    return order;
}

int calculate_order(unsigned int size)
{
    unsigned int min_objects = slub_min_objects;
    if (!min_objects) {
        // Present CPUs, or the possible ones when only one is present.
        unsigned int n = nr_cpu_ids;
        min_objects = 4 * (slab_fls(n) + 1);
    }
    unsigned int max_objects = objects_in(slub_max_order, size);
    if (min_objects > max_objects)
        min_objects = max_objects;

    while (min_objects > 1) {
        for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
            unsigned int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= (unsigned int)slub_max_order)
                return order;
        }
        min_objects--;
    }
    unsigned int order = calc_slab_order(size, 1, slub_max_order, 1);
    if (order <= (unsigned int)slub_max_order)
        return order;
    order = calc_slab_order(size, 1, SLAB_MAX_ORDER, 1);
    if (order <= SLAB_MAX_ORDER)
        return order;
    return -EINVAL;
}

struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
    return { (order << 16) + objects_in(order, size) };
}

void set_cpu_partial(struct kmem_cache *s)
{
    unsigned int nr_objects;
    if (kmem_cache_debug(s))
        nr_objects = 0;
    else if (s->size >= PAGE_SIZE)
        nr_objects = 6;
    else if (s->size >= 1024)
        nr_objects = 24;
    else if (s->size >= 256)
        nr_objects = 52;
    else
        nr_objects = 120;
    s->cpu_partial = nr_objects;
    unsigned int per_slab = oo_objects(s->oo);
    s->cpu_partial_slabs = per_slab ? DIV_ROUND_UP(nr_objects * 2, per_slab) : 0;
}

void set_min_partial(struct kmem_cache *s, unsigned long min)
{
    if (min < 5)
        min = 5;
    else if (min > 10)
        min = 10;
    s->min_partial = min;
}

} // namespace

bool calculate_sizes(struct kmem_cache *s)
{
    slab_flags_t flags = s->flags;
    unsigned int size = ALIGN(s->object_size, sizeof(void *) == 4 ? 4u : 8u);

    if ((flags & SLAB_POISON) && !(flags & SLAB_TYPESAFE_BY_RCU) && !s->ctor)
        s->flags |= __OBJECT_POISON;
    else
        s->flags &= ~__OBJECT_POISON;

    if ((flags & SLAB_RED_ZONE) && size == s->object_size)
        size += sizeof(void *);

    s->inuse = size;

    if ((slub_debug_enabled && (flags & SLAB_STORE_USER) && (flags & SLAB_KMALLOC)) ||
        (flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)) || s->ctor ||
        ((flags & SLAB_RED_ZONE) && s->object_size < sizeof(void *))) {
        // The free pointer may not overlay the object: it would clobber
        // poison, a constructed state, RCU readers or a tiny red-zoned object.
        s->offset = size;
        size += sizeof(void *);
    } else {
        s->offset = ALIGN_DOWN(s->object_size / 2, (unsigned int)sizeof(void *));
    }

    if (flags & SLAB_STORE_USER) {
        size += 2 * track_size;
        if (flags & SLAB_KMALLOC)
            size += sizeof(unsigned int);
    }

    if (flags & SLAB_RED_ZONE) {
        size += sizeof(void *);
        s->red_left_pad = ALIGN((unsigned int)sizeof(void *), s->align);
        size += s->red_left_pad;
    } else {
        s->red_left_pad = 0;
    }

    size = ALIGN(size, s->align);
    s->size = size;
    s->reciprocal_size = reciprocal_value(size);

    int order = calculate_order(size);
    if (order < 0)
        return false;

    s->allocflags = 0;
    if (order)
        s->allocflags |= __GFP_COMP;
    if (s->flags & SLAB_CACHE_DMA)
        s->allocflags |= GFP_DMA;
    if (s->flags & SLAB_CACHE_DMA32)
        s->allocflags |= GFP_DMA32;
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        s->allocflags |= __GFP_RECLAIMABLE;

    s->oo = oo_make(order, size);
    s->min = oo_make(slab_order_for(size), size);
    return oo_objects(s->oo) != 0;
}

void init_kmem_cache_node(struct kmem_cache_node *n)
{
    n->nr_partial = 0;
    spin_lock_init(&n->list_lock);
    INIT_LIST_HEAD(&n->partial);
    atomic_long_set(&n->nr_slabs, 0);
    atomic_long_set(&n->total_objects, 0);
    INIT_LIST_HEAD(&n->full);
}

namespace {

int init_kmem_cache_nodes(struct kmem_cache *s)
{
    struct kmem_cache_node *n;
    if (slab_state == DOWN) {
        n = early_kmem_cache_node_alloc_hook ? early_kmem_cache_node_alloc_hook(s) : nullptr;
        if (!n)
            return 0;
        // The early allocation set it up already, with its own slab listed.
        s->node[0] = n;
        return 1;
    }
    n = static_cast<struct kmem_cache_node *>(kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, 0));
    if (!n)
        return 0;
    init_kmem_cache_node(n);
    s->node[0] = n;
    return 1;
}

int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
    s->cpu_slab = static_cast<struct kmem_cache_cpu *>(
        __alloc_percpu(sizeof(struct kmem_cache_cpu), 2 * sizeof(void *)));
    if (!s->cpu_slab)
        return 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
        memset(c, 0, sizeof(*c));
        c->tid = cpu;
    }
    return 1;
}

void free_kmem_cache_nodes(struct kmem_cache *s)
{
    if (s->node[0] && kmem_cache_node)
        kmem_cache_free(kmem_cache_node, s->node[0]);
    s->node[0] = nullptr;
}

} // namespace

void __kmem_cache_release(struct kmem_cache *s)
{
    if (s->cpu_slab)
        free_percpu(s->cpu_slab);
    s->cpu_slab = nullptr;
    free_kmem_cache_nodes(s);
}

bool __kmem_cache_empty(struct kmem_cache *s)
{
    struct kmem_cache_node *n = s->node[0];
    return !n || (!n->nr_partial && !atomic_long_read(&n->nr_slabs));
}

int kmem_cache_open(struct kmem_cache *s, slab_flags_t flags)
{
    s->flags = kmem_cache_flags(s->size, flags, s->name);
    if (!calculate_sizes(s))
        goto error;
    if (disable_higher_order_debug) {
        // Metadata that raises the page order is dropped rather than paid for.
        if (slab_order_for(s->size) > slab_order_for(s->object_size)) {
            s->flags &= ~SLAB_METADATA_FLAGS;
            s->offset = 0;
            if (!calculate_sizes(s))
                goto error;
        }
    }
    set_min_partial(s, s->size ? (slab_fls(s->size) - 1) / 2 : 5);
    set_cpu_partial(s);

    if (!init_kmem_cache_nodes(s))
        goto error;
    if (alloc_kmem_cache_cpus(s))
        return 0;
error:
    __kmem_cache_release(s);
    return -EINVAL;
}

// Boot options.
static int setup_slab_nomerge(char *str)
{
    slab_nomerge = true;
    return 1;
}
static int setup_slab_merge(char *str)
{
    slab_nomerge = false;
    return 1;
}
__setup_param("slab_nomerge", slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 0);

static int setup_slub_min_order(char *str)
{
    int v;
    if (!kstrtoint(str, 0, &v))
        slub_min_order = v;
    return 1;
}
static int setup_slub_max_order(char *str)
{
    int v;
    if (!kstrtoint(str, 0, &v))
        slub_max_order = v;
    if (slub_max_order < 0 || slub_max_order > SLAB_MAX_ORDER)
        slub_max_order = SLAB_MAX_ORDER;
    return 1;
}
static int setup_slub_min_objects(char *str)
{
    int v;
    if (!kstrtoint(str, 0, &v))
        slub_min_objects = v;
    return 1;
}
__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);
