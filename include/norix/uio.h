#pragma once
// Data iterators: one cursor over the buffer of an I/O operation, whatever
// holds it (a user buffer, user or kernel segment arrays, page segments,
// the page cache of a file, or nothing). Copies stop at the first fault and
// report the short count; the iterator then sits just after the last byte
// that really moved.
#include <norix/types.h>
#include <norix/bug.h>
#include <norix/kernel.h>

struct page;
struct xarray;

struct iovec {
    void *iov_base; // user address
    size_t iov_len;
};

// Same layout as struct iovec: both are walked by the same code.
struct kvec {
    void *iov_base;
    size_t iov_len;
};

// bv_offset may exceed a page: the data starts in page bv_page +
// (bv_offset + skip) / PAGE_SIZE.
struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

enum iter_type : u8 {
    ITER_IOVEC = 0,
    ITER_KVEC = 1,
    ITER_BVEC = 2,
    ITER_XARRAY = 3,
    ITER_DISCARD = 4,
    ITER_UBUF = 5,
};

// Direction: an iterator is a destination (read into it) or a source.
#define ITER_DEST 0
#define ITER_SOURCE 1

// The largest transfer one read or write call moves.
#define MAX_RW_COUNT 0x7ffff000UL

struct iov_iter {
    u8 iter_type;
    bool copy_mc;
    bool nofault;
    bool data_source;
    bool user_backed;
    union {
        size_t iov_offset;
        int last_offset;
    };
    union {
        // A UBUF seen as a one-segment IOVEC.
        struct iovec __ubuf_iovec;
        struct {
            union {
                const struct iovec *__iov;
                const struct kvec *kvec;
                const struct bio_vec *bvec;
                struct xarray *xarray;
                void *ubuf;
            };
            size_t count;
        };
    };
    union {
        unsigned long nr_segs;
        loff_t xarray_start;
    };
};

struct iov_iter_state {
    size_t iov_offset;
    size_t count;
    unsigned long nr_segs;
};

static inline enum iter_type iov_iter_type(const struct iov_iter *i) { return (enum iter_type)i->iter_type; }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->data_source ? ITER_SOURCE : ITER_DEST; }
static inline bool user_backed_iter(const struct iov_iter *i) { return i->user_backed; }
static inline bool iter_is_ubuf(const struct iov_iter *i) { return i->iter_type == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->iter_type == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return i->iter_type == ITER_BVEC; }
static inline bool iov_iter_is_xarray(const struct iov_iter *i) { return i->iter_type == ITER_XARRAY; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return i->iter_type == ITER_DISCARD; }
static inline const struct iovec *iter_iov(const struct iov_iter *i)
{
    return i->iter_type == ITER_UBUF ? &i->__ubuf_iovec : i->__iov;
}

// Only ever lowers the count.
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
    if (i->count > count)
        i->count = count;
}
// Gives back what a truncate took away.
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

static inline void iov_iter_save_state(const struct iov_iter *i, struct iov_iter_state *state)
{
    state->iov_offset = i->iov_offset;
    state->count = i->count;
    state->nr_segs = i->nr_segs;
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

static inline void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void *buf, size_t count)
{
    WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
    *i = (struct iov_iter){};
    i->iter_type = ITER_UBUF;
    i->data_source = direction != 0;
    i->user_backed = true;
    i->ubuf = buf;
    i->count = count;
    i->nr_segs = 1;
}

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
// Copy to the iterator, then feed the copied bytes to an asynchronous hash
// request (struct ahash_request).
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);

static inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    if (WARN_ON_ONCE(bytes > (size_t)INT_MAX))
        return 0;
    return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    if (WARN_ON_ONCE(bytes > (size_t)INT_MAX))
        return 0;
    return _copy_from_iter(addr, bytes, i);
}
static inline size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
    if (WARN_ON_ONCE(bytes > (size_t)INT_MAX))
        return 0;
    return _copy_from_iter_nocache(addr, bytes, i);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);

// A checksumming copy out: the partial sum so far and the bytes summed.
struct csum_state {
    __wsum csum;
    size_t off;
};
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask, unsigned int len_mask);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

// Iterators over system-call buffers. The vector forms copy a user array
// of at most UIO_MAXIOV iovecs into *iovp (when it has room for fast_segs)
// or into an allocation left in *iovp for the caller to kfree; the total
// is capped at MAX_RW_COUNT.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
int import_ubuf(int rw, void *buf, size_t len, struct iov_iter *i);
int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i);
struct iovec *iovec_from_user(const struct iovec *uvec, unsigned long nr_segs, unsigned long fast_segs,
                              struct iovec *fast_iov, bool compat);
ssize_t __import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
                       struct iovec **iovp, struct iov_iter *i, bool compat);
ssize_t import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs, struct iovec **iovp,
                     struct iov_iter *i);

// Page extraction for callers that hand pages to hardware (direct I/O).
typedef unsigned int iov_iter_extraction_t;
#define ITER_ALLOW_P2PDMA 0x01u
// User pages are pinned by extraction (release with unpin_user_page);
// kernel pages are taken as they are.
static inline bool iov_iter_extract_will_pin(const struct iov_iter *i) { return user_backed_iter(i); }
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                            size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
                               iov_iter_extraction_t extraction_flags, size_t *offset0);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
