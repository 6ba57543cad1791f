// kmalloc: byte buffers from size-class caches up to two pages, and from
// the page allocator above that.
#include "slab.h"

#include <norix/bug.h>
#include <norix/gfp.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/vmstat.h>

struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

#define INIT_KMALLOC_INFO(__size, __short_size)                                                          \
    {                                                                                                    \
        { "kmalloc-" #__short_size, "kmalloc-rcl-" #__short_size, "kmalloc-cg-" #__short_size }, __size \
    }

const struct kmalloc_info_struct kmalloc_info[] = {
    INIT_KMALLOC_INFO(0, 0),          INIT_KMALLOC_INFO(96, 96),       INIT_KMALLOC_INFO(192, 192),
    INIT_KMALLOC_INFO(8, 8),          INIT_KMALLOC_INFO(16, 16),       INIT_KMALLOC_INFO(32, 32),
    INIT_KMALLOC_INFO(64, 64),        INIT_KMALLOC_INFO(128, 128),     INIT_KMALLOC_INFO(256, 256),
    INIT_KMALLOC_INFO(512, 512),      INIT_KMALLOC_INFO(1024, 1k),     INIT_KMALLOC_INFO(2048, 2k),
    INIT_KMALLOC_INFO(4096, 4k),      INIT_KMALLOC_INFO(8192, 8k),     INIT_KMALLOC_INFO(16384, 16k),
    INIT_KMALLOC_INFO(32768, 32k),    INIT_KMALLOC_INFO(65536, 64k),   INIT_KMALLOC_INFO(131072, 128k),
    INIT_KMALLOC_INFO(262144, 256k),  INIT_KMALLOC_INFO(524288, 512k), INIT_KMALLOC_INFO(1048576, 1M),
    INIT_KMALLOC_INFO(2097152, 2M),
};

namespace {

// Classes of sizes up to 192 bytes by (size - 1) / 8.
u8 size_index[24] = {
    3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

inline unsigned int size_index_elem(unsigned int bytes) { return (bytes - 1) / 8; }

enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
    if (flags & __GFP_RECLAIMABLE)
        return KMALLOC_RECLAIM;
    if (flags & __GFP_ACCOUNT)
        return KMALLOC_CGROUP;
    return KMALLOC_NORMAL;
}

} // namespace

void setup_kmalloc_cache_index_table(void)
{
    // The smallest class is a cache line and there is no 96-byte class.
    for (unsigned int i = 8; i <= KMALLOC_MIN_SIZE; i += 8)
        size_index[size_index_elem(i)] = KMALLOC_SHIFT_LOW;
    for (unsigned int i = 72; i <= 96; i += 8)
        size_index[size_index_elem(i)] = 7;
}

unsigned int kmalloc_index_of(size_t size)
{
    if (size <= 192)
        return size_index[size_index_elem(size)];
    return slab_fls(size - 1);
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    if (!size)
        return static_cast<struct kmem_cache *>(ZERO_SIZE_PTR);
    if (size > KMALLOC_MAX_CACHE_SIZE) {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    return kmalloc_caches[kmalloc_type(flags)][kmalloc_index_of(size)];
}

namespace {

struct kmem_cache *new_kmalloc_cache(int idx, enum kmalloc_cache_type type, slab_flags_t flags)
{
    if (type == KMALLOC_RECLAIM)
        flags |= SLAB_RECLAIM_ACCOUNT;
    else if (type == KMALLOC_CGROUP)
        flags |= SLAB_ACCOUNT;
    else
        flags |= SLAB_NO_MERGE;
    kmalloc_caches[type][idx] = create_kmalloc_cache(kmalloc_info[idx].name[type], kmalloc_info[idx].size, flags);
    return kmalloc_caches[type][idx];
}

} // namespace

void create_kmalloc_caches(void)
{
    for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
        for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
            if (!kmalloc_caches[type][i])
                new_kmalloc_cache(i, (enum kmalloc_cache_type)type, 0);
            if (i == 7 && !kmalloc_caches[type][2])
                new_kmalloc_cache(2, (enum kmalloc_cache_type)type, 0);
        }
    }
    slab_state = UP;
}

namespace {

void *__kmalloc_large_node(size_t size, gfp_t flags, int node)
{
    if (unlikely(flags & GFP_SLAB_BUG_MASK))
        flags = kmalloc_fix_flags(flags);
    flags |= __GFP_COMP;
    unsigned int order = slab_order_for(size);
    struct page *page = alloc_pages_node(node < 0 ? 0 : node, flags, order);
    if (!page)
        return nullptr;
    mod_node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
    return page_address(page);
}

void *do_kmalloc(size_t size, gfp_t flags, int node, unsigned long caller)
{
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
        return __kmalloc_large_node(size, flags, node);
    struct kmem_cache *s = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(s)))
        return s;
    return __kmem_cache_alloc_node(s, flags, node, size, caller);
}

} // namespace

void *kmalloc_large(size_t size, gfp_t flags) { return __kmalloc_large_node(size, flags, -1); }
void *kmalloc_large_node(size_t size, gfp_t flags, int node) { return __kmalloc_large_node(size, flags, node); }

