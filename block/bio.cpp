// Bios: allocation from bio sets and their per-CPU caches, vector tables,
// adding pages, completion and chaining, cloning, splitting and trimming.
#include "blk-rq-qos.h"
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/completion.h>
#include <norix/cpuhotplug.h>
#include <norix/highmem.h>
#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/xarray.h>
#include <norix/timekeeping.h>
#include <norix/init.h>
#include "blk.h"

namespace {

struct biovec_slab {
    int nr_vecs;
    const char *name;
    struct kmem_cache *slab;
};

biovec_slab bvec_slabs[] = {
    {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},
    {128, "biovec-128", nullptr},
    {BIO_MAX_VECS, "biovec-max", nullptr},
};

biovec_slab *biovec_slab_for(unsigned short nr_vecs)
{
    switch (nr_vecs) {
    case 5 ... 16:
        return &bvec_slabs[0];
    case 17 ... 64:
        return &bvec_slabs[1];
    case 65 ... 128:
        return &bvec_slabs[2];
    case 129 ... BIO_MAX_VECS:
        return &bvec_slabs[3];
    default:
        BUG();
        return nullptr;
    }
}

// One slab per distinct object size, shared between the sets of that size.
struct bio_slab {
    struct kmem_cache *slab;
    unsigned int slab_ref;
    unsigned int slab_size;
    char name[8];
};

DEFINE_MUTEX(bio_slab_lock);
DEFINE_XARRAY(bio_slabs);

unsigned int bs_bio_slab_size(const struct bio_set *bs)
{
    return bs->front_pad + sizeof(struct bio) + bs->back_pad;
}

struct kmem_cache *bio_find_or_create_slab(struct bio_set *bs)
{
    unsigned int size = bs_bio_slab_size(bs);
    guard<struct mutex> g(&bio_slab_lock);
    auto *bslab = static_cast<bio_slab *>(xa_load(&bio_slabs, size));
    if (bslab) {
        bslab->slab_ref++;
        return bslab->slab;
    }
    bslab = static_cast<bio_slab *>(kzalloc(sizeof(*bslab), GFP_KERNEL));
    if (!bslab)
        return nullptr;
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", size);
    bslab->slab = kmem_cache_create(bslab->name, size, 64, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
    if (!bslab->slab)
        goto fail;
    bslab->slab_ref = 1;
    bslab->slab_size = size;
    if (!xa_err(xa_store(&bio_slabs, size, bslab, GFP_KERNEL)))
        return bslab->slab;
    kmem_cache_destroy(bslab->slab);
fail:
    kfree(bslab);
    return nullptr;
}

void bio_put_slab(struct bio_set *bs)
{
    unsigned int size = bs_bio_slab_size(bs);
    guard<struct mutex> g(&bio_slab_lock);
    auto *bslab = static_cast<bio_slab *>(xa_load(&bio_slabs, size));
    if (!bslab) {
        pr_err("bio: unable to find slab!\n");
        return;
    }
    WARN_ON_ONCE(bslab->slab != bs->bio_slab);
    WARN_ON(!bslab->slab_ref);
    if (--bslab->slab_ref)
        return;
    xa_erase(&bio_slabs, size);
    kmem_cache_destroy(bslab->slab);
    kfree(bslab);
}

void bio_free(struct bio *bio)
{
    struct bio_set *bs = bio->bi_pool;
    void *p = bio;
    WARN_ON_ONCE(!bs);
    bio_uninit(bio);
    bvec_free(&bs->bvec_pool, bio->bi_io_vec, bio->bi_max_vecs);
    mempool_free(static_cast<char *>(p) - bs->front_pad, &bs->bio_pool);
}

// A CPU caches at most 257 bios per set; the interrupt-side list is
// spliced over only once it holds this many.
constexpr unsigned int ALLOC_CACHE_MAX = 256;
constexpr unsigned int ALLOC_CACHE_THRESHOLD = 16;

void bio_alloc_irq_cache_splice(struct bio_alloc_cache *cache)
{
    unsigned long flags;
    if (WARN_ON_ONCE(cache->free_list))
        return;
    local_irq_save(flags);
    cache->free_list = cache->free_list_irq;
    cache->free_list_irq = nullptr;
    cache->nr += cache->nr_irq;
    cache->nr_irq = 0;
    local_irq_restore(flags);
}

struct bio *bio_alloc_percpu_cache(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
                                   struct bio_set *bs)
{
    struct bio_alloc_cache *cache = per_cpu_ptr(bs->cache, get_cpu());
    if (!cache->free_list) {
        if (READ_ONCE(cache->nr_irq) >= ALLOC_CACHE_THRESHOLD)
            bio_alloc_irq_cache_splice(cache);
        if (!cache->free_list) {
            put_cpu();
            return nullptr;
        }
    }
    struct bio *bio = cache->free_list;
    cache->free_list = bio->bi_next;
    cache->nr--;
    put_cpu();
    bio_init(bio, bdev, nr_vecs ? bio->bi_inline_vecs : nullptr, nr_vecs, opf);
    bio->bi_pool = bs;
    return bio;
}

void bio_put_percpu_cache(struct bio *bio)
{
    struct bio_alloc_cache *cache = per_cpu_ptr(bio->bi_pool->cache, get_cpu());
    if (READ_ONCE(cache->nr_irq) + cache->nr > ALLOC_CACHE_MAX) {
        put_cpu();
        bio_free(bio);
        return;
    }
    bio_uninit(bio);
    if ((bio->bi_opf & REQ_POLLED) && !WARN_ON_ONCE(in_interrupt())) {
        bio->bi_next = cache->free_list;
        bio->bi_bdev = nullptr;
        cache->free_list = bio;
        cache->nr++;
    } else {
        unsigned long flags;
        local_irq_save(flags);
        bio->bi_next = cache->free_list_irq;
        cache->free_list_irq = bio;
        cache->nr_irq++;
        local_irq_restore(flags);
    }
    put_cpu();
}

void bio_alloc_cache_prune(struct bio_alloc_cache *cache, unsigned int nr)
{
    unsigned int i = 0;
    struct bio *bio;
    while ((bio = cache->free_list) != nullptr) {
        cache->free_list = bio->bi_next;
        cache->nr--;
        bio_free(bio);
        if (++i == nr)
            break;
    }
}

void bio_alloc_cache_destroy(struct bio_set *bs)
{
    if (!bs->cache)
        return;
    __cpuhp_state_remove_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false);
    int cpu;
    for_each_possible_cpu(cpu) {
        struct bio_alloc_cache *cache = per_cpu_ptr(bs->cache, cpu);
        bio_alloc_cache_prune(cache, ~0U);
        if (!cache->free_list) {
            cache->free_list = cache->free_list_irq;
            cache->free_list_irq = nullptr;
            cache->nr += cache->nr_irq;
            cache->nr_irq = 0;
            bio_alloc_cache_prune(cache, ~0U);
        }
    }
    free_percpu(bs->cache);
    bs->cache = nullptr;
}

// Only bios of this set may go to its rescuer: one of another set could
// need allocations from this set's reserve to make progress.
void punt_bios_to_rescuer(struct bio_set *bs)
{
    if (WARN_ON_ONCE(!bs->rescue_workqueue))
        return;
    struct bio_list punt, nopunt;
    bio_list_init(&punt);
    for (int i = 0; i < 2; i++) {
        bio_list_init(&nopunt);
        struct bio *bio;
        while ((bio = bio_list_pop(&current->bio_list[i])) != nullptr)
            bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
        current->bio_list[i] = nopunt;
    }
    spin_lock(&bs->rescue_lock);
    bio_list_merge(&bs->rescue_list, &punt);
    spin_unlock(&bs->rescue_lock);
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

void bio_alloc_rescue(struct work_struct *work)
{
    struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
    for (;;) {
        spin_lock(&bs->rescue_lock);
        struct bio *bio = bio_list_pop(&bs->rescue_list);
        spin_unlock(&bs->rescue_lock);
        if (!bio)
            break;
        submit_bio_noacct(bio);
    }
}

void bio_chain_endio(struct bio *bio);

struct bio *__bio_chain_endio(struct bio *bio)
{
    struct bio *parent = static_cast<struct bio *>(bio->bi_private);
    if (bio->bi_status && !parent->bi_status)
        parent->bi_status = bio->bi_status;
    bio_put(bio);
    return parent;
}

void bio_chain_endio(struct bio *bio) { bio_endio(__bio_chain_endio(bio)); }

bool bio_remaining_done(struct bio *bio)
{
    if (!bio_flagged(bio, BIO_CHAIN))
        return true;
    BUG_ON(atomic_read(&bio->__bi_remaining) <= 0);
    if (atomic_dec_and_test(&bio->__bi_remaining)) {
        bio_clear_flag(bio, BIO_CHAIN);
        return true;
    }
    return false;
}

void submit_bio_wait_endio(struct bio *bio) { complete(static_cast<struct completion *>(bio->bi_private)); }

void bio_clone_core(struct bio *bio, struct bio *bio_src)
{
    bio_set_flag(bio, BIO_CLONED);
    bio->bi_ioprio = bio_src->bi_ioprio;
    bio->bi_iter = bio_src->bi_iter;
    if (bio->bi_bdev && bio->bi_bdev == bio_src->bi_bdev && bio_flagged(bio_src, BIO_REMAPPED))
        bio_set_flag(bio, BIO_REMAPPED);
    bio->bi_blkg = bio_src->bi_blkg;
}

// The next piece starts right after the vector's last byte in physical
// memory; a piece on another page also needs contiguous page descriptors.
bool bvec_phys_contiguous(const struct bio_vec *bv, struct page *page, unsigned int off, bool *same_page)
{
    phys_addr_t vec_end = page_to_phys(bv->bv_page) + bv->bv_offset + bv->bv_len - 1;
    phys_addr_t page_addr = page_to_phys(page);
    if (vec_end + 1 != page_addr + off)
        return false;
    *same_page = (vec_end & PAGE_MASK) == page_addr;
    if (!*same_page && bv->bv_page + (bv->bv_offset + bv->bv_len) / PAGE_SIZE != page + off / PAGE_SIZE)
        return false;
    return true;
}

} // namespace

struct bio_set fs_bio_set;

bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
    unsigned int idx = iter->bi_idx;
    if (WARN_ONCE(bytes > iter->bi_size, "Attempted to advance past end of bvec iter\n")) {
        iter->bi_size = 0;
        return false;
    }
    iter->bi_size -= bytes;
    bytes += iter->bi_bvec_done;
    while (bytes && bytes >= bv[idx].bv_len) {
        bytes -= bv[idx].bv_len;
        idx++;
    }
    iter->bi_idx = idx;
    iter->bi_bvec_done = bytes;
    return true;
}

