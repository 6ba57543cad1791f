#pragma once
// Raw page frames in user address spaces, for drivers: remapping frames
// into an area, clearing them again, and the entry or frame behind an
// address.
#include <norix/mm_types.h>
#include <norix/spinlock_types.h>
#include <asm/pgtable.h>
#include <norix/mm_fault.h>

// The area's flags become those of an I/O area; in a private writable
// area the range must be the whole area.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                            pgprot_t prot);
// A physical range over the whole area, from its page offset on.
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
// Only inside a raw-frame area.
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
// The present entry behind an address, mapped and locked (release with
// pte_unmap_unlock), or -EINVAL.
int follow_pte(struct mm_struct *mm, unsigned long address, pteval_t **ptepp, spinlock_t **ptlp);
// The frame behind an address of an I/O or raw-frame area.
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
// The entry for addr, locked, its table allocated when missing; NULL when
// that fails.
pteval_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);

// Kernel pages into an area (which becomes a mixed one): -EFAULT outside
// it, -EINVAL for a page without references, an anonymous or a slab page,
// -EBUSY over an entry in use. vm_insert_pages leaves in *num the pages
// not inserted.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages, unsigned long *num);
// The whole area from the array, from its page offset or from 0; -ENXIO
// when the array is too short.
int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num);
// Frames from a fault handler: VM_FAULT_NOPAGE when the entry is in place.
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);

// fn for every entry of [addr, addr + size): apply_to_page_range creates
// missing tables (user or kernel ones for init_mm), the existing form
// skips empty slots and entries. The first non-zero result stops it.
typedef int (*pte_fn_t)(pteval_t *pte, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                 void *data);
