#pragma once
// Host stand-in: kernel TLB flushes are counted for the tests.
void host_flush_tlb_kernel_range(unsigned long start, unsigned long end);
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    host_flush_tlb_kernel_range(start, end);
}