void __bio_advance(struct bio *bio, unsigned int bytes) { bio_advance_iter(bio, &bio->bi_iter, bytes); }

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
              blk_opf_t opf)
{
    bio->bi_next = nullptr;
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
    bio->bi_flags = 0;
    bio->bi_ioprio = 0;
    bio->bi_status = 0;
    bio->bi_iter = {};
    bio->bi_end_io = nullptr;
    bio->bi_private = nullptr;
    bio->bi_blkg = nullptr;
    bio->bi_issue.value = 0;
    atomic_set(&bio->__bi_remaining, 1);
    atomic_set(&bio->__bi_cnt, 1);
    bio->bi_cookie = BLK_QC_T_NONE;
    bio->bi_vcnt = 0;
    bio->bi_max_vecs = max_vecs;
    bio->bi_io_vec = table;
    bio->bi_pool = nullptr;
}

void bio_uninit(struct bio *bio) { bio->bi_blkg = nullptr; }

void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf)
{
    bio_uninit(bio);
    memset(bio, 0, BIO_RESET_BYTES);
    atomic_set(&bio->__bi_remaining, 1);
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
}

struct bio_vec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp)
{
    biovec_slab *bvs = biovec_slab_for(*nr_vecs);
    *nr_vecs = bvs->nr_vecs;
    if (*nr_vecs < BIO_MAX_VECS) {
        auto *bvl = static_cast<struct bio_vec *>(kmem_cache_alloc(
            bvs->slab, (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN));
        if (bvl || !(gfp & __GFP_DIRECT_RECLAIM))
            return bvl;
        *nr_vecs = BIO_MAX_VECS;
    }
    return static_cast<struct bio_vec *>(mempool_alloc(pool, gfp));
}

void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned short nr_vecs)
{
    BUG_ON(nr_vecs > BIO_MAX_VECS);
    if (nr_vecs == BIO_MAX_VECS)
        mempool_free(bv, pool);
    else if (nr_vecs > BIO_INLINE_VECS)
        kmem_cache_free(biovec_slab_for(nr_vecs)->slab, bv);
}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                             struct bio_set *bs)
{
    if (WARN_ON_ONCE(!mempool_initialized(&bs->bvec_pool) && nr_vecs > 0))
        return nullptr;
    if (opf & REQ_ALLOC_CACHE) {
        if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
            struct bio *bio = bio_alloc_percpu_cache(bdev, nr_vecs, opf, bs);
            if (bio)
                return bio;
        } else {
            opf &= ~REQ_ALLOC_CACHE;
        }
    }
    gfp_t saved_gfp = gfp;
    // Inside submission, waiting on our own reserve could deadlock: try
    // without reclaim first and let the rescuer drain our queued bios.
    if (current->bio_list && (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])) &&
        bs->rescue_workqueue)
        gfp &= ~__GFP_DIRECT_RECLAIM;
    void *p = mempool_alloc(&bs->bio_pool, gfp);
    if (!p && gfp != saved_gfp) {
        punt_bios_to_rescuer(bs);
        gfp = saved_gfp;
        p = mempool_alloc(&bs->bio_pool, gfp);
    }
    if (!p)
        return nullptr;
    if (bs->bio_pool.curr_nr < bs->bio_pool.min_nr)
        opf &= ~REQ_ALLOC_CACHE;
    auto *bio = reinterpret_cast<struct bio *>(static_cast<char *>(p) + bs->front_pad);
    if (nr_vecs > BIO_INLINE_VECS) {
        struct bio_vec *bvl = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
        if (!bvl && gfp != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp = saved_gfp;
            bvl = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
        }
        if (!bvl) {
            mempool_free(p, &bs->bio_pool);
            return nullptr;
        }
        bio_init(bio, bdev, bvl, nr_vecs, opf);
    } else if (nr_vecs) {
        bio_init(bio, bdev, bio->bi_inline_vecs, BIO_INLINE_VECS, opf);
    } else {
        bio_init(bio, bdev, nullptr, 0, opf);
    }
    bio->bi_pool = bs;
    return bio;
}

struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp)
{
    if (nr_vecs > 1024)
        return nullptr;
    return static_cast<struct bio *>(kmalloc(sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec), gfp));
}

void bio_get(struct bio *bio)
{
    bio_set_flag(bio, BIO_REFFED);
    smp_mb__before_atomic();
    atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio)
{
    if (unlikely(bio_flagged(bio, BIO_REFFED))) {
        BUG_ON(!atomic_read(&bio->__bi_cnt));
        if (!atomic_dec_and_test(&bio->__bi_cnt))
            return;
    }
    if (bio->bi_opf & REQ_ALLOC_CACHE)
        bio_put_percpu_cache(bio);
    else
        bio_free(bio);
}

int bio_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
    struct bio_set *bs = hlist_entry_safe(node, struct bio_set, cpuhp_dead);
    if (bs->cache) {
        struct bio_alloc_cache *cache = per_cpu_ptr(bs->cache, cpu);
        bio_alloc_cache_prune(cache, ~0U);
        if (!cache->free_list) {
            cache->free_list = cache->free_list_irq;
            cache->free_list_irq = nullptr;
            cache->nr += cache->nr_irq;
            cache->nr_irq = 0;
            bio_alloc_cache_prune(cache, ~0U);
        }
    }
    return 0;
}

int biovec_init_pool(mempool_t *pool, int pool_entries)
{
    return mempool_init(pool, pool_entries, mempool_alloc_slab, mempool_free_slab, bvec_slabs[ARRAY_SIZE(bvec_slabs) - 1].slab);
}

