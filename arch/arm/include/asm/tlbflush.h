#pragma once
// TLB maintenance for kernel mappings.
#include <asm/page.h>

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
