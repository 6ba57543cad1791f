#pragma once
// Page flag bits in page->flags (bits 0..21) and the page-type word.
#include <norix/mm_types.h>

enum pageflags {
    PG_locked,          // 0
    PG_writeback,       // 1
    PG_referenced,      // 2
    PG_uptodate,        // 3
    PG_dirty,           // 4
    PG_lru,             // 5
    PG_head,            // 6
    PG_waiters,         // 7
    PG_active,          // 8
    PG_workingset,      // 9
    PG_error,           // 10
    PG_slab,            // 11
    PG_owner_priv_1,    // 12
    PG_arch_1,          // 13
    PG_reserved,        // 14
    PG_private,         // 15
    PG_private_2,       // 16
    PG_mappedtodisk,    // 17
    PG_reclaim,         // 18
    PG_swapbacked,      // 19
    PG_unevictable,     // 20
    PG_mlocked,         // 21
    __NR_PAGEFLAGS,

    PG_swapcache = PG_owner_priv_1,
    PG_checked = PG_owner_priv_1,
    PG_fscache = PG_private_2,
    PG_readahead = PG_reclaim,
    // Meaningful in the first tail page of a large folio only.
    PG_large_rmappable = PG_workingset,
    PG_has_hwpoisoned = PG_error,
};

// All page-flag bits; the zone index lives above them.
#define PAGE_FLAGS_MASK ((1UL << __NR_PAGEFLAGS) - 1)
// Busy state a page must not carry when it is freed.
#define PAGE_FLAGS_CHECK_AT_FREE                                                                        \
    ((1UL << PG_locked) | (1UL << PG_writeback) | (1UL << PG_lru) | (1UL << PG_active) |                \
     (1UL << PG_slab) | (1UL << PG_reserved) | (1UL << PG_private) | (1UL << PG_private_2) |            \
     (1UL << PG_unevictable) | (1UL << PG_mlocked))
#define PAGE_FLAGS_CHECK_AT_PREP PAGE_FLAGS_MASK
// Cleared in the first tail page of a compound block when it is freed.
#define PAGE_FLAGS_SECOND (0xffUL | (1UL << PG_large_rmappable) | (1UL << PG_has_hwpoisoned))

static inline bool test_page_flag(const struct page *page, int bit) { return (page->flags >> bit) & 1; }
static inline void set_page_flag(struct page *page, int bit) { __atomic_fetch_or(&page->flags, 1UL << bit, __ATOMIC_RELAXED); }
static inline void clear_page_flag(struct page *page, int bit) { __atomic_fetch_and(&page->flags, ~(1UL << bit), __ATOMIC_RELAXED); }

#define PAGEFLAG(uname, lname)                                                            \
    static inline bool Page##uname(const struct page *page) { return test_page_flag(page, PG_##lname); } \
    static inline void SetPage##uname(struct page *page) { set_page_flag(page, PG_##lname); }            \
    static inline void ClearPage##uname(struct page *page) { clear_page_flag(page, PG_##lname); }        \
    static inline void __SetPage##uname(struct page *page) { page->flags |= 1UL << PG_##lname; }         \
    static inline void __ClearPage##uname(struct page *page) { page->flags &= ~(1UL << PG_##lname); }

PAGEFLAG(Locked, locked)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Head, head)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(Workingset, workingset)
PAGEFLAG(Waiters, waiters)
PAGEFLAG(Error, error)
PAGEFLAG(MappedToDisk, mappedtodisk)
#undef PAGEFLAG

static inline bool PageTail(const struct page *page) { return READ_ONCE(page->compound_head) & 1; }
static inline bool PageCompound(const struct page *page) { return PageHead(page) || PageTail(page); }

static inline struct page *compound_head(const struct page *page)
{
    unsigned long head = READ_ONCE(page->compound_head);
    if (head & 1)
        return (struct page *)(head - 1);
    return (struct page *)page;
}
#define page_folio(p) ((struct folio *)compound_head(p))
#define folio_page(folio, n) (&(folio)->page + (n))

static inline void set_compound_head(struct page *page, struct page *head)
{
    WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}
static inline void clear_compound_head(struct page *page) { WRITE_ONCE(page->compound_head, 0); }

static inline unsigned int compound_order(const struct page *page)
{
    if (!PageHead(page))
        return 0;
    return page[1].flags & 0xff;
}
static inline unsigned int folio_order(const struct folio *folio) { return compound_order(&folio->page); }
static inline bool folio_test_large(const struct folio *folio) { return PageHead(&folio->page); }
static inline long folio_nr_pages(const struct folio *folio) { return 1L << folio_order(folio); }

// Page types live in the _mapcount word: all ones on an ordinary page, one
// cleared bit below a set top nibble marks the type.
#define PAGE_TYPE_BASE 0xf0000000u
#define PG_buddy 0x00000080u
#define PG_offline 0x00000100u
#define PG_table 0x00000200u
#define PG_guard 0x00000400u

#define PageType(page, flag) ((READ_ONCE((page)->page_type) & (PAGE_TYPE_BASE | (flag))) == PAGE_TYPE_BASE)
static inline bool PageBuddy(const struct page *page) { return PageType(page, PG_buddy); }
static inline void __SetPageBuddy(struct page *page) { page->page_type &= ~PG_buddy; }
static inline void __ClearPageBuddy(struct page *page) { page->page_type |= PG_buddy; }
static inline bool PageTable(const struct page *page) { return PageType(page, PG_table); }
static inline void __SetPageTable(struct page *page) { page->page_type &= ~PG_table; }
static inline void __ClearPageTable(struct page *page) { page->page_type |= PG_table; }
static inline bool PageOffline(const struct page *page) { return PageType(page, PG_offline); }

static inline unsigned int buddy_order(const struct page *page) { return page->private_; }
