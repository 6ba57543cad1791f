// Socket buffer allocation and freeing: the slab caches, head buffers,
// the per-CPU descriptor stack and fragment caches, and the release order
// route, destructor, connection tracking, extensions, data, descriptor.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/percpu.h>
#include <norix/smp.h>
#include <norix/bottom_half.h>
#include <norix/hardirq.h>
#include <norix/irqflags.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/init.h>
#include <norix/dst.h>


struct kmem_cache *skbuff_cache;
struct kmem_cache *skbuff_fclone_cache;
struct kmem_cache *skb_small_head_cache;
struct kmem_cache *skbuff_ext_cache;
atomic_t memalloc_socks_key;

struct skb_trace_probes skb_trace_probes;

#define NAPI_SKB_CACHE_SIZE 64
#define NAPI_SKB_CACHE_BULK 16
#define NAPI_SKB_CACHE_HALF (NAPI_SKB_CACHE_SIZE / 2)
// A NAPI receive head this small takes a quarter-page slice.
#define SKB_SMALL_SLICE 1024
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_SIZE)

struct page_frag_1k {
    void *va;
    u16 offset;
    bool pfmemalloc;
};

struct napi_alloc_cache {
    struct page_frag_cache page;
    struct page_frag_1k page_small;
    unsigned int skb_count;
    void *skb_cache[NAPI_SKB_CACHE_SIZE];
};

static DEFINE_PER_CPU(struct page_frag_cache, netdev_alloc_cache);
static DEFINE_PER_CPU(struct napi_alloc_cache, napi_alloc_cache);

// The page allocator marks a page taken from the emergency reserves in
// bit 1 of its list link while it is handed out.
static bool page_is_pfmemalloc(const struct page *page) { return (unsigned long)page->lru.next & 2; }

static void trace_kfree_skb(struct sk_buff *skb, void *location, enum skb_drop_reason reason)
{
    if (skb_trace_probes.kfree_skb)
        skb_trace_probes.kfree_skb(skb, location, reason);
}

static void trace_consume_skb(struct sk_buff *skb, void *location)
{
    if (skb_trace_probes.consume_skb)
        skb_trace_probes.consume_skb(skb, location);
}

void *skb_frag_address(const skb_frag_t *frag)
{
    return (char *)page_address(skb_frag_page(frag)) + skb_frag_off(frag);
}

void skb_frag_ref(struct sk_buff *skb, int i) { get_page(skb_frag_page(&skb_shinfo(skb)->frags[i])); }

void skb_frag_unref(struct sk_buff *skb, int i)
{
    struct page *page = skb_frag_page(&skb_shinfo(skb)->frags[i]);
    if (skb->pp_recycle && napi_pp_put_page(page, false))
        return;
    put_page(page);
}

void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
    skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[i], page, off, size);
    skb_shinfo(skb)->nr_frags = i + 1;
    if (page_is_pfmemalloc(page))
        skb->pfmemalloc = true;
}

// ---- Allocation ---------------------------------------------------------

void *kmalloc_reserve(unsigned int *size, gfp_t flags, int node, bool *pfmemalloc)
{
    unsigned int obj_size = skb_head_size(*size);
    bool ret_pfmemalloc = false;
    void *obj;

    if (obj_size <= SKB_SMALL_HEAD_SIZE && !(flags & (__GFP_ACCOUNT | __GFP_RECLAIMABLE))) {
        obj = kmem_cache_alloc_node(skb_small_head_cache, flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
        *size = SKB_SMALL_HEAD_SIZE;
        if (obj || !gfp_pfmemalloc_allowed(flags))
            goto out;
        obj = kmem_cache_alloc_node(skb_small_head_cache, flags, node);
        ret_pfmemalloc = !!obj;
        goto out;
    }
    obj_size = kmalloc_size_roundup(obj_size);
    *size = obj_size;
    obj = __kmalloc_node_track_caller(obj_size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node, _RET_IP_);
    if (obj || !gfp_pfmemalloc_allowed(flags))
        goto out;
    obj = __kmalloc_node_track_caller(obj_size, flags, node, _RET_IP_);
    ret_pfmemalloc = !!obj;
out:
    if (pfmemalloc)
        *pfmemalloc = ret_pfmemalloc;
    return obj;
}

static void skb_zero_desc(struct sk_buff *skb) { memset(skb, 0, offsetof(struct sk_buff, tail)); }

void __build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
    if (!frag_size) {
        WARN_ONCE(1, "Use slab_build_skb() instead");
        frag_size = ksize(data);
        // Asking for the buffer's own size must leave it where it is.
        WARN_ONCE(krealloc(data, frag_size, GFP_ATOMIC) != data, "skb head moved on resize");
    }
    unsigned int size = SKB_WITH_OVERHEAD(frag_size);
    skb->truesize = SKB_TRUESIZE(size);
    refcount_set(&skb->users, 1);
    skb->head = (unsigned char *)data;
    skb->data = (unsigned char *)data;
    skb_reset_tail_pointer(skb);
    skb->end = skb->head + size;
    skb->mac_header = SKB_HDR_UNSET;
    skb->transport_header = SKB_HDR_UNSET;
    skb->alloc_cpu = raw_smp_processor_id();

    struct skb_shared_info *shinfo = skb_shinfo(skb);
    memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
    atomic_set(&shinfo->dataref, 1);
}

struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
    struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_cache, GFP_ATOMIC);
    if (unlikely(!skb))
        return nullptr;
    skb_zero_desc(skb);
    __build_skb_around(skb, data, frag_size);
    return skb;
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
    struct sk_buff *skb = __build_skb(data, frag_size);
    if (likely(skb && frag_size)) {
        skb->head_frag = 1;
        skb->pfmemalloc = page_is_pfmemalloc(compound_head(virt_to_page(data)));
    }
    return skb;
}

struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
    if (unlikely(!skb))
        return nullptr;
    __build_skb_around(skb, data, frag_size);
    if (frag_size) {
        skb->head_frag = 1;
        skb->pfmemalloc = page_is_pfmemalloc(compound_head(virt_to_page(data)));
    }
    return skb;
}

struct sk_buff *slab_build_skb(void *data)
{
    struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_cache, GFP_ATOMIC);
    if (unlikely(!skb))
        return nullptr;
    skb_zero_desc(skb);
    __build_skb_around(skb, data, ksize(data));
    return skb;
}

struct sk_buff *napi_skb_cache_get(void)
{
    struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);
    if (unlikely(!nc->skb_count)) {
        nc->skb_count = kmem_cache_alloc_bulk(skbuff_cache, GFP_ATOMIC, NAPI_SKB_CACHE_BULK, nc->skb_cache);
        if (unlikely(!nc->skb_count))
            return nullptr;
    }
    return (struct sk_buff *)nc->skb_cache[--nc->skb_count];
}

void napi_skb_cache_put(struct sk_buff *skb)
{
    struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);
    nc->skb_cache[nc->skb_count++] = skb;
    if (unlikely(nc->skb_count == NAPI_SKB_CACHE_SIZE)) {
        kmem_cache_free_bulk(skbuff_cache, NAPI_SKB_CACHE_HALF, nc->skb_cache + NAPI_SKB_CACHE_HALF);
        nc->skb_count = NAPI_SKB_CACHE_HALF;
    }
}

struct sk_buff *napi_build_skb(void *data, unsigned int frag_size)
{
    struct sk_buff *skb = napi_skb_cache_get();
    if (unlikely(!skb))
        return nullptr;
    skb_zero_desc(skb);
    __build_skb_around(skb, data, frag_size);
    if (frag_size) {
        skb->head_frag = 1;
        skb->pfmemalloc = page_is_pfmemalloc(compound_head(virt_to_page(data)));
    }
    return skb;
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
    struct kmem_cache *cache = (flags & SKB_ALLOC_FLAG_FCLONE) ? skbuff_fclone_cache : skbuff_cache;
    struct sk_buff *skb;
    bool pfmemalloc;

    if ((flags & SKB_ALLOC_FLAG_RX) && atomic_read(&memalloc_socks_key) > 0)
        gfp_mask |= __GFP_MEMALLOC;

    if ((flags & (SKB_ALLOC_FLAG_FCLONE | SKB_ALLOC_FLAG_NAPI)) == SKB_ALLOC_FLAG_NAPI && (node == -1 || node == 0))
        skb = napi_skb_cache_get();
    else
        skb = (struct sk_buff *)kmem_cache_alloc_node(cache, gfp_mask & ~GFP_DMA, node);
    if (unlikely(!skb))
        return nullptr;

    void *data = kmalloc_reserve(&size, gfp_mask, node, &pfmemalloc);
    if (unlikely(!data)) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    skb_zero_desc(skb);
    __build_skb_around(skb, data, size);
    skb->pfmemalloc = pfmemalloc;

