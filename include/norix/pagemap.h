#pragma once
// The page cache: folios of a file indexed by page offset, their lock and
// the lookups, insertion and removal around them.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/xarray.h>
#include <norix/highmem.h>
#include <norix/wait.h>

struct folio_batch;
struct readahead_control;
struct writeback_control;

// Mapping flag bits (address_space.flags).
enum mapping_flags {
    AS_EIO = 0,
    AS_ENOSPC = 1,
    AS_MM_ALL_LOCKS = 2,
    AS_UNEVICTABLE = 3,
    AS_EXITING = 4,
    AS_NO_WRITEBACK_TAGS = 5,
    AS_LARGE_FOLIO_SUPPORT = 6,
    AS_RELEASE_ALWAYS = 7,
    AS_STABLE_WRITES = 8,
};

// Tags of page-cache entries.
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

// The folio lock: held while a folio is read, inserted, removed or
// truncated. Waiters sleep on the folio's bit in a hashed wait queue.
static inline bool folio_test_locked(const struct folio *folio) { return PageLocked(&folio->page); }
static inline bool folio_trylock(struct folio *folio)
{
    return !(__atomic_fetch_or(&folio->page.flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked));
}
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
static inline void folio_lock(struct folio *folio)
{
    if (!folio_trylock(folio))
        __folio_lock(folio);
}
static inline int folio_lock_killable(struct folio *folio)
{
    if (!folio_trylock(folio))
        return __folio_lock_killable(folio);
    return 0;
}
void folio_unlock(struct folio *folio);
// A waiter on one flag bit of a folio, on the waiter's stack or in an
// asynchronous request (whose callback replaces the waking of a task).
struct wait_page_queue {
    struct folio *folio;
    int bit_nr;
    wait_queue_entry_t wait;
};
// Lock the folio now (0) or queue the request's entry and return
// -EIOCBQUEUED: its callback runs when the folio is unlocked.
int __folio_lock_async(struct folio *folio, struct wait_page_queue *wait);
void folio_wait_locked(struct folio *folio);
int folio_wait_locked_killable(struct folio *folio);
static inline void lock_page(struct page *page) { folio_lock(page_folio(page)); }
static inline void unlock_page(struct page *page) { folio_unlock(page_folio(page)); }
extern unsigned int sysctl_page_lock_unfairness;
void pagecache_init(void);
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
void folio_put_wait_locked(struct folio *folio, unsigned int state);
void folio_add_wait_queue(struct folio *folio, struct wait_queue_entry *waiter);
void folio_end_writeback(struct folio *folio);
void folio_wait_writeback(struct folio *folio);
void folio_end_private_2(struct folio *folio);
void folio_wait_private_2(struct folio *folio);
int folio_wait_private_2_killable(struct folio *folio);
struct vm_fault;
unsigned int __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf);

// The mapping of a folio with the anonymous mark bits masked off.
static inline struct address_space *folio_raw_mapping(struct folio *folio)
{
    return (struct address_space *)((unsigned long)folio->mapping & ~PAGE_MAPPING_FLAGS);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping);

// Lookup flags of __filemap_get_folio.
typedef unsigned int fgf_t;
// The allocation bits that decide how hard to reclaim, kept from a
// caller's flags for XArray nodes.
#define GFP_RECLAIM_MASK (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN | \
                          __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)
#define FGF_ACCESSED 0x01u
#define FGF_LOCK 0x02u
#define FGF_CREATE 0x04u
#define FGF_WRITE 0x08u
#define FGF_NOFS 0x10u
#define FGF_NOWAIT 0x20u
#define FGF_FOR_MMAP 0x40u
#define FGF_STABLE 0x80u
#define FGF_WRITE_BEGIN (FGF_LOCK | FGF_WRITE | FGF_CREATE | FGF_STABLE)

typedef int (*filler_t)(struct file *file, struct folio *folio);

