#pragma once
// The pages behind user address ranges, with references or DMA pins.
#include <norix/mm.h>

#define FOLL_WRITE 0x1u
#define FOLL_GET 0x2u
#define FOLL_DUMP 0x4u
#define FOLL_FORCE 0x8u
#define FOLL_NOWAIT 0x10u
#define FOLL_NOFAULT 0x20u
#define FOLL_HWPOISON 0x40u
#define FOLL_ANON 0x80u
#define FOLL_LONGTERM 0x100u
#define FOLL_SPLIT_PMD 0x200u
#define FOLL_PCI_P2PDMA 0x400u
#define FOLL_INTERRUPTIBLE 0x800u
#define FOLL_HONOR_NUMA_FAULT 0x1000u
// Internal: never passed by callers.
#define FOLL_TOUCH 0x10000u
#define FOLL_TRIED 0x20000u
#define FOLL_REMOTE 0x40000u
#define FOLL_PIN 0x80000u
#define FOLL_FAST_ONLY 0x100000u
#define FOLL_UNLOCKABLE 0x200000u
#define FOLL_MADV_POPULATE 0x400000u

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, struct page **pages, int *locked);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags);
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, struct page **pages, int *locked);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags);
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
void folio_add_pin(struct folio *folio);
int try_grab_folio(struct folio *folio, int refs, unsigned int flags);
struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags);

// Resolve a user fault under the caller's read-held mmap lock; *unlocked
// is set when the lock was dropped and retaken meanwhile.
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked);
long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked);
// The page at addr for a core dump (referenced), or NULL for a hole.
struct page *get_dump_page(unsigned long addr);

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int __access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