    if (flags & SKB_ALLOC_FLAG_FCLONE) {
        struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
        skb->fclone = SKB_FCLONE_ORIG;
        refcount_set(&fclones->fclone_ref, 1);
    }
    return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask)
{
    struct sk_buff *skb;
    bool pfmemalloc;
    void *data;

    len += SKB_RX_PAD;
    if (len <= SKB_WITH_OVERHEAD(1024) || len > SKB_WITH_OVERHEAD(PAGE_SIZE) ||
        (gfp_mask & (__GFP_DIRECT_RECLAIM | GFP_DMA))) {
        skb = __alloc_skb(len, gfp_mask, SKB_ALLOC_FLAG_RX, -1);
        if (!skb)
            return nullptr;
        goto skb_success;
    }

    len = skb_head_size(len);
    if (atomic_read(&memalloc_socks_key) > 0)
        gfp_mask |= __GFP_MEMALLOC;

    if (in_hardirq() || irqs_disabled()) {
        struct page_frag_cache *nc = this_cpu_ptr(&netdev_alloc_cache);
        data = page_frag_alloc(nc, len, gfp_mask);
        pfmemalloc = nc->pfmemalloc;
    } else {
        local_bh_disable();
        struct page_frag_cache *nc = &this_cpu_ptr(&napi_alloc_cache)->page;
        data = page_frag_alloc(nc, len, gfp_mask);
        pfmemalloc = nc->pfmemalloc;
        local_bh_enable();
    }
    if (unlikely(!data))
        return nullptr;

    skb = (struct sk_buff *)kmem_cache_alloc(skbuff_cache, GFP_ATOMIC);
    if (unlikely(!skb)) {
        page_frag_free(data);
        return nullptr;
    }
    skb_zero_desc(skb);
    __build_skb_around(skb, data, len);
    if (pfmemalloc)
        skb->pfmemalloc = 1;
    skb->head_frag = 1;

skb_success:
    skb_reserve(skb, SKB_RX_PAD);
    skb->dev = dev;
    return skb;
}

// A 1 KiB slice of a page shared four ways, handed out from the top down.
static void *page_frag_alloc_1k(struct page_frag_1k *nc, gfp_t gfp)
{
    int offset = nc->offset - SKB_SMALL_SLICE;
    if (likely(offset >= 0))
        goto use_frag;
    {
        struct page *page = alloc_pages(gfp, 0);
        if (!page)
            return nullptr;
        nc->va = page_address(page);
        nc->pfmemalloc = page_is_pfmemalloc(page);
        page_ref_add(page, PAGE_SIZE / SKB_SMALL_SLICE - 1);
        offset = PAGE_SIZE - SKB_SMALL_SLICE;
    }
use_frag:
    nc->offset = offset;
    return (char *)nc->va + offset;
}

struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask)
{
    struct napi_alloc_cache *nc;
    struct sk_buff *skb;
    bool pfmemalloc;
    void *data;

    len += SKB_RX_PAD + SKB_RX_IP_ALIGN;
    if (len > SKB_WITH_OVERHEAD(PAGE_SIZE) || (gfp_mask & (__GFP_DIRECT_RECLAIM | GFP_DMA))) {
        skb = __alloc_skb(len, gfp_mask, SKB_ALLOC_FLAG_RX | SKB_ALLOC_FLAG_NAPI, -1);
        if (!skb)
            return nullptr;
        goto skb_success;
    }

    nc = this_cpu_ptr(&napi_alloc_cache);
    if (atomic_read(&memalloc_socks_key) > 0)
        gfp_mask |= __GFP_MEMALLOC;

    if (len <= SKB_WITH_OVERHEAD(SKB_SMALL_SLICE)) {
        data = page_frag_alloc_1k(&nc->page_small, gfp_mask);
        pfmemalloc = nc->page_small.pfmemalloc;
        len = SKB_SMALL_SLICE;
    } else {
        len = skb_head_size(len);
        data = page_frag_alloc(&nc->page, len, gfp_mask);
        pfmemalloc = nc->page.pfmemalloc;
    }
    if (unlikely(!data))
        return nullptr;

    skb = napi_skb_cache_get();
    if (unlikely(!skb)) {
        page_frag_free(data);
        return nullptr;
    }
    skb_zero_desc(skb);
    __build_skb_around(skb, data, len);
    if (pfmemalloc)
        skb->pfmemalloc = 1;
    skb->head_frag = 1;

skb_success:
    skb_reserve(skb, SKB_RX_PAD + SKB_RX_IP_ALIGN);
    skb->dev = napi_dev(napi);
    return skb;
}

