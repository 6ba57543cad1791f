#pragma once
// Swap entries in page-table entries and in tmpfs page caches.
//
// A page-table entry that is neither empty nor present holds a swap entry:
// bit 0 (valid) clear, the area type in bits 2-6, the exclusive marker in
// bit 7 and the slot offset in bits 8-31. Types 28-30 are migration
// entries and type 31 a marker whose offset holds marker bits.
#include <norix/swap.h>
#include <asm/pgtable.h>

#define MAX_SWAPFILES 28
#define SWP_MIGRATION_READ 28
#define SWP_MIGRATION_READ_EXCLUSIVE 29
#define SWP_MIGRATION_WRITE 30
#define SWP_PTE_MARKER 31

#define PTE_MARKER_UFFD_WP 0x1UL
#define PTE_MARKER_POISONED 0x2UL

#define SWP_PTE_TYPE_SHIFT 2
#define SWP_PTE_TYPE_MASK 0x1fu
#define SWP_PTE_EXCLUSIVE (1u << 7)
#define SWP_PTE_OFFSET_SHIFT 8

static inline bool non_swap_entry(swp_entry_t entry) { return swp_type(entry) >= MAX_SWAPFILES; }
static inline bool is_migration_entry(swp_entry_t entry)
{
    unsigned type = swp_type(entry);
    return type >= SWP_MIGRATION_READ && type <= SWP_MIGRATION_WRITE;
}
// A migration entry's offset is the page frame, with the young and dirty
// bits of the replaced entry above it where the swap format has room.
#define SWP_MIG_PFN_MASK ((1UL << 20) - 1)
#define SWP_MIG_YOUNG (1UL << 20)
#define SWP_MIG_DIRTY (1UL << 21)
static inline swp_entry_t make_migration_entry(unsigned type, unsigned long pfn) { return swp_entry(type, pfn); }
static inline unsigned long migration_entry_pfn(swp_entry_t entry) { return swp_offset(entry) & SWP_MIG_PFN_MASK; }
static inline bool is_writable_migration_entry(swp_entry_t entry) { return swp_type(entry) == SWP_MIGRATION_WRITE; }
static inline bool is_readable_exclusive_migration_entry(swp_entry_t entry)
{
    return swp_type(entry) == SWP_MIGRATION_READ_EXCLUSIVE;
}
static inline bool is_pte_marker_entry(swp_entry_t entry) { return swp_type(entry) == SWP_PTE_MARKER; }
static inline unsigned long pte_marker_get(swp_entry_t entry) { return swp_offset(entry); }
static inline swp_entry_t make_pte_marker_entry(unsigned long marker) { return swp_entry(SWP_PTE_MARKER, marker); }

// Not empty and not present: a swap, migration or marker entry.
static inline bool is_swap_pte(pteval_t pte) { return pte != 0 && !(pte & SWPTE_VALID); }
static inline bool pte_swp_exclusive(pteval_t pte) { return pte & SWP_PTE_EXCLUSIVE; }
static inline pteval_t pte_swp_mkexclusive(pteval_t pte) { return pte | SWP_PTE_EXCLUSIVE; }
static inline pteval_t pte_swp_clear_exclusive(pteval_t pte) { return pte & ~SWP_PTE_EXCLUSIVE; }

static inline swp_entry_t pte_to_swp_entry(pteval_t pte)
{
    return swp_entry((pte >> SWP_PTE_TYPE_SHIFT) & SWP_PTE_TYPE_MASK, pte >> SWP_PTE_OFFSET_SHIFT);
}
static inline pteval_t swp_entry_to_pte(swp_entry_t entry)
{
    return (pteval_t)((swp_type(entry) << SWP_PTE_TYPE_SHIFT) | (swp_offset(entry) << SWP_PTE_OFFSET_SHIFT));
}
static inline pteval_t make_pte_marker(unsigned long marker) { return swp_entry_to_pte(make_pte_marker_entry(marker)); }

// The value a tmpfs page cache holds for a page on swap.
static inline bool xa_is_swap_value(void *entry) { return ((unsigned long)entry & 1) != 0; }
