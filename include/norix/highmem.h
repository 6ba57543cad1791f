#pragma once
// Temporary kernel mappings of pages that may lie in high memory.
#include <norix/mm.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <asm/fixmap.h>

// Kernel memory, not executable.
#define kmap_prot FIXMAP_PAGE_NORMAL

#define LAST_PKMAP 512

// Map a page for the current task on this CPU; undone in reverse order with
// kunmap_local. A low page needs no mapping and returns its direct address.
void *__kmap_local_page_prot(struct page *page, unsigned long prot);
void *__kmap_local_pfn_prot(unsigned long pfn, unsigned long prot);
void kunmap_local_indexed(const void *vaddr);
// The scheduler's hooks for a task holding local mappings, and fork's.
void __kmap_local_sched_out(void);
void __kmap_local_sched_in(void);
void kmap_local_fork(struct task_struct *tsk);
// The page behind a kernel address, including persistent-pool and local
// mapping addresses (each of those two kinds warns once).
struct page *__kmap_to_page(void *vaddr);
static inline void *kmap_local_page(struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return __kmap_local_page_prot(page, kmap_prot);
}
static inline void *kmap_local_folio(struct folio *folio, size_t offset)
{
    struct page *page = folio_page(folio, offset / PAGE_SIZE);
    return (char *)kmap_local_page(page) + offset % PAGE_SIZE;
}
#define kunmap_local(addr) kunmap_local_indexed((const void *)(addr))

// A local mapping during which page faults and preemption are disabled:
// a user access inside it fails instead of sleeping on a fault.
static inline void *kmap_atomic(struct page *page)
{
    preempt_disable();
    pagefault_disable();
    return kmap_local_page(page);
}
static inline void kunmap_atomic(const void *addr)
{
    kunmap_local(addr);
    pagefault_enable();
    preempt_enable();
}

// Persistent mappings of high pages: may sleep for a free slot; shared by
// every user of the page; valid until the matching kunmap.
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
// Clears now every pool slot that no one uses.
void __kmap_flush_unused(void);
static inline void kmap_flush_unused(void) { __kmap_flush_unused(); }
static inline void *kmap(struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return kmap_high(page);
}
static inline void kunmap(struct page *page)
{
    if (PageHighMem(page))
        kunmap_high(page);
}

void set_page_address(struct page *page, void *virt);
void page_address_init(void);
unsigned long __nr_free_highpages(void);
static inline unsigned long nr_free_highpages(void) { return __nr_free_highpages(); }

static inline void clear_highpage(struct page *page)
{
    void *kaddr = kmap_local_page(page);
    memset(kaddr, 0, PAGE_SIZE);
    kunmap_local(kaddr);
}

void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2, unsigned end2);
static inline void zero_user_segment(struct page *page, unsigned start, unsigned end)
{
    zero_user_segments(page, start, end, 0, 0);
}
static inline void zero_user(struct page *page, unsigned start, unsigned size)
{
    zero_user_segments(page, start, start + size, 0, 0);
}
