#pragma once
// Bios: allocation from bio sets, segment iteration, chaining, splitting.
#include <norix/blk_types.h>
#include <norix/mempool.h>
#include <norix/spinlock.h>
#include <norix/workqueue.h>
#include <norix/list.h>
#include <norix/bug.h>
#include <asm/page.h>
#include <norix/mm_types.h>

struct kmem_cache;
struct folio;
struct request_queue;

#define BIO_MAX_VECS 256U
#define BIO_INLINE_VECS 4U

struct bio_list {
    struct bio *head;
    struct bio *tail;
};

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = bl->head;
    bl->head = bio;
    if (!bl->tail)
        bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    if (bio) {
        bl->head = bl->head->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    bl->head = bl->tail = nullptr;
    return bio;
}

// One per CPU per set: bios kept for reuse without touching the mempool.
struct bio_alloc_cache {
    struct bio *free_list;     // preemption disabled
    struct bio *free_list_irq; // local interrupts disabled
    unsigned int nr;
    unsigned int nr_irq;
};

struct bio_set {
    struct kmem_cache *bio_slab;
    unsigned int front_pad;
    struct bio_alloc_cache *cache;
    mempool_t bio_pool;
    mempool_t bvec_pool;
    unsigned int back_pad;
    spinlock_t rescue_lock;
    struct bio_list rescue_list;
    struct work_struct rescue_work;
    struct workqueue_struct *rescue_workqueue;
    struct hlist_node cpuhp_dead;
};

enum {
    BIOSET_NEED_BVECS = 1 << 0,
    BIOSET_NEED_RESCUER = 1 << 1,
    BIOSET_PERCPU_CACHE = 1 << 2,
};

extern struct bio_set fs_bio_set;

static inline bool bioset_initialized(const struct bio_set *bs) { return bs->bio_slab != nullptr; }

// Segments and sizes.
static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> SECTOR_SHIFT; }
static inline sector_t bio_end_sector(const struct bio *bio)
{
    return bio->bi_iter.bi_sector + bio_sectors(bio);
}
static inline bool bio_has_data(const struct bio *bio)
{
    return bio && bio->bi_iter.bi_size && !op_has_no_data(bio->bi_opf);
}
static inline bool bio_no_advance_iter(const struct bio *bio) { return op_has_no_data(bio->bi_opf); }
static inline bool bio_data_dir_write(const struct bio *bio) { return op_is_write(bio->bi_opf); }

// Multi-page segment at iter: the whole table entry, clipped to bi_size.
static inline struct bio_vec mp_bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
    const struct bio_vec *bv = &bvec[iter.bi_idx];
    unsigned int len = bv->bv_len - iter.bi_bvec_done;
    if (len > iter.bi_size)
        len = iter.bi_size;
    return {bv->bv_page, len, bv->bv_offset + iter.bi_bvec_done};
}

// Single-page segment: the multi-page one cut at the end of its page.
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
    struct bio_vec mp = mp_bvec_iter_bvec(bvec, iter);
    unsigned int in_page = mp.bv_offset % PAGE_SIZE;
    unsigned int len = mp.bv_len;
    if (len > PAGE_SIZE - in_page)
        len = PAGE_SIZE - in_page;
    return {mp.bv_page + mp.bv_offset / PAGE_SIZE, len, in_page};
}

// Returns false (and warns once) when advancing past the end.
bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes);

static inline void bvec_iter_advance_single(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
    unsigned int done = iter->bi_bvec_done + bytes;
    if (done == bv[iter->bi_idx].bv_len) {
        done = 0;
        iter->bi_idx++;
    }
    iter->bi_bvec_done = done;
    iter->bi_size -= bytes;
    iter->bi_sector += bytes >> SECTOR_SHIFT;
}

void __bio_advance(struct bio *bio, unsigned int bytes);
static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
    iter->bi_sector += bytes >> SECTOR_SHIFT;
    if (bio_no_advance_iter(bio))
        iter->bi_size -= bytes;
    else
        bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}
static inline void bio_advance(struct bio *bio, unsigned int nbytes)
{
    if (!nbytes)
        return;
    if (nbytes == bio->bi_iter.bi_size) {
        bio->bi_iter.bi_size = 0;
        return;
    }
    __bio_advance(bio, nbytes);
}

#define __bio_for_each_segment(bvl, bio, iter, start)                                                  \
    for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);      \
         bvec_iter_advance_single((bio)->bi_io_vec, &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

#define __bio_for_each_bvec(bvl, bio, iter, start)                                                     \
    for (iter = (start); (iter).bi_size && ((bvl = mp_bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);   \
         bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))
#define bio_for_each_bvec(bvl, bio, iter) __bio_for_each_bvec(bvl, bio, iter, (bio)->bi_iter)

static inline struct bio_vec bio_iter_iovec(const struct bio *bio, struct bvec_iter iter)
{
    return bvec_iter_bvec(bio->bi_io_vec, iter);
}

static inline bool bio_full(const struct bio *bio, unsigned int len)
{
    return bio->bi_vcnt >= bio->bi_max_vecs || bio->bi_iter.bi_size > ~0U - len;
}

// Allocation and release.
struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                             struct bio_set *bs);
static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp)
{
    return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}
struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
              blk_opf_t opf);
void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf);
void bio_uninit(struct bio *bio);
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);
[[nodiscard]] int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);
[[nodiscard]] int biovec_init_pool(mempool_t *pool, int pool_entries);
struct bio_vec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned short nr_vecs);
int bio_cpu_dead(unsigned int cpu, struct hlist_node *node);

// Data.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off);
void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off);
int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset, unsigned int max_sectors, bool *same_page);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset);
int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
bool bvec_try_merge_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int off,
                         bool *same_page);
void bio_free_pages(struct bio *bio);
void zero_fill_bio_iter(struct bio *bio, struct bvec_iter iter);
// Calls fn for each folio range (folio, offset in it, length) the bio's
// vectors cover, in order: one vector spans several folios when their
// pages are contiguous.
void bio_for_each_folio_range(struct bio *bio, void (*fn)(struct folio *folio, size_t off, size_t len, void *data),
                              void *data);
static inline void zero_fill_bio(struct bio *bio) { zero_fill_bio_iter(bio, bio->bi_iter); }
void bio_copy_data(struct bio *dst, struct bio *src);
void guard_bio_eod(struct bio *bio);

// Structure.
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs);
int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *bio_src, gfp_t gfp);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_trim(struct bio *bio, sector_t offset, sector_t size);
void bio_chain(struct bio *bio, struct bio *parent);
void bio_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio)
{
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
    bio_set_flag(bio, BIO_QUIET);
    bio->bi_status = BLK_STS_AGAIN;
    bio_endio(bio);
}
struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, blk_opf_t opf,
                         gfp_t gfp);
int submit_bio_wait(struct bio *bio);
// Reaps completions of a bio submitted with REQ_POLLED on its queue's poll
// context: the number found, 0 when there is nothing to poll.
struct io_comp_batch;
struct kiocb;
int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags);
void submit_bio(struct bio *bio);
void submit_bio_noacct(struct bio *bio);
void bio_get_last_bvec(struct bio *bio, struct bio_vec *bv);
void bio_get_first_bvec(struct bio *bio, struct bio_vec *bv);
#define for_each_bio(_bio) for (; _bio; _bio = _bio->bi_next)
void bio_set_issue(struct bio *bio);

// Bios of direct reads: keep their pages dirty, release them at completion.
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);
void __bio_release_pages(struct bio *bio, bool mark_dirty);
// Direct I/O: fills the bio with the iterator's pages (pinning user pages).
struct iov_iter;
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter);
