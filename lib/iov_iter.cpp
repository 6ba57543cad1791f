// Data iterators: every copy, zero and checksum operation is one walk over
// the iterator's segments with a step for user memory and one for kernel
// memory. A step returns the bytes it failed to do; the walk stops at the
// first short step and advances the iterator by exactly what was done.
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/highmem.h>
#include <norix/checksum.h>
#include <norix/xarray.h>
#include <norix/rcupdate.h>
#include <norix/string.h>
#include <norix/mm.h>

namespace {

// Step signature: (segment address, length, bytes done so far in this
// call) -> bytes not done.

template <typename Step> size_t iterate_ubuf(struct iov_iter *i, size_t len, Step step)
{
    char *base = (char *)i->ubuf + i->iov_offset;
    size_t progress = len - step(base, len, 0);
    i->iov_offset += progress;
    i->count -= progress;
    return progress;
}

// IOVEC and KVEC segments share one layout and this walk. Empty segments
// are passed over; a request ending exactly at a segment end leaves the
// iterator at offset 0 of the next one.
template <typename Step> size_t iterate_iovec(struct iov_iter *i, size_t len, Step step)
{
    const struct iovec *p = i->__iov;
    size_t progress = 0, skip = i->iov_offset;
    do {
        size_t part = min(len, p->iov_len - skip);
        if (part) {
            size_t remain = step((char *)p->iov_base + skip, part, progress);
            size_t consumed = part - remain;
            progress += consumed;
            skip += consumed;
            len -= consumed;
            if (skip < p->iov_len)
                break;
        }
        p++;
        skip = 0;
    } while (len);
    i->nr_segs -= p - i->__iov;
    i->__iov = p;
    i->iov_offset = skip;
    i->count -= progress;
    return progress;
}

// One page at a time through a local mapping, so segments in high memory
// work; bv_offset may point pages beyond bv_page.
template <typename Step> size_t iterate_bvec(struct iov_iter *i, size_t len, Step step)
{
    const struct bio_vec *p = i->bvec;
    size_t progress = 0, skip = i->iov_offset;
    do {
        size_t offset = p->bv_offset + skip;
        char *kaddr = (char *)kmap_local_page(p->bv_page + offset / PAGE_SIZE);
        size_t part = min3(len, (size_t)p->bv_len - skip, PAGE_SIZE - offset % PAGE_SIZE);
        size_t remain = step(kaddr + offset % PAGE_SIZE, part, progress);
        kunmap_local(kaddr);
        size_t consumed = part - remain;
        len -= consumed;
        progress += consumed;
        skip += consumed;
        if (skip >= p->bv_len) {
            skip = 0;
            p++;
        }
        if (remain)
            break;
    } while (len);
    i->nr_segs -= p - i->bvec;
    i->bvec = p;
    i->iov_offset = skip;
    i->count -= progress;
    return progress;
}

// The page cache of a file: every page of the range must be present. The
// folios are looked up and copied under the RCU read lock.
template <typename Step> size_t iterate_xarray(struct iov_iter *i, size_t len, Step step)
{
    loff_t start = i->xarray_start + i->iov_offset;
    size_t progress = 0;
    size_t piece_limit = PAGE_SIZE - (size_t)(start % PAGE_SIZE);
    XA_STATE(xas, i->xarray, (unsigned long)(start / PAGE_SIZE));
    void *entry;

    rcu_read_lock();
    xas_for_each(&xas, entry, ULONG_MAX) {
        if (xas_retry(&xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            break;
        struct folio *folio = (struct folio *)entry;
        size_t fsize = PAGE_SIZE << folio_order(folio);
        size_t offset = (size_t)((start + progress) % fsize);
        while (offset < fsize) {
            char *base = (char *)kmap_local_folio(folio, offset);
            size_t part = min(len, piece_limit);
            size_t remain = step(base, part, progress);
            kunmap_local(base);
            size_t consumed = part - remain;
            progress += consumed;
            len -= consumed;
            if (remain || !len)
                goto out;
            offset += part;
            piece_limit = PAGE_SIZE;
        }
    }
out:
    rcu_read_unlock();
    i->iov_offset += progress;
    i->count -= progress;
    return progress;
}

size_t iterate_discard(struct iov_iter *i, size_t len)
{
    i->count -= len;
    return len;
}

template <typename UStep, typename KStep>
size_t iterate_and_advance(struct iov_iter *i, size_t len, UStep ustep, KStep kstep)
{
    len = min(len, i->count);
    if (!len)
        return 0;
    if (i->iter_type == ITER_UBUF)
        return iterate_ubuf(i, len, ustep);
    if (i->iter_type == ITER_IOVEC)
        return iterate_iovec(i, len, ustep);
    if (i->iter_type == ITER_KVEC)
        return iterate_iovec(i, len, kstep);
    if (i->iter_type == ITER_BVEC)
        return iterate_bvec(i, len, kstep);
    if (i->iter_type == ITER_XARRAY)
        return iterate_xarray(i, len, kstep);
    return iterate_discard(i, len);
}

// The checked user copies: a range outside user space is not done at all.
size_t copyout(void *to, const void *from, size_t n)
{
    if (!access_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

size_t copyin(void *to, const void *from, size_t n)
{
    if (!access_ok(from, n))
        return n;
    return raw_copy_from_user(to, from, n);
}

// A wrong direction is a caller's bug: it is reported once per call site.
#define WRONG_DIRECTION(i, want_source) WARN_ON_ONCE((i)->data_source != (want_source))

bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
    size_t v = n + offset;
    if (n <= v && v <= PAGE_SIZE)
        return true;
    struct page *head = compound_head(page);
    v += (size_t)(page - head) << PAGE_SHIFT;
    if (WARN_ON(n > v || v > (PAGE_SIZE << compound_order(head))))
        return false;
    return true;
}

} // namespace

static void iov_iter_setup(struct iov_iter *i, enum iter_type type, unsigned int direction, size_t count)
{
    WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
    *i = (struct iov_iter){};
    i->iter_type = type;
    i->data_source = direction != 0;
    i->count = count;
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count)
{
    iov_iter_setup(i, ITER_IOVEC, direction, count);
    i->user_backed = true;
    i->__iov = iov;
    i->nr_segs = nr_segs;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
                   size_t count)
{
    iov_iter_setup(i, ITER_KVEC, direction, count);
    i->kvec = kvec;
    i->nr_segs = nr_segs;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count)
{
    iov_iter_setup(i, ITER_BVEC, direction, count);
    i->bvec = bvec;
    i->nr_segs = nr_segs;
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start, size_t count)
{
    BUG_ON(direction & ~1);
    iov_iter_setup(i, ITER_XARRAY, direction, count);
    i->xarray = xarray;
    i->xarray_start = start;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
    BUG_ON(direction != ITER_DEST);
    iov_iter_setup(i, ITER_DISCARD, direction, count);
}

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    if (WRONG_DIRECTION(i, false))
        return 0;
    const char *from = (const char *)addr;
    return iterate_and_advance(
        i, bytes, [&](void *base, size_t len, size_t off) { return copyout(base, from + off, len); },
        [&](void *base, size_t len, size_t off) {
            memcpy(base, from + off, len);
            return (size_t)0;
        });
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    if (WRONG_DIRECTION(i, true))
        return 0;
    char *to = (char *)addr;
    return iterate_and_advance(
        i, bytes, [&](void *base, size_t len, size_t off) { return copyin(to + off, base, len); },
        [&](void *base, size_t len, size_t off) {
            memcpy(to + off, base, len);
            return (size_t)0;
        });
}

// User iterators were range-checked when they were built: the raw copy
// (whose own masking still keeps it in user space) needs no second check.
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
    if (WRONG_DIRECTION(i, true))
        return 0;
    char *to = (char *)addr;
    return iterate_and_advance(
        i, bytes, [&](void *base, size_t len, size_t off) { return (size_t)raw_copy_from_user(to + off, base, len); },
        [&](void *base, size_t len, size_t off) {
            memcpy(to + off, base, len);
            return (size_t)0;
        });
}

// Copies bytes at offset of a run of pages one mapped page at a time:
// copy(kaddr, n) moves up to n bytes at kaddr and returns how many it
// moved; a short move ends the run.
template <typename Copy>
static size_t copy_page_chunks(struct page *page, size_t offset, size_t bytes, Copy copy)
{
    size_t res = 0;
    page += offset / PAGE_SIZE;
    offset %= PAGE_SIZE;
    while (true) {
        char *kaddr = (char *)kmap_local_page(page);
        size_t n = copy(kaddr + offset, min(bytes, (size_t)PAGE_SIZE - offset));
        kunmap_local(kaddr);
        res += n;
        bytes -= n;
        if (!bytes || !n)
            break;
        offset += n;
        if (offset == PAGE_SIZE) {
            page++;
            offset = 0;
        }
    }
    return res;
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    if (WRONG_DIRECTION(i, false))
        return 0;
    return copy_page_chunks(page, offset, bytes, [i](char *kaddr, size_t n) { return _copy_to_iter(kaddr, n, i); });
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    if (WRONG_DIRECTION(i, false))
        return 0;
    return copy_page_chunks(page, offset, bytes, [i](char *kaddr, size_t n) {
        return iterate_and_advance(
            i, n,
            [&](void *base, size_t len, size_t off) {
                return copy_to_user_nofault(base, kaddr + off, len) < 0 ? len : (size_t)0;
            },
            [&](void *base, size_t len, size_t off) {
                memcpy(base, kaddr + off, len);
                return (size_t)0;
            });
    });
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    return copy_page_chunks(page, offset, bytes, [i](char *kaddr, size_t n) { return _copy_from_iter(kaddr, n, i); });
}

// Callable where sleeping is forbidden: a user fault ends the copy short,
// and the caller faults the pages in and retries.
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    size_t n, copied = 0;
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    if (WRONG_DIRECTION(i, true))
        return 0;
    do {
        n = bytes - copied;
        if (PageHighMem(page)) {
            page += offset / PAGE_SIZE;
            offset %= PAGE_SIZE;
            n = min_t(size_t, n, PAGE_SIZE - offset);
        }
        char *p = (char *)kmap_atomic(page) + offset;
        n = iterate_and_advance(
            i, n, [&](void *base, size_t len, size_t off) { return copyin(p + off, base, len); },
            [&](void *base, size_t len, size_t off) {
                memcpy(p + off, base, len);
                return (size_t)0;
            });
        kunmap_atomic(p);
        copied += n;
        offset += n;
    } while (PageHighMem(page) && copied != bytes && n > 0);
    return copied;
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
    return iterate_and_advance(
        i, bytes, [](void *base, size_t len, size_t) { return (size_t)clear_user(base, len); },
        [](void *base, size_t len, size_t) {
            memset(base, 0, len);
            return (size_t)0;
        });
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
    if (WRONG_DIRECTION(i, true))
        return 0;
    char *to = (char *)addr;
    __wsum sum = *csum;
    size_t copied = iterate_and_advance(
        i, bytes,
        [&](void *base, size_t len, size_t off) {
            __wsum next = csum_and_copy_from_user(base, to + off, (int)len);
            sum = csum_block_add(sum, next, off);
            return next ? (size_t)0 : len;
        },
        [&](void *base, size_t len, size_t off) {
            sum = csum_block_add(sum, csum_partial_copy_nocheck(base, to + off, (int)len), off);
            return (size_t)0;
        });
    *csum = sum;
    return copied;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i)
{
    struct csum_state *csstate_p = (struct csum_state *)csstate;
    if (WRONG_DIRECTION(i, false))
        return 0;
    const char *from = (const char *)addr;
    if (iov_iter_is_discard(i)) {
        csstate_p->csum = csum_block_add(csstate_p->csum, csum_partial(addr, (int)bytes, 0), csstate_p->off);
        csstate_p->off += bytes;
        return bytes;
    }
    __wsum sum = csum_shift(csstate_p->csum, csstate_p->off);
    size_t copied = iterate_and_advance(
        i, bytes,
        [&](void *base, size_t len, size_t off) {
            // Seeded so that a successful sum is never 0.
            __wsum next = csum_partial(from + off, (int)len, ~0u);
            if (WARN_ON_ONCE(len > (size_t)INT_MAX) || copyout(base, from + off, len))
                return len;
            sum = csum_block_add(sum, next, off);
            return (size_t)0;
        },
        [&](void *base, size_t len, size_t off) {
            sum = csum_block_add(sum, csum_partial_copy_nocheck(from + off, base, (int)len), off);
            return (size_t)0;
        });
    csstate_p->csum = csum_shift(sum, csstate_p->off);
    csstate_p->off += copied;
    return copied;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
    size = min(size, i->count);
    if (i->iter_type == ITER_UBUF || i->iter_type == ITER_XARRAY) {
        i->iov_offset += size;
        i->count -= size;
    } else if (i->iter_type == ITER_IOVEC || i->iter_type == ITER_KVEC) {
        if (!i->count)
            return;
        i->count -= size;
        size += i->iov_offset;
        const struct iovec *iov = i->__iov, *end = iov + i->nr_segs;
        for (; iov < end; iov++) {
            if (size < iov->iov_len)
                break;
            size -= iov->iov_len;
        }
        i->iov_offset = size;
        i->nr_segs -= iov - i->__iov;
        i->__iov = iov;
    } else if (i->iter_type == ITER_BVEC) {
        if (!i->count)
            return;
        i->count -= size;
        size += i->iov_offset;
        const struct bio_vec *bvec = i->bvec, *end = bvec + i->nr_segs;
        for (; bvec < end; bvec++) {
            if (size < bvec->bv_len)
                break;
            size -= bvec->bv_len;
        }
        i->iov_offset = size;
        i->nr_segs -= bvec - i->bvec;
        i->bvec = bvec;
    } else if (i->iter_type == ITER_DISCARD) {
        i->count -= size;
    }
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
    if (!unroll)
        return;
    if (WARN_ON(unroll > MAX_RW_COUNT))
        return;
    i->count += unroll;
    if (iov_iter_is_discard(i))
        return;
    if (unroll <= i->iov_offset) {
        i->iov_offset -= unroll;
        return;
    }
    unroll -= i->iov_offset;
    if (iov_iter_is_xarray(i) || iter_is_ubuf(i)) {
        BUG(); // going before the start of the iterator
    } else if (iov_iter_is_bvec(i)) {
        const struct bio_vec *bvec = i->bvec;
        while (true) {
            size_t n = (--bvec)->bv_len;
            i->nr_segs++;
            if (unroll <= n) {
                i->bvec = bvec;
                i->iov_offset = n - unroll;
                return;
            }
            unroll -= n;
        }
    } else {
        const struct iovec *iov = i->__iov;
        while (true) {
            size_t n = (--iov)->iov_len;
            i->nr_segs++;
            if (unroll <= n) {
                i->__iov = iov;
                i->iov_offset = n - unroll;
                return;
            }
            unroll -= n;
        }
    }
}

