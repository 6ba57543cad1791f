// Turning the next stretch of an iterator into pages for callers that hand
// them to hardware instead of copying: user pages are pinned (or
// referenced, for the page-getting variants), kernel pages are used as
// they are.
#include <norix/uio.h>
#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/err.h>

namespace {

// Pages of a stretch of size bytes starting start bytes into a page,
// capped at maxpages; allocates the array when the caller has none.
unsigned int want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
    size_t count = DIV_ROUND_UP(size + start, PAGE_SIZE);
    if (count > maxpages)
        count = maxpages;
    WARN_ON(!count);
    if (!*res) {
        *res = static_cast<struct page **>(kvmalloc(count * sizeof(struct page *), GFP_KERNEL));
        if (!*res)
            return 0;
    }
    return (unsigned int)count;
}

unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
    if (iter_is_ubuf(i))
        return (unsigned long)i->ubuf + i->iov_offset;
    size_t skip = i->iov_offset;
    for (size_t k = 0; k < i->nr_segs; k++, skip = 0) {
        const struct iovec *iov = iter_iov(i) + k;
        size_t len = iov->iov_len - skip;
        if (!len)
            continue;
        if (*size > len)
            *size = len;
        return (unsigned long)iov->iov_base + skip;
    }
    BUG();
}

