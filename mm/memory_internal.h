#pragma once
// Page-table entries of user address spaces, and the table walks the
// fault, zap and copy paths share.
#include <norix/mm.h>
#include <norix/spinlock.h>
#include <norix/swap.h>
#include <asm/pgtable.h>

extern struct page *empty_zero_page;
extern unsigned long zero_pfn;
extern pmdval_t user_pmd_table;

void flush_tlb_mm(struct mm_struct *mm);
void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end);

static inline bool pte_present(pteval_t pte) { return pte & SWPTE_VALID; }
static inline bool pte_none(pteval_t pte) { return pte == 0; }
static inline unsigned long pte_pfn(pteval_t pte) { return pte >> PAGE_SHIFT; }
static inline bool pte_write(pteval_t pte) { return !(pte & SWPTE_RDONLY); }
static inline bool pte_dirty(pteval_t pte) { return pte & SWPTE_DIRTY; }
static inline bool pte_young(pteval_t pte) { return pte & SWPTE_YOUNG; }
static inline pteval_t pte_mkwrite(pteval_t pte) { return pte & ~SWPTE_RDONLY; }
static inline pteval_t pte_wrprotect(pteval_t pte) { return pte | SWPTE_RDONLY; }
static inline pteval_t pte_mkdirty(pteval_t pte) { return pte | SWPTE_DIRTY; }
static inline pteval_t pte_mkclean(pteval_t pte) { return pte & ~SWPTE_DIRTY; }
static inline pteval_t pte_mkyoung(pteval_t pte) { return pte | SWPTE_YOUNG; }
static inline pteval_t pte_mkold(pteval_t pte) { return pte & ~SWPTE_YOUNG; }
// The zero page is recognised by its frame: no special bit is needed.
static inline pteval_t pte_mkspecial(pteval_t pte) { return pte; }
static inline pteval_t pfn_pte(unsigned long pfn, pgprot_t prot) { return (pteval_t)(pfn << PAGE_SHIFT) | prot; }
static inline pteval_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

static inline void set_user_pte(pteval_t *ptep, pteval_t pte)
{
    // User entries belong to one address space: not global.
    set_pte_ext(ptep, pte, pte ? 0x800 : 0);
}

static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return (boundary - 1 < end - 1) ? boundary : end;
}

static inline pmdval_t *mm_pmd(struct mm_struct *mm, unsigned long addr) { return pmd_pair(mm->pgd, addr); }

// The entries of a second-level table are reached through a local
// mapping of its page (tables may live in high memory).
pteval_t *pte_offset_map(pmdval_t *pmd, unsigned long addr);
void pte_unmap(pteval_t *pte);
pteval_t *pte_offset_map_nolock(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, spinlock_t **ptlp);
pteval_t *pte_offset_map_lock(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, spinlock_t **ptlp);
static inline void pte_unmap_unlock(pteval_t *pte, spinlock_t *ptl)
{
    spin_unlock(ptl);
    pte_unmap(pte);
}

struct page *pte_alloc_one(struct mm_struct *mm);
void pte_free(struct mm_struct *mm, struct page *pte_page);
void pmd_install(struct mm_struct *mm, pmdval_t *pmd, struct page **pte_page);
int __pte_alloc(struct mm_struct *mm, pmdval_t *pmd);
static inline int pte_alloc(struct mm_struct *mm, pmdval_t *pmd) { return pmd_none(*pmd) ? __pte_alloc(mm, pmd) : 0; }

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pteval_t pte);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pteval_t pte, struct page *page);
struct vm_fault;
unsigned int do_wp_page(struct vm_fault *vmf);

static inline int mm_counter_file(struct page *page)
{
    return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static inline pgoff_t linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static inline void flush_cache_page(struct vm_area_struct *vma, unsigned long user_addr, unsigned long pfn) {}
static inline void ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pteval_t *ptep)
{
    set_user_pte(ptep, 0);
    __flush_tlb_mm_range(vma->vm_mm, address, address + PAGE_SIZE);
}

// A mapping in a locked area keeps its single-page folio on the
// unevictable list; special areas never take part.
static inline void mlock_vma_folio(struct folio *folio, struct vm_area_struct *vma)
{
    if (unlikely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED) && !folio_test_large(folio))
        mlock_folio(folio);
}

// A private mapping that may be written: writes copy.
static inline bool is_cow_mapping(vm_flags_t flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The kernel table's entry for addr, its second-level table allocated
// when missing (*allocated then set); NULL when that fails. Other address
// spaces learn of new kernel tables through arch_sync_kernel_mappings.
pteval_t *pte_alloc_kernel(unsigned long addr, bool *allocated);
void arch_sync_kernel_mappings(unsigned long start, unsigned long end);
