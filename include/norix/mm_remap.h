#pragma once
// Raw page frames in user address spaces, for drivers: remapping frames
// into an area, clearing them again, and the entry or frame behind an
// address.
#include <norix/mm_types.h>
#include <norix/spinlock_types.h>
#include <asm/pgtable.h>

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