void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
    struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);
    fragsz = ALIGN(fragsz, 64);
    return page_frag_alloc_align(&nc->page, fragsz, GFP_ATOMIC, align_mask);
}

void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
    void *data;
    fragsz = ALIGN(fragsz, 64);
    if (in_hardirq() || irqs_disabled()) {
        data = page_frag_alloc_align(this_cpu_ptr(&netdev_alloc_cache), fragsz, GFP_ATOMIC, align_mask);
    } else {
        local_bh_disable();
        data = page_frag_alloc_align(&this_cpu_ptr(&napi_alloc_cache)->page, fragsz, GFP_ATOMIC, align_mask);
        local_bh_enable();
    }
    return data;
}

struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
                                     gfp_t gfp_mask)
{
    if (data_len > MAX_SKB_FRAGS * (PAGE_SIZE << order)) {
        *errcode = -EMSGSIZE;
        return nullptr;
    }
    *errcode = -ENOBUFS;
    struct sk_buff *skb = alloc_skb(header_len, gfp_mask);
    if (!skb)
        return nullptr;

    while (data_len) {
        struct page *page;
        if (skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS - 1)
            goto failure;
        while (order && PAGE_ALIGN(data_len) < (PAGE_SIZE << order))
            order--;
        if (order) {
            page = alloc_pages((gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, order);
            if (!page) {
                order--;
                continue;
            }
        } else {
            page = alloc_page(gfp_mask);
            if (!page)
                goto failure;
        }
        unsigned long chunk = min_t(unsigned long, data_len, PAGE_SIZE << order);
        skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, page, 0, chunk);
        data_len -= chunk;
        skb->truesize += PAGE_SIZE << order;
    }
    return skb;

failure:
    kfree_skb(skb);
    return nullptr;
}

struct sk_buff *alloc_skb_for_msg(struct sk_buff *first)
{
    struct sk_buff *n = alloc_skb(0, GFP_ATOMIC);
    if (!n)
        return nullptr;
    n->len = first->len;
    n->data_len = first->len;
    n->truesize = first->truesize;
    skb_shinfo(n)->frag_list = first;
    __copy_skb_header(n, first);
    n->destructor = nullptr;
    return n;
}

void napi_get_frags_check(struct napi_struct *napi)
{
    local_bh_disable();
    struct sk_buff *skb = napi_get_frags(napi);
    WARN_ON_ONCE(!skb);
    napi_free_frags(napi);
    local_bh_enable();
}

void skb_init(void)
{
    skbuff_cache = kmem_cache_create_usercopy("skbuff_head_cache", sizeof(struct sk_buff), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE,
                                              offsetof(struct sk_buff, cb), sizeof(((struct sk_buff *)0)->cb),
                                              nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skb_small_head_cache = kmem_cache_create_usercopy("skbuff_small_head", SKB_SMALL_HEAD_SIZE, 0,
                                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
                                                      SKB_SMALL_HEAD_HEADROOM, nullptr);
    skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", SKB_EXT_CACHE_SIZE, 0,
                                         SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (!skbuff_cache || !skbuff_fclone_cache || !skb_small_head_cache || !skbuff_ext_cache)
        panic("skb_init: cannot create the socket buffer caches");
}

// ---- Freeing --------------------------------------------------------------

void __skb_ext_put(struct skb_ext *ext)
{
    if (!ext)
        return;
    if (refcount_read(&ext->refcnt) == 1 || refcount_dec_and_test(&ext->refcnt))
        kmem_cache_free(skbuff_ext_cache, ext);
}

void skb_dst_drop(struct sk_buff *skb)
{
    if (skb->_skb_refdst) {
        if (!(skb->_skb_refdst & 1UL))
            dst_release(skb_dst(skb));
        skb->_skb_refdst = 0;
    }
}

void skb_release_head_state(struct sk_buff *skb)
{
    skb_dst_drop(skb);
    if (skb->destructor) {
        WARN_ON_ONCE(in_hardirq());
        skb->destructor(skb);
    }
    // No connection tracking is built: an attached entry cannot exist.
    WARN_ON_ONCE(skb->_nfct > 7);
    skb_ext_put(skb);
}

void skb_free_head(struct sk_buff *skb, bool napi_safe)
{
    unsigned char *head = skb->head;
    if (skb->head_frag) {
        if (skb->pp_recycle && napi_pp_put_page(virt_to_page(head), napi_safe))
            return;
        page_frag_free(head);
    } else if (skb_end_offset(skb) == SKB_SMALL_HEAD_HEADROOM) {
        kmem_cache_free(skb_small_head_cache, head);
    } else {
        kfree(head);
    }
}

void skb_release_data(struct sk_buff *skb, enum skb_drop_reason reason, bool napi_safe)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
        goto exit;

    if ((shinfo->flags & SKBFL_ZEROCOPY_ENABLE) && shinfo->destructor_arg) {
        bool managed = shinfo->flags & SKBFL_MANAGED_FRAG_REFS;
        if (!((unsigned long)shinfo->destructor_arg & 1UL)) {
            struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;
            uarg->callback(skb, uarg, true);
        }
        shinfo->flags &= ~SKBFL_ALL_ZEROCOPY;
        if (managed)
            goto free_head;
    }
    for (int i = 0; i < shinfo->nr_frags; i++) {
        struct page *page = skb_frag_page(&shinfo->frags[i]);
        if (skb->pp_recycle && napi_pp_put_page(page, napi_safe))
            continue;
        put_page(page);
    }
free_head:
    if (shinfo->frag_list)
        kfree_skb_list_reason(shinfo->frag_list, reason);
    skb_free_head(skb, napi_safe);
exit:
    // Only the sharer that drops the last data reference recycles pages.
    skb->pp_recycle = 0;
}

