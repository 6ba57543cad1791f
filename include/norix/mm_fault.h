#pragma once
// Page faults: the result bits, the request flags and the record one fault
// carries through its handlers.
#include <norix/mm_types.h>

struct pt_regs;
struct page;

typedef unsigned int vm_fault_t;

#define VM_FAULT_OOM 0x000001u
#define VM_FAULT_SIGBUS 0x000002u
#define VM_FAULT_MAJOR 0x000004u
#define VM_FAULT_HWPOISON 0x000010u
#define VM_FAULT_HWPOISON_LARGE 0x000020u
#define VM_FAULT_SIGSEGV 0x000040u
#define VM_FAULT_NOPAGE 0x000100u
#define VM_FAULT_LOCKED 0x000200u
#define VM_FAULT_RETRY 0x000400u
#define VM_FAULT_FALLBACK 0x000800u
#define VM_FAULT_DONE_COW 0x001000u
#define VM_FAULT_NEEDDSYNC 0x002000u
#define VM_FAULT_COMPLETED 0x004000u
#define VM_FAULT_HINDEX_MASK 0x0f0000u
#define VM_FAULT_ERROR                                                                                    \
    (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE |    \
     VM_FAULT_FALLBACK)

#define FAULT_FLAG_WRITE 0x0001u
#define FAULT_FLAG_MKWRITE 0x0002u
#define FAULT_FLAG_ALLOW_RETRY 0x0004u
#define FAULT_FLAG_RETRY_NOWAIT 0x0008u
#define FAULT_FLAG_KILLABLE 0x0010u
#define FAULT_FLAG_TRIED 0x0020u
#define FAULT_FLAG_USER 0x0040u
#define FAULT_FLAG_REMOTE 0x0080u
#define FAULT_FLAG_INSTRUCTION 0x0100u
#define FAULT_FLAG_INTERRUPTIBLE 0x0200u
#define FAULT_FLAG_UNSHARE 0x0400u
#define FAULT_FLAG_ORIG_PTE_VALID 0x0800u
#define FAULT_FLAG_VMA_LOCK 0x1000u

struct vm_fault {
    struct vm_area_struct *vma;
    gfp_t gfp_mask;
    pgoff_t pgoff;
    unsigned long address; // faulting address, page aligned
    unsigned long real_address;
    unsigned int flags;
    u32 *pmd; // the table slot of the address
    union {
        u32 orig_pte;
        u32 orig_pmd;
    };
    struct page *cow_page;
    struct page *page;
    u32 *pte; // the mapped entry, or null
    spinlock_t *ptl;
    struct page *prealloc_pte;
};

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                           struct pt_regs *regs);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs);
vm_fault_t finish_fault(struct vm_fault *vmf);
void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr,
                   unsigned long addr);
// set_pte_range for a read fault on a file page, less the resident-set
// counter: fault-around maps many pages under one page-table lock and
// counts them once.
void map_file_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr,
                        unsigned long addr);
extern unsigned long fault_around_pages;
extern int randomize_va_space;
