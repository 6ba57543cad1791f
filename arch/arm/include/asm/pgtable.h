#pragma once
// Kernel page tables: the first-level table and the entry writer.
#include <norix/types.h>
#include <asm/pgtable-hwdef.h>

typedef u32 pteval_t;
typedef u32 pmdval_t;

// Software page-table entry bits (the hardware entry is derived from them).
#define SWPTE_VALID (1u << 0)
#define SWPTE_YOUNG (1u << 1)
#define SWPTE_MT_MASK (0xfu << 2)
#define SWPTE_DIRTY (1u << 6)
#define SWPTE_RDONLY (1u << 7)
#define SWPTE_USER (1u << 8)
#define SWPTE_XN (1u << 9)
#define SWPTE_SHARED (1u << 10)
#define SWPTE_NONE (1u << 11)

extern "C" {
extern pmdval_t swapper_pg_dir[PTRS_PER_PGD * 2];
void cpu_v7_set_pte_ext(pteval_t *ptep, pteval_t pte, unsigned int ext);
}
#define set_pte_ext(ptep, pte, ext) cpu_v7_set_pte_ext(ptep, pte, ext)

// First-level word for a virtual address (each 2 MiB pair is two words).
static inline pmdval_t *pmd_off_k(unsigned long addr)
{
    return &swapper_pg_dir[addr >> SECTION_SHIFT];
}

// Make first-level entries visible to a table walk that does not snoop
// the data cache.
static inline void clean_pmd_entry(void *p)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c10, 1\n\t" // DCCMVAC
                         "dsb ishst"
                         :
                         : "r"(p)
                         : "memory");
}