void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state)
{
    if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i)) && !iov_iter_is_kvec(i))
        return;
    i->iov_offset = state->iov_offset;
    i->count = state->count;
    if (iter_is_ubuf(i))
        return;
    if (iov_iter_is_bvec(i))
        i->bvec -= state->nr_segs - i->nr_segs;
    else
        i->__iov -= state->nr_segs - i->nr_segs;
    i->nr_segs = state->nr_segs;
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    if (i->nr_segs > 1) {
        if (iter_is_iovec(i) || iov_iter_is_kvec(i))
            return min(i->count, i->__iov->iov_len - i->iov_offset);
        if (iov_iter_is_bvec(i))
            return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
    }
    return i->count;
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
    if (iter_is_ubuf(i)) {
        size_t size = i->count;
        if (size)
            return ((unsigned long)i->ubuf + i->iov_offset) | size;
        return 0;
    }
    if (iter_is_iovec(i) || iov_iter_is_kvec(i)) {
        unsigned long res = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const struct iovec *iov = i->__iov; size; iov++, skip = 0) {
            size_t len = iov->iov_len - skip;
            if (len) {
                res |= (unsigned long)iov->iov_base + skip;
                if (len > size)
                    len = size;
                res |= len;
                size -= len;
            }
        }
        return res;
    }
    if (iov_iter_is_bvec(i)) {
        unsigned long res = 0;
        size_t size = i->count, skip = i->iov_offset;
        for (const struct bio_vec *bvec = i->bvec; size; bvec++, skip = 0) {
            size_t len = bvec->bv_len - skip;
            res |= (unsigned long)bvec->bv_offset + skip;
            if (len > size)
                len = size;
            res |= len;
            size -= len;
        }
        return res;
    }
    if (iov_iter_is_xarray(i))
        return (unsigned long)(i->xarray_start + i->iov_offset) | i->count;
    return 0;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
    if (iter_is_ubuf(i))
        return 0;
    if (WARN_ON(!iter_is_iovec(i)))
        return ~0U;
    unsigned long res = 0, v = 0;
    size_t size = i->count;
    for (unsigned long k = 0; k < i->nr_segs; k++) {
        const struct iovec *iov = i->__iov + k;
        if (iov->iov_len) {
            unsigned long base = (unsigned long)iov->iov_base;
            if (v) // the end of the previous non-empty segment
                res |= base | v;
            v = base + iov->iov_len;
            if (size <= iov->iov_len)
                break;
            size -= iov->iov_len;
        }
    }
    return res;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask, unsigned int len_mask)
{
    if (iter_is_ubuf(i)) {
        if (i->count & len_mask)
            return false;
        if ((unsigned long)((char *)i->ubuf + i->iov_offset) & addr_mask)
            return false;
        return true;
    }
    if (iter_is_iovec(i) || iov_iter_is_kvec(i)) {
        size_t size = i->count, skip = i->iov_offset;
        for (const struct iovec *iov = i->__iov; size; iov++, skip = 0) {
            size_t len = min(iov->iov_len - skip, size);
            if (len & len_mask)
                return false;
            if ((unsigned long)((char *)iov->iov_base + skip) & addr_mask)
                return false;
            size -= len;
        }
        return true;
    }
    if (iov_iter_is_bvec(i)) {
        size_t size = i->count, skip = i->iov_offset;
        for (const struct bio_vec *bvec = i->bvec; size; bvec++, skip = 0) {
            size_t len = min((size_t)bvec->bv_len - skip, size);
            if (len & len_mask)
                return false;
            if ((unsigned long)(bvec->bv_offset + skip) & addr_mask)
                return false;
            size -= len;
        }
        return true;
    }
    if (iov_iter_is_xarray(i)) {
        if (i->count & len_mask)
            return false;
        if ((i->xarray_start + i->iov_offset) & addr_mask)
            return false;
    }
    return true;
}

template <typename Fault> static size_t fault_in_iov_iter(const struct iov_iter *i, size_t size, Fault fault_in)
{
    if (iter_is_ubuf(i)) {
        size_t n = min(size, iov_iter_count(i));
        n -= fault_in((char *)i->ubuf + i->iov_offset, n);
        return size - n;
    }
    if (iter_is_iovec(i)) {
        size_t count = min(size, iov_iter_count(i));
        size -= count;
        size_t skip = i->iov_offset;
        for (const struct iovec *p = i->__iov; count; p++, skip = 0) {
            size_t len = min(count, p->iov_len - skip);
            if (!len)
                continue;
            size_t ret = fault_in((char *)p->iov_base + skip, len);
            count -= len - ret;
            if (ret)
                break;
        }
        return count + size;
    }
    return 0;
}

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, fault_in_safe_writeable);
}