void bioset_exit(struct bio_set *bs)
{
    bio_alloc_cache_destroy(bs);
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    bs->rescue_workqueue = nullptr;
    mempool_exit(&bs->bio_pool);
    mempool_exit(&bs->bvec_pool);
    if (bs->bio_slab)
        bio_put_slab(bs);
    bs->bio_slab = nullptr;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
    bs->front_pad = front_pad;
    bs->back_pad = (flags & BIOSET_NEED_BVECS) ? BIO_INLINE_VECS * sizeof(struct bio_vec) : 0;
    spin_lock_init(&bs->rescue_lock);
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
    bs->bio_slab = bio_find_or_create_slab(bs);
    if (!bs->bio_slab)
        return -ENOMEM;
    if (mempool_init(&bs->bio_pool, pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_slab))
        goto bad;
    if ((flags & BIOSET_NEED_BVECS) && biovec_init_pool(&bs->bvec_pool, pool_size))
        goto bad;
    if (flags & BIOSET_NEED_RESCUER) {
        bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
        if (!bs->rescue_workqueue)
            goto bad;
    }
    if (flags & BIOSET_PERCPU_CACHE) {
        bs->cache = alloc_percpu(struct bio_alloc_cache);
        if (!bs->cache)
            goto bad;
        if (__cpuhp_state_add_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false))
            goto bad;
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

bool bvec_try_merge_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int off,
                         bool *same_page)
{
    if (!bvec_phys_contiguous(bv, page, off, same_page))
        return false;
    bv->bv_len += len;
    return true;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    bool same_page = false;
    if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
        return 0;
    if (bio->bi_iter.bi_size > ~0U - len)
        return 0;
    if (bio->bi_vcnt > 0 && bvec_try_merge_page(&bio->bi_io_vec[bio->bi_vcnt - 1], page, len, offset, &same_page)) {
        bio->bi_iter.bi_size += len;
        return len;
    }
    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    __bio_add_page(bio, page, len, offset);
    return len;
}