void *__kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, -1, _RET_IP_); }
void *kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, -1, _RET_IP_); }
void *__kmalloc_node(size_t size, gfp_t flags, int node) { return do_kmalloc(size, flags, node, _RET_IP_); }
void *kmalloc_node(size_t size, gfp_t flags, int node) { return do_kmalloc(size, flags, node, _RET_IP_); }
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
    return do_kmalloc(size, flags, node, caller);
}
void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, -1, size, _RET_IP_);
}
void *kmalloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, node, size, _RET_IP_);
}

void free_large_kmalloc(struct folio *folio, void *object)
{
    unsigned int order = compound_order(&folio->page);
    if (WARN_ON_ONCE(order == 0))
        pr_warn_once("object pointer: 0x%p\n", object);
    mod_node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
    __free_pages(&folio->page, order);
}

void kfree(const void *object)
{
    if (unlikely(ZERO_OR_NULL_PTR(object)))
        return;
    struct folio *folio = virt_to_folio(object);
    if (unlikely(!folio_test_slab(folio))) {
        free_large_kmalloc(folio, const_cast<void *>(object));
        return;
    }
    struct slab *slab = folio_slab(folio);
    __kmem_cache_free(slab->slab_cache, const_cast<void *>(object), _RET_IP_);
}

size_t __ksize(const void *object)
{
    if (unlikely(object == ZERO_SIZE_PTR))
        return 0;
    struct folio *folio = virt_to_folio(object);
    if (unlikely(!folio_test_slab(folio))) {
        if (WARN_ON(compound_order(&folio->page) == 0 || (PAGE_SIZE << compound_order(&folio->page)) <= KMALLOC_MAX_CACHE_SIZE))
            return 0;
        if (WARN_ON(object != folio_address(folio)))
            return 0;
        return PAGE_SIZE << compound_order(&folio->page);
    }
    struct kmem_cache *s = folio_slab(folio)->slab_cache;
    if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
        return s->object_size;
    if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
        return s->inuse;
    return s->size;
}

size_t ksize(const void *objp)
{
    if (ZERO_OR_NULL_PTR(objp))
        return 0;
    return __ksize(objp);
}

void kfree_sensitive(const void *p)
{
    size_t ks = ksize(p);
    if (ks)
        memset(const_cast<void *>(p), 0, ks);
    kfree(p);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t ks = ksize(p);
    if (ks >= new_size)
        return const_cast<void *>(p);
    void *ret = __kmalloc_node_track_caller(new_size, flags, -1, _RET_IP_);
    if (ret && p) {
        memcpy(ret, p, ks);
        if (ret != p)
            kfree(p);
    }
    return ret;
}

size_t kmalloc_size_roundup(size_t size)
{
    if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
        struct kmem_cache *c = kmalloc_slab(size, GFP_KERNEL);
        return c ? c->object_size : 0;
    }
    if (size && size <= KMALLOC_MAX_SIZE)
        return PAGE_SIZE << slab_order_for(size);
    return size;
}

bool kmem_dump_obj(void *object)
{
    if ((unsigned long)object < 4096 || !virt_addr_valid(object))
        return false;
    struct page *page = virt_to_page(object);
    struct folio *folio = page_folio(page);
    if (!folio_test_slab(folio))
        return false;
    struct slab *slab = folio_slab(folio);
    struct kmem_cache *s = slab->slab_cache;
    char *base = static_cast<char *>(slab_address(slab));
    unsigned long data_offset = (s->flags & SLAB_RED_ZONE) ? s->red_left_pad : 0;
    unsigned long idx = reciprocal_divide((u32)((char *)object - base - data_offset), s->reciprocal_size);
    char *objp = base + idx * s->size;

    pr_cont(" slab%s %s", "", s->name);
    pr_cont(" start %px", objp);
    if (data_offset)
        pr_cont(" data offset %lu", data_offset);
    pr_cont(" pointer offset %lu", (unsigned long)((char *)object - objp - data_offset));
    if (s->object_size)
        pr_cont(" size %u", s->object_size);
    pr_cont("\n");
    return true;
}

void dump_unreclaimable_slab(void)
{
    if (!mutex_trylock(&slab_mutex)) {
        pr_warn("excessive unreclaimable slab but cannot dump stats\n");
        return;
    }
    pr_info("Unreclaimable slab info:\n");
    pr_info("Name                      Used          Total\n");
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if (s->flags & SLAB_RECLAIM_ACCOUNT)
            continue;
        struct kmem_cache_node *n = get_node(s, 0);
        unsigned long total = atomic_long_read(&n->total_objects), free = 0;
        unsigned long flags;
        struct slab *slab;
        spin_lock_irqsave(&n->list_lock, flags);
        list_for_each_entry(slab, &n->partial, slab_list)
            free += slab->objects - slab->inuse;
        spin_unlock_irqrestore(&n->list_lock, flags);
        if (!total)
            continue;
        pr_info("%-17s %10luKB %10luKB\n", s->name, (total - free) * s->size / 1024, total * s->size / 1024);
    }
    mutex_unlock(&slab_mutex);
}