void kfree_skbmem(struct sk_buff *skb)
{
    struct sk_buff_fclones *fclones;
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_cache, skb);
        return;
    case SKB_FCLONE_ORIG:
        fclones = container_of(skb, struct sk_buff_fclones, skb1);
        // The clone was never used or is gone: no atomic needed.
        if (refcount_read(&fclones->fclone_ref) == 1)
            goto fastpath;
        break;
    default:
        fclones = container_of(skb, struct sk_buff_fclones, skb2);
        break;
    }
    if (!refcount_dec_and_test(&fclones->fclone_ref))
        return;
fastpath:
    kmem_cache_free(skbuff_fclone_cache, fclones);
}

static void skb_release_all(struct sk_buff *skb, enum skb_drop_reason reason, bool napi_safe)
{
    skb_release_head_state(skb);
    if (likely(skb->head))
        skb_release_data(skb, reason, napi_safe);
}

void __kfree_skb(struct sk_buff *skb)
{
    skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED, false);
    kfree_skbmem(skb);
}

// The shared reference drop: true when the caller held the last reference.
static bool skb_unref_checked(struct sk_buff *skb)
{
    if (refcount_read(&skb->users) == 1)
        return true;
    return refcount_dec_and_test(&skb->users);
}

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
    if (!skb || !skb_unref_checked(skb))
        return;
    if (reason == SKB_CONSUMED)
        trace_consume_skb(skb, __builtin_return_address(0));
    else
        trace_kfree_skb(skb, __builtin_return_address(0), reason);
    __kfree_skb(skb);
}

void consume_skb(struct sk_buff *skb)
{
    if (!skb || !skb_unref_checked(skb))
        return;
    trace_consume_skb(skb, __builtin_return_address(0));
    __kfree_skb(skb);
}

void __consume_stateless_skb(struct sk_buff *skb)
{
    trace_consume_skb(skb, __builtin_return_address(0));
    skb_release_data(skb, SKB_CONSUMED, false);
    kfree_skbmem(skb);
}

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        kmem_cache_free(skbuff_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}

#define KFREE_SKB_BULK_SIZE 16

void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason)
{
    void *bulk[KFREE_SKB_BULK_SIZE];
    unsigned int count = 0;

    while (segs) {
        struct sk_buff *next = segs->next;
        if (skb_unref_checked(segs)) {
            if (reason == SKB_CONSUMED)
                trace_consume_skb(segs, __builtin_return_address(0));
            else
                trace_kfree_skb(segs, __builtin_return_address(0), reason);
            if (segs->fclone != SKB_FCLONE_UNAVAILABLE) {
                __kfree_skb(segs);
            } else {
                skb_release_all(segs, reason, false);
                bulk[count++] = segs;
                if (count == KFREE_SKB_BULK_SIZE) {
                    kmem_cache_free_bulk(skbuff_cache, count, bulk);
                    count = 0;
                }
            }
        }
        segs = next;
    }
    if (count)
        kmem_cache_free_bulk(skbuff_cache, count, bulk);
}

void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason)
{
    skb_release_all(skb, reason, true);
    napi_skb_cache_put(skb);
}