unsigned int user_gup_flags(const struct iov_iter *i)
{
    unsigned int flags = 0;
    if (iov_iter_rw(i) != ITER_SOURCE)
        flags |= FOLL_WRITE;
    if (i->nofault)
        flags |= FOLL_NOFAULT;
    return flags;
}

ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
                                   size_t *start)
{
    maxsize = min(maxsize, i->count);
    if (!maxsize)
        return 0;
    maxsize = min(maxsize, (size_t)MAX_RW_COUNT);

    if (user_backed_iter(i)) {
        unsigned long addr = first_iovec_segment(i, &maxsize);
        *start = addr % PAGE_SIZE;
        addr &= PAGE_MASK;
        unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
        if (!n)
            return -ENOMEM;
        int res = get_user_pages_fast(addr, (int)n, user_gup_flags(i), *pages);
        if (res <= 0)
            return res;
        maxsize = min(maxsize, (size_t)res * PAGE_SIZE - *start);
        iov_iter_advance(i, maxsize);
        return (ssize_t)maxsize;
    }
    if (iov_iter_is_bvec(i)) {
        const struct bio_vec *bv = i->bvec;
        maxsize = min(maxsize, (size_t)bv->bv_len - i->iov_offset);
        size_t skip = i->iov_offset + bv->bv_offset;
        struct page *page = bv->bv_page + skip / PAGE_SIZE;
        *start = skip % PAGE_SIZE;
        unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
        if (!n)
            return -ENOMEM;
        for (unsigned int k = 0; k < n; k++) {
            (*pages)[k] = page + k;
            get_page(page + k);
        }
        maxsize = min(maxsize, (size_t)n * PAGE_SIZE - *start);
        i->count -= maxsize;
        i->iov_offset += maxsize;
        if (i->iov_offset == bv->bv_len) {
            i->iov_offset = 0;
            i->bvec++;
            i->nr_segs--;
        }
        return (ssize_t)maxsize;
    }
    return -EFAULT;
}

} // namespace

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                            size_t *start)
{
    if (!maxpages)
        return 0;
    BUG_ON(!pages);
    return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
    *pages = nullptr;
    ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
    if (len <= 0) {
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}

ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
                               iov_iter_extraction_t extraction_flags, size_t *offset0)
{
    maxsize = min(min(maxsize, i->count), (size_t)MAX_RW_COUNT);
    if (!maxsize)
        return 0;

    if (user_backed_iter(i)) {
        unsigned int gup_flags = user_gup_flags(i);
        if (extraction_flags & ITER_ALLOW_P2PDMA)
            gup_flags |= FOLL_PCI_P2PDMA;
        unsigned long addr = first_iovec_segment(i, &maxsize);
        size_t offset = addr % PAGE_SIZE;
        *offset0 = offset;
        addr &= PAGE_MASK;
        maxpages = want_pages_array(pages, maxsize, offset, maxpages);
        if (!maxpages)
            return -ENOMEM;
        int res = pin_user_pages_fast(addr, (int)maxpages, gup_flags, *pages);
        if (res <= 0)
            return res;
        maxsize = min(maxsize, (size_t)res * PAGE_SIZE - offset);
        iov_iter_advance(i, maxsize);
        return (ssize_t)maxsize;
    }

    if (iov_iter_is_kvec(i) || iov_iter_is_bvec(i)) {
        // Exhausted segments are dropped first.
        for (;;) {
            if (!i->nr_segs)
                return 0;
            size_t seg_len = iov_iter_is_kvec(i) ? i->kvec->iov_len : i->bvec->bv_len;
            size_t len = min(maxsize, seg_len - i->iov_offset);
            if (len) {
                maxsize = len;
                break;
            }
            i->iov_offset = 0;
            i->nr_segs--;
            if (iov_iter_is_kvec(i))
                i->kvec++;
            else
                i->bvec++;
        }
        size_t offset;
        struct page *first = nullptr;
        const char *kaddr = nullptr;
        if (iov_iter_is_kvec(i)) {
            kaddr = static_cast<const char *>(i->kvec->iov_base) + i->iov_offset;
            offset = (unsigned long)kaddr % PAGE_SIZE;
            kaddr -= offset;
        } else {
            size_t skip = i->bvec->bv_offset + i->iov_offset;
            first = i->bvec->bv_page + skip / PAGE_SIZE;
            offset = skip % PAGE_SIZE;
        }
        *offset0 = offset;
        maxpages = want_pages_array(pages, maxsize, offset, maxpages);
        if (!maxpages)
            return -ENOMEM;
        for (unsigned int k = 0; k < maxpages; k++) {
            if (first) {
                (*pages)[k] = first + k;
            } else {
                const char *addr = kaddr + k * PAGE_SIZE;
                (*pages)[k] = is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
            }
        }
        maxsize = min(maxsize, (size_t)maxpages * PAGE_SIZE - offset);
        iov_iter_advance(i, maxsize);
        return (ssize_t)maxsize;
    }
    return -EFAULT;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
    if (!i->count)
        return 0;
    if (iter_is_ubuf(i) || iov_iter_is_xarray(i)) {
        unsigned long base = iter_is_ubuf(i) ? (unsigned long)i->ubuf : (unsigned long)i->xarray_start;
        size_t npages = DIV_ROUND_UP((base + i->iov_offset) % PAGE_SIZE + i->count, PAGE_SIZE);
        return (int)min(npages, (size_t)maxpages);
    }
    if (iter_is_iovec(i) || iov_iter_is_kvec(i) || iov_iter_is_bvec(i)) {
        size_t skip = i->iov_offset, size = i->count;
        int npages = 0;
        for (size_t k = 0; size; k++, skip = 0) {
            size_t in_page, seglen;
            if (iov_iter_is_bvec(i)) {
                const struct bio_vec *bv = i->bvec + k;
                in_page = (bv->bv_offset + skip) % PAGE_SIZE;
                seglen = bv->bv_len - skip;
            } else {
                const struct iovec *iov = iter_iov(i) + k;
                if (iov_iter_is_kvec(i))
                    iov = reinterpret_cast<const struct iovec *>(i->kvec + k);
                seglen = iov->iov_len - skip;
                in_page = ((unsigned long)iov->iov_base + skip) % PAGE_SIZE;
                if (!seglen)
                    continue;
            }
            size_t len = min(seglen, size);
            size -= len;
            npages += (int)DIV_ROUND_UP(in_page + len, PAGE_SIZE);
            if (npages >= maxpages)
                return maxpages;
        }
        return npages;
    }
    return 0;
}