void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
    WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
    WARN_ON_ONCE(bio_full(bio, len));
    bio->bi_io_vec[bio->bi_vcnt] = {page, len, off};
    bio->bi_iter.bi_size += len;
    bio->bi_vcnt++;
}

bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
    if (len > ~0U || off > ~0U)
        return false;
    return bio_add_page(bio, &folio->page, len, off) > 0;
}

void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
    WARN_ON_ONCE(len > ~0U);
    WARN_ON_ONCE(off > ~0U);
    __bio_add_page(bio, &folio->page, len, off);
}

int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset, unsigned int max_sectors, bool *same_page)
{
    if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
        return 0;
    if (((bio->bi_iter.bi_size + len) >> SECTOR_SHIFT) > max_sectors)
        return 0;
    if (bio->bi_vcnt > 0) {
        struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
        unsigned long mask = queue_segment_boundary(q);
        phys_addr_t addr1 = page_to_phys(bv->bv_page) + bv->bv_offset;
        phys_addr_t addr2 = page_to_phys(page) + offset + len - 1;
        if ((addr1 | mask) == (addr2 | mask) && bv->bv_len + len <= queue_max_segment_size(q) &&
            bvec_try_merge_page(bv, page, len, offset, same_page)) {
            bio->bi_iter.bi_size += len;
            return len;
        }
        if (bio->bi_vcnt >= min<unsigned int>(bio->bi_max_vecs, queue_max_segments(q)))
            return 0;
        unsigned long vmask = queue_virt_boundary(q);
        if (vmask && ((offset & vmask) || ((bv->bv_offset + bv->bv_len) & vmask)))
            return 0;
    }
    bio->bi_io_vec[bio->bi_vcnt] = {page, len, offset};
    bio->bi_vcnt++;
    bio->bi_iter.bi_size += len;
    return len;
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset)
{
    bool same_page = false;
    return bio_add_hw_page(q, bio, page, len, offset, queue_max_hw_sectors(q), &same_page);
}

int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    WARN_ON_ONCE(1); // zoned devices are not supported
    return 0;
}

void bio_free_pages(struct bio *bio)
{
    for (unsigned int i = 0; i < bio->bi_vcnt; i++)
        __free_page(bio->bi_io_vec[i].bv_page);
}