void napi_skb_free_stolen_head(struct sk_buff *skb)
{
    if (unlikely(skb->slow_gro)) {
        skb->_nfct = 0;
        skb_dst_drop(skb);
        skb_ext_put(skb);
        skb_orphan(skb);
        skb->slow_gro = 0;
    }
    napi_skb_cache_put(skb);
}

void napi_consume_skb(struct sk_buff *skb, int budget)
{
    if (unlikely(!budget)) {
        dev_consume_skb_any(skb);
        return;
    }
    if (!skb || !skb_unref_checked(skb))
        return;
    trace_consume_skb(skb, __builtin_return_address(0));
    if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
        __kfree_skb(skb);
        return;
    }
    skb_release_all(skb, SKB_CONSUMED, true);
    napi_skb_cache_put(skb);
}

// No page pool is built: no page carries the page-pool signature.
bool napi_pp_put_page(struct page *page, bool napi_safe) { return false; }

void skb_tx_error(struct sk_buff *skb)
{
    if (!skb)
        return;
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->flags & SKBFL_MANAGED_FRAG_REFS) {
        for (int i = 0; i < shinfo->nr_frags; i++)
            skb_frag_ref(skb, i);
        shinfo->flags &= ~SKBFL_MANAGED_FRAG_REFS;
    }
    if ((shinfo->flags & SKBFL_ZEROCOPY_ENABLE) && shinfo->destructor_arg) {
        if (!((unsigned long)shinfo->destructor_arg & 1UL)) {
            struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;
            uarg->callback(skb, uarg, true);
        }
        shinfo->flags &= ~SKBFL_ALL_ZEROCOPY;
    }
}

// ---- Drop reason names ----------------------------------------------------

#define DROP_REASON_NAME(x) #x,
#define DROP_REASON_LAST(x) #x
const char *const drop_reasons[] = {"", DEFINE_SKB_DROP_REASONS(DROP_REASON_NAME, DROP_REASON_LAST)};
const struct drop_reason_list drop_reasons_core = {drop_reasons, ARRAY_SIZE(drop_reasons)};
const struct drop_reason_list *drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM] = {&drop_reasons_core};

void drop_reasons_register_subsys(enum skb_drop_reason_subsys subsys, const struct drop_reason_list *list)
{
    if (WARN(subsys <= SKB_DROP_REASON_SUBSYS_CORE || subsys >= SKB_DROP_REASON_SUBSYS_NUM,
             "invalid subsystem %d\n", subsys))
        return;
    rcu_assign_pointer(drop_reasons_by_subsys[subsys], list);
}

void drop_reasons_unregister_subsys(enum skb_drop_reason_subsys subsys)
{
    if (WARN(subsys <= SKB_DROP_REASON_SUBSYS_CORE || subsys >= SKB_DROP_REASON_SUBSYS_NUM,
             "invalid subsystem %d\n", subsys))
        return;
    RCU_INIT_POINTER(drop_reasons_by_subsys[subsys], nullptr);
    synchronize_rcu();
}

const char *skb_drop_reason_name(unsigned int reason)
{
    unsigned int subsys = reason >> SKB_DROP_REASON_SUBSYS_SHIFT;
    unsigned int idx = reason & ~SKB_DROP_REASON_SUBSYS_MASK;
    if (subsys >= SKB_DROP_REASON_SUBSYS_NUM)
        return nullptr;
    rcu_read_lock();
    const struct drop_reason_list *list = rcu_dereference(drop_reasons_by_subsys[subsys]);
    const char *name = list && idx < list->n_reasons ? list->reasons[idx] : nullptr;
    rcu_read_unlock();
    return name;
}

// ---- Queues -------------------------------------------------------------

void skb_queue_head_init(struct sk_buff_head *list)
{
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason)
{
    struct sk_buff_head tmp;
    unsigned long flags;
    __skb_queue_head_init(&tmp);
    spin_lock_irqsave(&list->lock, flags);
    skb_queue_splice_tail_init(list, &tmp);
    spin_unlock_irqrestore(&list->lock, flags);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&tmp)) != nullptr)
        kfree_skb_reason(skb, reason);
}

#ifndef __NORIX_HOST__
static_assert(sizeof(struct sk_buff) == 192, "the descriptor is one 192-byte slab object");
static_assert(SKB_SHINFO_SIZE == 256, "the shared info fills the last 256 bytes of a head");
static_assert(sizeof(struct sk_buff_fclones) == 392, "a fast-clone pair is one 392-byte slab object");
#endif
