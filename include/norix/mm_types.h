#pragma once
// struct page and struct folio: one descriptor per physical page frame, and
// a naturally aligned power-of-two group of them seen through its head.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/atomic.h>

struct address_space;
struct kmem_cache;

typedef unsigned long pgoff_t;

// Eight words on the 32-bit target (plus the cgroup word). Every user of a
// page overlays the five-word union: the page cache and anonymous memory,
// the buddy allocator and per-CPU lists, compound tails, slabs (struct slab
// mirrors this layout word for word) and page tables.
struct page {
    unsigned long flags;        // page flags in the low bits, zone index in bits 30..31
    union {
        struct {
            union {
                struct list_head lru;
                struct list_head buddy_list;    // free block head: on a free_area list
                struct list_head pcp_list;      // on a per-CPU list
            };
            struct address_space *mapping;
            union {
                pgoff_t index;                  // on a per-CPU list: the migrate type freed with
                unsigned long share;
            };
            unsigned long private_;              // free block head: its order
        };
        struct {
            unsigned long compound_head;        // tail page: head address + 1
        };
        struct {
            unsigned long _slab_words[5];       // owned by the slab allocator
        };
        struct callback_head rcu_head;
    };
    union {
        atomic_t _mapcount;                     // -1 when unmapped
        unsigned int page_type;                 // all ones, or a page-type mark
    };
    atomic_t _refcount;
    unsigned long memcg_data;
};

// The first page of a folio, and its first tail page holding the whole-folio
// counts. The layout must match struct page word for word.
struct folio {
    union {
        struct {
            unsigned long flags;
            union {
                struct list_head lru;
                struct {
                    void *__filler;
                    unsigned int mlock_count;
                };
            };
            struct address_space *mapping;
            pgoff_t index;
            union {
                void *private_;
                unsigned long swap;
            };
            atomic_t _mapcount;
            atomic_t _refcount;
            unsigned long memcg_data;
        };
        struct page page;
    };
    union {
        struct {
            unsigned long _flags_1;             // low byte: the folio's order
            unsigned long _head_1;
            unsigned long _folio_avail;
            atomic_t _entire_mapcount;          // shares the tail's mapping word
            atomic_t _nr_pages_mapped;
            atomic_t _pincount;
            unsigned int _folio_nr_pages;
        };
        struct page __page_1;
    };
};

static_assert(offsetof(struct folio, flags) == offsetof(struct page, flags));
static_assert(offsetof(struct folio, lru) == offsetof(struct page, lru));
static_assert(offsetof(struct folio, mapping) == offsetof(struct page, mapping));
static_assert(offsetof(struct folio, index) == offsetof(struct page, index));
static_assert(offsetof(struct folio, private_) == offsetof(struct page, private_));
static_assert(offsetof(struct folio, _mapcount) == offsetof(struct page, _mapcount));
static_assert(offsetof(struct folio, _refcount) == offsetof(struct page, _refcount));
static_assert(offsetof(struct folio, _head_1) == sizeof(struct page) + offsetof(struct page, compound_head));
static_assert(offsetof(struct folio, _entire_mapcount) == sizeof(struct page) + offsetof(struct page, mapping));

// Tail pages other than the first two carry this in mapping.
#define TAIL_MAPPING ((struct address_space *)0x400)
// Tag bits of page->mapping.
#define PAGE_MAPPING_ANON 0x1
#define PAGE_MAPPING_MOVABLE 0x2
#define PAGE_MAPPING_KSM (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)

// A fragment cache (network buffers and the like) carving pieces out of a page.
struct page_frag_cache {
    void *va;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
    bool pfmemalloc;
};
