// Scatterlists: walking chained entry arrays, and building and freeing
// them (plain, from page arrays with merging, with their own pages).
#include <norix/scatterlist.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <norix/printk.h>

struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (sg_is_chain(sg))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(struct scatterlist *sg)
{
    int nents;
    for (nents = 0; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
    if (!len)
        return 0;
    int nents = 0;
    u64 total = 0;
    for (; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
    struct scatterlist *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    BUG_ON(!sg_is_last(ret));
    return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_init_marker(sgl, nents);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

// A full array is one page from the page allocator; smaller ones come from
// kmalloc.
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
    if (nents == SG_MAX_SINGLE_ALLOC) {
        struct page *page = alloc_page(gfp_mask);
        return page ? static_cast<struct scatterlist *>(page_address(page)) : nullptr;
    }
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(nents), sizeof(struct scatterlist), &bytes))
        return nullptr;
    return static_cast<struct scatterlist *>(kmalloc(bytes, gfp_mask));
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        __free_page(virt_to_page(sg));
    else
        kfree(sg);
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents)
{
    if (!table->sgl)
        return;
    struct scatterlist *sgl = table->sgl;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    while (num_ents) {
        unsigned int alloc_size = num_ents;
        unsigned int sg_size;
        struct scatterlist *next;
        if (alloc_size > curr_max_ents) {
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0;  // the caller's array
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->sgl = nullptr;
}

void sg_free_append_table(struct sg_append_table *table)
{
    __sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

void sg_free_table(struct sg_table *table)
{
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
                     sg_alloc_fn *alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;

    struct scatterlist *prv = nullptr;
    unsigned int prv_size = 0;
    unsigned int left = nents;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    do {
        unsigned int alloc_size = left;
        unsigned int sg_size = left;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        }
        left -= sg_size;

        struct scatterlist *sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp_mask);
        }
        if (!sg) {
            // The previous array's last slot is not a link yet: count it so
            // that freeing takes that array whole.
            if (prv)
                table->nents = ++table->orig_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->orig_nents += sg_size;
        if (prv)
            sg_chain(prv, prv_size, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        prv_size = alloc_size;
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask, sg_kmalloc);
    if (ret)
        sg_free_table(table);
    return ret;
}

// The entry that follows prv, allocating and chaining a new array when prv
// sits in the last slot of its array and more than one entry is needed.
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
                                       unsigned long needed_sges, gfp_t gfp_mask)
{
    struct scatterlist *next_sg = cur ? sg_next(cur) : nullptr;
    // The slot after cur is free; when it is the last of its array it holds
    // data only if it is the last entry needed, else it becomes the link.
    if (next_sg && (!sg_is_last(next_sg) || needed_sges == 1))
        return next_sg;

    unsigned int alloc_size = needed_sges < SG_MAX_SINGLE_ALLOC ? needed_sges : SG_MAX_SINGLE_ALLOC;
    struct scatterlist *new_sg = sg_kmalloc(alloc_size, gfp_mask);
    if (!new_sg)
        return static_cast<struct scatterlist *>(ERR_PTR(-ENOMEM));
    sg_init_table(new_sg, alloc_size);
    if (next_sg) {
        table->total_nents += alloc_size - 1;
        sg_chain(next_sg, 1, new_sg);
    } else {
        table->sgt.sgl = new_sg;
        table->total_nents = alloc_size;
    }
    return new_sg;
}

static bool pages_are_mergeable(struct page *a, struct page *b) { return page_to_pfn(a) + 1 == page_to_pfn(b); }

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp_mask)
{
    unsigned int chunks, cur_page, i, added_nents = 0;
    struct scatterlist *s = sgt_append->prv;
    unsigned int prv_len = 0;

    max_segment = max_segment & PAGE_MASK;
    if (WARN_ON(max_segment < PAGE_SIZE))
        return -EINVAL;
    if (WARN_ON(sgt_append->prv && offset))
        return -EINVAL;

    if (sgt_append->prv) {
        unsigned long next_pfn = (sg_phys(sgt_append->prv) + sgt_append->prv->length) / PAGE_SIZE;
        prv_len = sgt_append->prv->length;
        if (page_to_pfn(pages[0]) == next_pfn) {
            // Extend the last entry over the pages that continue it.
            while (n_pages && sgt_append->prv->length + PAGE_SIZE <= max_segment) {
                sgt_append->prv->length += PAGE_SIZE;
                pages++;
                n_pages--;
                if (!n_pages || !pages_are_mergeable(pages[-1], pages[0]))
                    break;
            }
            if (!n_pages)
                goto out;
        }
    }

    // Chunks of contiguous pages, each at most max_segment long.
    chunks = 1;
    {
        unsigned int seg_len = 0;
        for (i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[i - 1], pages[i])) {
                chunks++;
                seg_len = 0;
            }
        }
    }

    cur_page = 0;
    for (i = 0; i < chunks; i++) {
        unsigned int j, chunk_size;
        unsigned int seg_len = 0;
        for (j = cur_page + 1; j < n_pages; j++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[j - 1], pages[j]))
                break;
        }
        s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
        if (IS_ERR(s)) {
            // The table keeps its earlier entries; the extended one shrinks back.
            if (sgt_append->prv)
                sgt_append->prv->length = prv_len;
            return PTR_ERR(s);
        }
        chunk_size = ((j - cur_page) << PAGE_SHIFT) - offset;
        sg_set_page(s, pages[cur_page], min_t(unsigned long, size, chunk_size), offset);
        added_nents++;
        size -= chunk_size;
        offset = 0;
        cur_page = j;
    }
    sgt_append->sgt.nents += added_nents;
    sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
    sgt_append->prv = s;
out:
    if (!left_pages)
        sg_mark_end(s);
    return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                                      unsigned int offset, unsigned long size, unsigned int max_segment,
                                      gfp_t gfp_mask)
{
    struct sg_append_table append = {};
    int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
    if (err) {
        sg_free_append_table(&append);
        return err;
    }
    memcpy(sgt, &append.sgt, sizeof(*sgt));
    WARN_ON(append.total_nents != sgt->orig_nents);
    return 0;
}

struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
                                    unsigned int *nent_p)
{
    u32 elem_len = PAGE_SIZE << order;
    u64 nent64 = (length + elem_len - 1) >> (PAGE_SHIFT + order);
    unsigned int nent = static_cast<unsigned int>(nent64);
    // Lengths that round up to 4 GiB or more cannot be counted here.
    if (static_cast<u32>(nent * elem_len) < length || nent64 != nent)
        return nullptr;
    unsigned int nalloc = nent;
    if (chainable) {
        if (nalloc + 1 < nalloc)
            return nullptr;
        nalloc++;
    }
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(nalloc), sizeof(struct scatterlist), &bytes))
        return nullptr;
    auto *sgl = static_cast<struct scatterlist *>(kmalloc(bytes, gfp & ~GFP_DMA));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    struct scatterlist *sg = sgl;
    while (length) {
        u32 elem = length < elem_len ? static_cast<u32>(length) : elem_len;
        struct page *page = alloc_pages(gfp, order);
        if (!page) {
            sgl_free_order(sgl, order);
            return nullptr;
        }
        sg_set_page(sg, page, elem, 0);
        length -= elem;
        sg = sg_next(sg);
    }
    WARN_ONCE(length, "length = %llu\n", length);
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p)
{
    return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        if (!sg)
            break;
        struct page *page = sg_page(sg);
        if (page)
            __free_pages(page, order);
    }
    kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, 0x7fffffff, order); }
void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }
