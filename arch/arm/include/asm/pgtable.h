#pragma once
// Kernel page tables: the first-level table, second-level pages and the
// entry writer.
//
// A first-level table has 2048 entries of two hardware words each (2 MiB).
// The second-level page behind a pair holds 512 software entries (bytes
// 0-2047) and the two 256-entry hardware tables the pair points at (bytes
// 2048 and 3072); a hardware entry is 2048 bytes above its software entry.
#include <norix/types.h>
#include <asm/memory.h>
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

#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PMD_SIZE PGDIR_SIZE
#define PMD_MASK PGDIR_MASK
#define SECTION_MASK (~((1UL << SECTION_SHIFT) - 1))
#define USER_PTRS_PER_PGD (TASK_SIZE / PGDIR_SIZE)

// First-level word for a virtual address (each 2 MiB pair is two words).
static inline pmdval_t *pmd_off_k(unsigned long addr)
{
    return &swapper_pg_dir[addr >> SECTION_SHIFT];
}
// The first word of the pair covering addr in the table pgd.
static inline pmdval_t *pmd_pair(pmdval_t *pgd, unsigned long addr)
{
    return &pgd[(addr >> PGDIR_SHIFT) * 2];
}

#define PMD_TYPE_MASK 0x3
static inline bool pmd_none(pmdval_t pmd) { return pmd == 0; }
static inline bool pmd_is_table(pmdval_t pmd) { return (pmd & PMD_TYPE_MASK) == PMD_TYPE_TABLE; }

// Software entry for addr in the second-level page a table word points at.
static inline pteval_t *pte_offset_kernel(const pmdval_t *pmd, unsigned long addr)
{
    pteval_t *page = (pteval_t *)__va(*pmd & PAGE_MASK);
    return &page[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

extern pteval_t protection_map[16];
static inline pteval_t vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

// Make first-level entries visible to a table walk that does not snoop
// the data cache.
static inline void clean_pmd_entry(void *p)
{
#ifdef __NORIX_HOST__
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    __asm__ __volatile__("mcr p15, 0, %0, c7, c10, 1\n\t" // DCCMVAC
                         "dsb ishst"
                         :
                         : "r"(p)
                         : "memory");
#endif
}
