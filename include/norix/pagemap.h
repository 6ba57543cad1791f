#pragma once
// The page cache: folios of a file indexed by page offset, their lock and
// the lookups, insertion and removal around them.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/xarray.h>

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
void file_update_time(struct file *file);