static inline bool folio_try_get(struct folio *folio) { return atomic_inc_not_zero(&folio->page._refcount); }
static inline bool folio_has_private(const struct folio *folio)
{
    return (folio->page.flags & ((1UL << PG_private) | (1UL << PG_private_2))) != 0;
}
static inline bool folio_test_readahead(const struct folio *folio) { return test_page_flag(&folio->page, PG_readahead); }
static inline void folio_set_readahead(struct folio *folio) { set_page_flag(&folio->page, PG_readahead); }
static inline void folio_clear_readahead(struct folio *folio) { clear_page_flag(&folio->page, PG_readahead); }
static inline loff_t folio_pos(const struct folio *folio) { return (loff_t)folio->index << PAGE_SHIFT; }
static inline size_t folio_size(const struct folio *folio) { return PAGE_SIZE << folio_order(folio); }
static inline pgoff_t folio_next_index(const struct folio *folio) { return folio->index + folio_nr_pages(folio); }
static inline bool mapping_empty(struct address_space *mapping) { return xa_empty(&mapping->i_pages); }
static inline gfp_t mapping_gfp_mask(struct address_space *mapping) { return mapping->gfp_mask; }
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
// The mapping's folios never go to reclaim.
static inline void mapping_set_unevictable(struct address_space *mapping) { set_bit(AS_UNEVICTABLE, &mapping->flags); }
static inline void mapping_clear_unevictable(struct address_space *mapping)
{
    clear_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline bool mapping_unevictable(struct address_space *mapping)
{
    return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline void mapping_set_exiting(struct address_space *mapping) { set_bit(AS_EXITING, &mapping->flags); }
static inline bool mapping_exiting(struct address_space *mapping) { return test_bit(AS_EXITING, &mapping->flags); }

int __filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp,
                        void **shadowp);
int filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp);
void filemap_remove_folio(struct folio *folio);
void __filemap_remove_folio(struct folio *folio, void *shadow);
void filemap_free_folio(struct address_space *mapping, struct folio *folio);
void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch);
void replace_page_cache_folio(struct folio *old, struct folio *n);
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
struct folio *filemap_alloc_folio(gfp_t gfp, unsigned int order);

void *filemap_get_entry(struct address_space *mapping, pgoff_t index);
struct folio *__filemap_get_folio(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp);
static inline struct folio *filemap_get_folio(struct address_space *mapping, pgoff_t index)
{
    return __filemap_get_folio(mapping, index, 0, 0);
}
static inline struct folio *filemap_lock_folio(struct address_space *mapping, pgoff_t index)
{
    return __filemap_get_folio(mapping, index, FGF_LOCK, 0);
}
unsigned find_get_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
                          pgoff_t *indices);
unsigned find_lock_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
                           pgoff_t *indices);
unsigned filemap_get_folios(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch);
unsigned filemap_get_folios_contig(struct address_space *mapping, pgoff_t *start, pgoff_t end,
                                   struct folio_batch *fbatch);
unsigned filemap_get_folios_tag(struct address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
                                struct folio_batch *fbatch);
pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_read_folio(struct file *file, filler_t filler, struct folio *folio);

// The generic read and write paths of regular files.
struct iov_iter;
void filemap_get_read_batch(struct address_space *mapping, pgoff_t index, pgoff_t max,
                            struct folio_batch *fbatch);
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *iter);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
int kiocb_write_and_wait(struct kiocb *iocb, size_t count);
int kiocb_invalidate_pages(struct kiocb *iocb, size_t count);
void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count);
void dio_warn_stale_pagecache(struct file *filp);
struct folio *read_cache_folio(struct address_space *mapping, pgoff_t index, filler_t filler, struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);

// Shadow entries of evicted folios do not exist until reclaim leaves them.
void folio_wait_stable(struct folio *folio);
void shrink_readahead_size_eio(struct file_ra_state *ra);

// Excludes folio instantiation (shared) from truncation (exclusive).
static inline void filemap_invalidate_lock(struct address_space *mapping) { down_write(&mapping->invalidate_lock); }
static inline void filemap_invalidate_unlock(struct address_space *mapping) { up_write(&mapping->invalidate_lock); }
static inline void filemap_invalidate_lock_shared(struct address_space *mapping)
{
    down_read(&mapping->invalidate_lock);
}
static inline void filemap_invalidate_unlock_shared(struct address_space *mapping)
{
    up_read(&mapping->invalidate_lock);
}

// Unmapping file ranges from every process, and truncation.
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows);
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
                         int even_cows);
void unmap_mapping_folio(struct folio *folio);
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int truncate_inode_folio(struct address_space *mapping, struct folio *folio);
bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
void folio_invalidate(struct folio *folio, size_t offset, size_t length);
unsigned long mapping_try_invalidate(struct address_space *mapping, pgoff_t start, pgoff_t end,
                                     unsigned long *nr_failed);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
long mapping_evict_folio(struct address_space *mapping, struct folio *folio);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
long remove_mapping(struct address_space *mapping, struct folio *folio);
void deactivate_file_folio(struct folio *folio);
// Zero a byte range of a folio (its pages may be in high memory).
static inline void folio_zero_range(struct folio *folio, size_t start, size_t length)
{
    while (length) {
        struct page *page = folio_page(folio, start / PAGE_SIZE);
        size_t off = start % PAGE_SIZE;
        size_t n = min(length, PAGE_SIZE - off);
        void *kaddr = kmap_local_page(page);
        memset((char *)kaddr + off, 0, n);
        kunmap_local(kaddr);
        start += n;
        length -= n;
    }
}

// File mappings.
extern const struct vm_operations_struct generic_file_vm_ops;
unsigned int filemap_fault(struct vm_fault *vmf);
unsigned int filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
unsigned int filemap_page_mkwrite(struct vm_fault *vmf);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
