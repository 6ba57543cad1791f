#pragma once
// Allocation of page tables for address spaces.
#include <asm/pgtable.h>

#include <norix/mm_types.h>

// Page-table bytes count the software entries of a PTE page (its first
// half); the hardware half beside them is not counted.
#define PTE_TABLE_BYTES (PTRS_PER_PTE * sizeof(pteval_t))
static inline void mm_inc_nr_ptes(struct mm_struct *mm) { atomic_long_add(PTE_TABLE_BYTES, &mm->pgtables_bytes); }
static inline void mm_dec_nr_ptes(struct mm_struct *mm) { atomic_long_sub(PTE_TABLE_BYTES, &mm->pgtables_bytes); }

// A new first-level table (kernel half filled in), or null.
pmdval_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pmdval_t *pgd);
// nr consecutive entries for consecutive pages from pte.
void set_ptes(struct mm_struct *mm, unsigned long addr, pteval_t *ptep, pteval_t pte, unsigned int nr);
