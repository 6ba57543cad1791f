#pragma once
// Readahead: the batch handed to a file system and the window entry points.
#include <norix/pagemap.h>

// Maximum readahead of a mapping without a backing device that says
// otherwise: 128 KiB.
#define VM_READAHEAD_PAGES (128 * 1024 / PAGE_SIZE)
#define FMODE_RANDOM 0x1000u
#define FMODE_NOREUSE 0x800000u

struct readahead_control {
    struct file *file;
    struct address_space *mapping;
    struct file_ra_state *ra;
    pgoff_t _index;
    unsigned int _nr_pages;
    unsigned int _batch_count;
    bool _workingset;
    unsigned long _pflags;
};

#define DEFINE_READAHEAD(ractl, f, r, m, i)                                                           \
    struct readahead_control ractl = {.file = f, .mapping = m, .ra = r, ._index = i, ._nr_pages = 0,  \
                                      ._batch_count = 0, ._workingset = false, ._pflags = 0}

static inline pgoff_t readahead_index(const struct readahead_control *rac) { return rac->_index; }
static inline unsigned int readahead_count(const struct readahead_control *rac) { return rac->_nr_pages; }
static inline loff_t readahead_pos(const struct readahead_control *rac) { return (loff_t)rac->_index << PAGE_SHIFT; }
struct folio *__readahead_folio(struct readahead_control *ractl);
// The next folio of the batch, locked; the batch's reference is dropped.
static inline struct folio *readahead_folio(struct readahead_control *ractl)
{
    struct folio *folio = __readahead_folio(ractl);
    if (folio)
        folio_put(folio);
    return folio;
}
static inline gfp_t readahead_gfp_mask(struct address_space *x)
{
    return mapping_gfp_mask(x) | __GFP_NORETRY | __GFP_NOWARN;
}
// The backing device's limits.
unsigned int mapping_ra_pages(struct address_space *mapping);
unsigned int mapping_io_pages(struct address_space *mapping);

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count);
void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count);
void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read);
void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra, unsigned int new_order);
void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read, unsigned long lookahead_size);
void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
                             unsigned long lookahead_size);
void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len);
unsigned long get_init_ra_size(unsigned long size, unsigned long max);
unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max);

static inline void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                             struct file *file, pgoff_t index, unsigned long req_count)
{
    DEFINE_READAHEAD(ractl, file, ra, mapping, index);
    page_cache_sync_ra(&ractl, req_count);
}
static inline void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                              struct file *file, struct folio *folio, pgoff_t index,
                                              unsigned long req_count)
{
    DEFINE_READAHEAD(ractl, file, ra, mapping, index);
    page_cache_async_ra(&ractl, folio, req_count);
}

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