void zero_fill_bio_iter(struct bio *bio, struct bvec_iter start)
{
    struct bio_vec bv;
    struct bvec_iter iter;
    __bio_for_each_segment(bv, bio, iter, start) {
        char *p = static_cast<char *>(kmap_local_page(bv.bv_page));
        memset(p + bv.bv_offset, 0, bv.bv_len);
        flush_dcache_page(bv.bv_page);
        kunmap_local(p);
    }
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
    struct bvec_iter src_iter = src->bi_iter;
    struct bvec_iter dst_iter = dst->bi_iter;
    while (src_iter.bi_size && dst_iter.bi_size) {
        struct bio_vec src_bv = bio_iter_iovec(src, src_iter);
        struct bio_vec dst_bv = bio_iter_iovec(dst, dst_iter);
        unsigned int bytes = min(src_bv.bv_len, dst_bv.bv_len);
        char *s = static_cast<char *>(kmap_local_page(src_bv.bv_page));
        char *d = static_cast<char *>(kmap_local_page(dst_bv.bv_page));
        memcpy(d + dst_bv.bv_offset, s + src_bv.bv_offset, bytes);
        flush_dcache_page(dst_bv.bv_page);
        kunmap_local(d);
        kunmap_local(s);
        bio_advance_iter(src, &src_iter, bytes);
        bio_advance_iter(dst, &dst_iter, bytes);
    }
}

void guard_bio_eod(struct bio *bio)
{
    sector_t maxsector = bdev_nr_sectors(bio->bi_bdev);
    if (!maxsector)
        return;
    if (unlikely(bio->bi_iter.bi_sector >= maxsector))
        return;
    maxsector -= bio->bi_iter.bi_sector;
    if (likely((bio->bi_iter.bi_size >> SECTOR_SHIFT) <= maxsector))
        return;
    unsigned int new_size = maxsector << SECTOR_SHIFT;
    if (bio_op(bio) == REQ_OP_READ) {
        // Zero what lies past the new end: from the cut to the old end.
        struct bvec_iter iter = bio->bi_iter;
        bio_advance_iter(bio, &iter, new_size);
        zero_fill_bio_iter(bio, iter);
    }
    bio->bi_iter.bi_size = new_size;
}

void bio_endio(struct bio *bio)
{
again:
    if (!bio_remaining_done(bio))
        return;
    rq_qos_done_bio(bio);
    if (bio->bi_bdev && bio_flagged(bio, BIO_TRACE_COMPLETION))
        bio_clear_flag(bio, BIO_TRACE_COMPLETION);
    // Chains are walked in a loop, not by recursion, so deep chains
    // cannot overflow the stack.
    if (bio->bi_end_io == bio_chain_endio) {
        bio = __bio_chain_endio(bio);
        goto again;
    }
    bio_uninit(bio);
    if (bio->bi_end_io)
        bio->bi_end_io(bio);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
    BUG_ON(bio->bi_private || bio->bi_end_io);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    bio_set_flag(parent, BIO_CHAIN);
    smp_mb__before_atomic();
    atomic_inc(&parent->__bi_remaining);
}

struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, blk_opf_t opf,
                         gfp_t gfp)
{
    struct bio *next = bio_alloc(bdev, nr_pages, opf, gfp);
    if (bio) {
        bio_chain(bio, next);
        submit_bio(bio);
    }
    return next;
}

int submit_bio_wait(struct bio *bio)
{
    struct completion done;
    init_completion(&done);
    bio->bi_private = &done;
    bio->bi_end_io = submit_bio_wait_endio;
    bio->bi_opf |= REQ_SYNC;
    submit_bio(bio);
    wait_for_completion_io(&done);
    return blk_status_to_errno(bio->bi_status);
}

struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs)
{
    struct bio *bio = bio_alloc_bioset(bdev, 0, bio_src->bi_opf, gfp, bs);
    if (!bio)
        return nullptr;
    bio_clone_core(bio, bio_src);
    bio->bi_io_vec = bio_src->bi_io_vec;
    return bio;
}

int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *bio_src, gfp_t gfp)
{
    bio_init(bio, bdev, bio_src->bi_io_vec, 0, bio_src->bi_opf);
    bio_clone_core(bio, bio_src);
    return 0;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON(sectors >= bio_sectors(bio));
    if (WARN_ON_ONCE(bio_op(bio) == REQ_OP_ZONE_APPEND))
        return nullptr;
    struct bio *split = bio_alloc_clone(bio->bi_bdev, bio, gfp, bs);
    if (!split)
        return nullptr;
    split->bi_iter.bi_size = sectors << SECTOR_SHIFT;
    bio_advance(bio, split->bi_iter.bi_size);
    if (bio_flagged(bio, BIO_TRACE_COMPLETION))
        bio_set_flag(split, BIO_TRACE_COMPLETION);
    return split;
}

