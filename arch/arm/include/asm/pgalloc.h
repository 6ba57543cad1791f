#pragma once
// Allocation of page tables for address spaces.
#include <asm/pgtable.h>

struct mm_struct;

// A new first-level table (kernel half filled in), or null.
pmdval_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pmdval_t *pgd);
// nr consecutive entries for consecutive pages from pte.
void set_ptes(struct mm_struct *mm, unsigned long addr, pteval_t *ptep, pteval_t pte, unsigned int nr);
