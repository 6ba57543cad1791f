#pragma once
// TLB maintenance for kernel mappings.
#include <norix/types.h>
#include <asm/page.h>

struct vm_area_struct;

struct cpu_tlb_fns {
    void (*flush_user_range)(unsigned long start, unsigned long end, struct vm_area_struct *vma);
    void (*flush_kern_range)(unsigned long start, unsigned long end);
    unsigned long tlb_flags;
};
extern struct cpu_tlb_fns cpu_tlb;

// Asks for a D-cache clean after each page-table write; absent on ARMv7
// multiprocessors, whose table walks snoop the data cache.
#define TLB_DCLEAN (1UL << 30)
#define tlb_flag(f) (cpu_tlb.tlb_flags & (f))

// This CPU's whole TLB and its branch predictor.
static inline void local_flush_tlb_all(void)
{
    __asm__ __volatile__("dsb nshst\n\t"
                         "mcr p15, 0, %0, c8, c7, 0\n\t" // TLBIALL
                         "mcr p15, 0, %0, c7, c5, 6\n\t" // BPIALL
                         "dsb nsh\n\t"
                         "isb"
                         :
                         : "r"(0)
                         : "memory");
}

static inline void local_flush_bp_all(void)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 6\n\t" // BPIALL
                         "isb"
                         :
                         : "r"(0)
                         : "memory");
}

// Kernel range on every CPU of the inner-shareable domain.
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    cpu_tlb.flush_kern_range(start, end);
}

// One kernel page, on every CPU of the inner-shareable domain.
static inline void flush_tlb_kernel_page(unsigned long addr)
{
    addr &= PAGE_MASK;
    __asm__ __volatile__("dsb ish\n\t"
                         "mcr p15, 0, %0, c8, c3, 3\n\t" // TLBIMVAAIS
                         "dsb ish\n\t"
                         "isb"
                         :
                         : "r"(addr)
                         : "memory");
}