void bio_trim(struct bio *bio, sector_t offset, sector_t size)
{
    if (WARN_ON_ONCE(offset > 0x7FFFFF || size > 0x7FFFFF || offset + size > bio_sectors(bio)))
        return;
    size <<= SECTOR_SHIFT;
    if (offset == 0 && size == bio->bi_iter.bi_size)
        return;
    bio_advance(bio, offset << SECTOR_SHIFT);
    bio->bi_iter.bi_size = size;
}

void bio_set_issue(struct bio *bio)
{
    u64 size = min<u64>(bio_sectors(bio), (1ULL << 12) - 1);
    u64 time = ktime_get_ns() & ((1ULL << 51) - 1);
    bio->bi_issue.value = (bio->bi_issue.value & (1ULL << 63)) | (size << 51) | time;
}

void bio_get_last_bvec(struct bio *bio, struct bio_vec *bv)
{
    struct bvec_iter iter = bio->bi_iter;
    *bv = mp_bvec_iter_bvec(bio->bi_io_vec, iter);
    if (bv->bv_len == bio->bi_iter.bi_size)
        return;
    bvec_iter_advance(bio->bi_io_vec, &iter, iter.bi_size);
    if (!iter.bi_bvec_done)
        *bv = bio->bi_io_vec[iter.bi_idx - 1];
    else {
        *bv = bio->bi_io_vec[iter.bi_idx];
        bv->bv_len = iter.bi_bvec_done;
    }
}

// Folio pieces of a bio: one entry may span several folios.
template <typename Fn>
static void bio_for_each_folio_piece(struct bio *bio, Fn fn)
{
    for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        size_t off = bv->bv_offset;
        size_t left = bv->bv_len;
        struct page *page = bv->bv_page;
        while (left) {
            struct folio *folio = page_folio(page + off / PAGE_SIZE);
            size_t in_page = off % PAGE_SIZE;
            size_t len = min(left, PAGE_SIZE - in_page);
            fn(folio, page + off / PAGE_SIZE, len);
            off += len;
            left -= len;
        }
    }
}

void __bio_release_pages(struct bio *bio, bool mark_dirty)
{
    bio_for_each_folio_piece(bio, [&](struct folio *folio, struct page *page, size_t) {
        if (mark_dirty) {
            folio_lock(folio);
            folio_mark_dirty(folio);
            folio_unlock(folio);
        }
        unpin_user_page(page);
    });
}

void bio_set_pages_dirty(struct bio *bio)
{
    bio_for_each_folio_piece(bio, [&](struct folio *folio, struct page *, size_t) {
        folio_lock(folio);
        folio_mark_dirty(folio);
        folio_unlock(folio);
    });
}

namespace {
DEFINE_SPINLOCK(bio_dirty_lock);
struct bio *bio_dirty_list;

void bio_release_pages(struct bio *bio, bool mark_dirty)
{
    if (bio_flagged(bio, BIO_PAGE_PINNED))
        __bio_release_pages(bio, mark_dirty);
}

// Marking a folio dirty needs its lock, which completion context cannot take.
void bio_dirty_fn(struct work_struct *)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    struct bio *next = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    while (next) {
        struct bio *bio = next;
        next = static_cast<struct bio *>(bio->bi_private);
        bio_release_pages(bio, true);
        bio_put(bio);
    }
}
DECLARE_WORK(bio_dirty_work, bio_dirty_fn);
} // namespace

void bio_check_pages_dirty(struct bio *bio)
{
    bool all_dirty = true;
    bio_for_each_folio_piece(bio, [&](struct folio *folio, struct page *, size_t) {
        if (!PageDirty(&folio->page))
            all_dirty = false;
    });
    if (all_dirty) {
        bio_release_pages(bio, false);
        bio_put(bio);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    bio->bi_private = bio_dirty_list;
    bio_dirty_list = bio;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    schedule_work(&bio_dirty_work);
}

int __init init_bio(void)
{
    for (auto &bvs : bvec_slabs)
        bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * sizeof(struct bio_vec), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    cpuhp_setup_state_multi(CPUHP_BIO_DEAD, "block/bio:dead", nullptr, bio_cpu_dead);
    if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE))
        panic("bio: can't allocate bios\n");
    return 0;
}
subsys_initcall(init_bio);
