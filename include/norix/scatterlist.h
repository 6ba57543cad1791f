#pragma once
// Scatterlists: a buffer made of pieces of pages, as arrays of entries that
// chain into one list. The low two bits of page_link mark a chain link and
// the last entry.
#include <norix/types.h>
#include <norix/mm.h>
#include <norix/bug.h>
#include <norix/gfp.h>
#include <norix/string.h>

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
};

struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;
    unsigned int orig_nents;
};

struct sg_append_table {
    struct sg_table sgt;
    struct scatterlist *prv;
    unsigned int total_nents;
};

#define SG_LINK_CHAIN 0x01UL
#define SG_LINK_END 0x02UL
#define SG_LINK_MASK (SG_LINK_CHAIN | SG_LINK_END)

// One page of entries per allocated array.
#define SG_ENTRIES_PER_PAGE (PAGE_SIZE / sizeof(struct scatterlist))
#define SG_MAX_SINGLE_ALLOC 256u
#define SG_CHUNK_SIZE 128u
#define SG_POOL_CHUNK SG_CHUNK_SIZE

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_LINK_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_LINK_END; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
    return reinterpret_cast<struct scatterlist *>(sg->page_link & ~SG_LINK_MASK);
}

static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    unsigned long flags = sg->page_link & SG_LINK_END;
    BUG_ON(reinterpret_cast<unsigned long>(page) & SG_LINK_MASK);
    sg->page_link = flags | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
    return reinterpret_cast<struct page *>(sg->page_link & ~SG_LINK_MASK);
}

static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

static inline void *sg_virt(const struct scatterlist *sg)
{
    return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}
static inline phys_addr_t sg_phys(const struct scatterlist *sg) { return page_to_phys(sg_page(sg)) + sg->offset; }

// Links the last slot of prv (prv_nents slots) to the array sgl; the slot
// carries no data afterwards.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
    struct scatterlist *link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_link = (reinterpret_cast<unsigned long>(sgl) | SG_LINK_CHAIN) & ~SG_LINK_END;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link |= SG_LINK_END;
    sg->page_link &= ~SG_LINK_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_LINK_END; }

static inline void sg_init_marker(struct scatterlist *sgl, unsigned int nents) { sg_mark_end(&sgl[nents - 1]); }

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->length)

#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
#define for_each_sgtable_sg(sgt, sg, i) for_each_sg((sgt)->sgl, sg, (sgt)->orig_nents, i)
#define for_each_sgtable_dma_sg(sgt, sg, i) for_each_sg((sgt)->sgl, sg, (sgt)->nents, i)

struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *s, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);
[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                                   struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
                                   sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
[[nodiscard]] int sg_alloc_append_table_from_pages(struct sg_append_table *sgt, struct page **pages,
                                                   unsigned int n_pages, unsigned int offset, unsigned long size,
                                                   unsigned int max_segment, unsigned int left_pages,
                                                   gfp_t gfp_mask);
[[nodiscard]] int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                                                    unsigned int offset, unsigned long size,
                                                    unsigned int max_segment, gfp_t gfp_mask);
static inline int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                                            unsigned int offset, unsigned long size, gfp_t gfp_mask)
{
    return sg_alloc_table_from_pages_segment(sgt, pages, n_pages, offset, size, 0xffffffffu, gfp_mask);
}

struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
                                    unsigned int *nent_p);
struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

// Tables from the scatterlist pools, for the block I/O path.
[[nodiscard]] int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
                                         unsigned nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk);
