#pragma once
// The slab allocator's own records: cache descriptors, per-CPU and per-node
// state, and the view of a slab's first struct page.
#include <norix/slab.h>
#include <norix/mm.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/mutex.h>
#include <norix/atomic.h>
#include <norix/percpu.h>
#include <norix/reciprocal_div.h>

// Flag masks of the cache flags (slab_flags_t).
#define SLAB_DEBUG_FLAGS (SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_DEBUG_DEFAULT (SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLAB_METADATA_FLAGS (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLAB_NEVER_MERGE                                                                              \
    (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE | SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | \
     SLAB_NO_MERGE)
#define SLAB_MERGE_SAME (SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT)
#define SLAB_CREATE_REFUSED 0xea4002ffu
#define SLAB_CREATE_KEPT 0x15affd00u
static_assert(SLAB_NEVER_MERGE == 0x1a90c00u);
static_assert(SLAB_MERGE_SAME == 0x402c000u);

#define SLAB_HWALIGN 64
#define SLAB_MAX_OBJECTS 32767
// Allocation flags a slab request may not carry, and those it passes on.
#define GFP_SLAB_BUG_MASK 0xfc000006u
#define SLAB_GFP_PASS_MASK 0x3bece0u
#define SLAB_GFP_RECLAIM_BITS 0xbece0u
// Fill of a fresh slab's unused bytes while poisoning.
#define POISON_INUSE 0x5a

// Largest page order any cache may use.
#define SLAB_MAX_ORDER 12

// Order (high 16 bits) and objects per slab (low 16 bits) in one word.
struct kmem_cache_order_objects {
    unsigned int x;
};
static inline unsigned int oo_order(struct kmem_cache_order_objects x) { return x.x >> 16; }
static inline unsigned int oo_objects(struct kmem_cache_order_objects x) { return x.x & 0xffff; }

struct slab;

struct kmem_cache_cpu {
    // freelist and tid change together; tid also tells the CPU apart (it
    // starts at the CPU number and moves by 2), so a task that moved to the
    // other CPU between reading and replacing them never matches.
    void **freelist;
    unsigned long tid;
    struct slab *slab;
    struct slab *partial;
};

struct kmem_cache_node {
    spinlock_t list_lock;
    unsigned long nr_partial;
    struct list_head partial;
    atomic_long_t nr_slabs;
    atomic_long_t total_objects;
    struct list_head full;
};

struct kmem_cache {
    struct kmem_cache_cpu *cpu_slab;
    slab_flags_t flags;
    unsigned long min_partial;
    unsigned int size;
    unsigned int object_size;
    struct reciprocal_value reciprocal_size;
    unsigned int offset;
    unsigned int cpu_partial;
    unsigned int cpu_partial_slabs;
    struct kmem_cache_order_objects oo;
    struct kmem_cache_order_objects min;
    gfp_t allocflags;
    int refcount;
    void (*ctor)(void *);
    unsigned int inuse;
    unsigned int align;
    unsigned int red_left_pad;
    const char *name;
    struct list_head list;
    struct kmem_cache_node *node[1];
};

// The first struct page of a slab, word for word.
struct slab {
    unsigned long __page_flags;
    struct kmem_cache *slab_cache;
    union {
        struct list_head slab_list;
        struct {
            struct slab *next;
            int slabs;
        };
        struct callback_head callback_head;
    };
    void *freelist;
    union {
        unsigned long counters;
        struct {
            unsigned inuse : 16;
            unsigned objects : 15;
            unsigned frozen : 1;
        };
    };
    unsigned int __unused;
    atomic_t __page_refcount;
    unsigned long memcg_data;
};
static_assert(sizeof(struct slab) <= sizeof(struct page));
static_assert(offsetof(struct slab, __page_flags) == offsetof(struct page, flags));
static_assert(offsetof(struct slab, slab_cache) == offsetof(struct page, _slab_words));
static_assert(offsetof(struct slab, freelist) == offsetof(struct page, _slab_words) + 3 * sizeof(long));
static_assert(offsetof(struct slab, counters) == offsetof(struct page, _slab_words) + 4 * sizeof(long));
static_assert(offsetof(struct slab, __page_refcount) == offsetof(struct page, _refcount));
static_assert(offsetof(struct slab, memcg_data) == offsetof(struct page, memcg_data));

// Bits of __page_flags the slab code uses.
#define SLAB_PG_LOCK 0          // the slab's own bit lock
#define SLAB_PG_PFMEMALLOC 8    // pages came from the emergency reserves

static inline struct slab *page_slab(const struct page *page) { return (struct slab *)page; }
static inline struct page *slab_page(const struct slab *slab) { return (struct page *)slab; }
static inline struct folio *slab_folio(const struct slab *slab) { return (struct folio *)slab; }
static inline struct slab *folio_slab(const struct folio *folio) { return (struct slab *)folio; }
static inline bool folio_test_slab(const struct folio *folio) { return PageSlab(&folio->page); }
static inline void *slab_address(const struct slab *slab) { return page_address(slab_page(slab)); }
static inline struct slab *virt_to_slab(const void *addr)
{
    struct folio *folio = virt_to_folio(addr);
    return folio_test_slab(folio) ? folio_slab(folio) : nullptr;
}
static inline unsigned int slab_order(const struct slab *slab) { return compound_order(slab_page(slab)); }
static inline size_t slab_size(const struct slab *slab) { return PAGE_SIZE << slab_order(slab); }
static inline bool slab_test_pfmemalloc(const struct slab *slab) { return slab->__page_flags & (1UL << SLAB_PG_PFMEMALLOC); }

static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[0]; }

// Smallest page order whose block holds `size` bytes.
static inline unsigned int slab_order_for(unsigned long size)
{
    if (size <= PAGE_SIZE)
        return 0;
    return (unsigned int)(sizeof(long) * 8 - __builtin_clzl((size - 1) >> PAGE_SHIFT));
}
// Position of the highest set bit, counted from 1 (0 for 0).
static inline unsigned int slab_fls(unsigned long x) { return x ? sizeof(long) * 8 - __builtin_clzl(x) : 0; }

// Free pointer of an object.
static inline void *get_freepointer(struct kmem_cache *s, void *object)
{
    return *(void **)((char *)object + s->offset);
}
static inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
    *(void **)((char *)object + s->offset) = fp;
}
static inline unsigned int obj_to_index(const struct kmem_cache *s, const struct slab *slab, const void *obj)
{
    return reciprocal_divide((u32)((const char *)obj - (const char *)slab_address(slab)), s->reciprocal_size);
}

// The slab allocator's global state.
enum slab_state { DOWN, PARTIAL, PARTIAL_NODE, UP, FULL };
extern enum slab_state slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
extern bool slab_nomerge;
extern int slub_min_order;
extern int slub_max_order;
extern int slub_min_objects;
extern bool disable_higher_order_debug;
extern int slub_debug_enabled;
extern slab_flags_t slub_debug;

static inline bool kmem_cache_debug(const struct kmem_cache *s)
{
    return slub_debug_enabled && (s->flags & SLAB_DEBUG_FLAGS);
}
static inline bool kmem_cache_debug_flags(const struct kmem_cache *s, slab_flags_t flags)
{
    return slub_debug_enabled && (s->flags & flags);
}

// Layout and opening (slub.cpp).
int kmem_cache_open(struct kmem_cache *s, slab_flags_t flags);
bool calculate_sizes(struct kmem_cache *s);
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name);
void __kmem_cache_release(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
extern struct kmem_cache_node *(*early_kmem_cache_node_alloc_hook)(struct kmem_cache *s);

// Slabs and partial lists (slub_slab.cpp).
struct partial_context {
    struct slab **slab;
    gfp_t flags;
    unsigned int orig_size;
};
struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node);
void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct partial_context *pc);
void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist);
void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain);
void __unfreeze_partials(struct kmem_cache *s, struct slab *partial_slab);
void discard_slab(struct kmem_cache *s, struct slab *slab);
void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid);
gfp_t kmalloc_fix_flags(gfp_t flags);
bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *freelist_old, unsigned long counters_old,
                          void *freelist_new, unsigned long counters_new);
void *alloc_single_from_new_slab(struct kmem_cache *s, struct slab *slab, unsigned int orig_size);
void inc_slabs_node(struct kmem_cache *s, int node, int objects);
void dec_slabs_node(struct kmem_cache *s, int node, int objects);
void add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail);
void remove_partial(struct kmem_cache_node *n, struct slab *slab);
void init_kmem_cache_node(struct kmem_cache_node *n);

// Object allocation and free (slub_alloc.cpp).
void *__kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, size_t orig_size,
                              unsigned long caller);
void __kmem_cache_free(struct kmem_cache *s, void *x, unsigned long caller);
void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt, unsigned long addr);
void flush_cpu_slab_local(struct kmem_cache *s);
void __flush_cpu_slab(struct kmem_cache *s, int cpu);
void flush_all(struct kmem_cache *s);

// Cache life cycle (slab_common.cpp).
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, const char *name,
                                  void (*ctor)(void *));
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
struct kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags);

// kmalloc (slab_kmalloc.cpp).
void create_kmalloc_caches(void);
void setup_kmalloc_cache_index_table(void);
void free_large_kmalloc(struct folio *folio, void *object);

// Boot-time caller address for reports.
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
