// The hardware side of the ASID allocator.
#include <asm/asid.h>
#include <asm/tlbflush.h>

void asid_local_flush_tlb_bp(void) { local_flush_tlb_all(); }

void asid_flush_icache_all(void)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 0\n\t" // ICIALLU
                         "dsb"
                         :
                         : "r"(0)
                         : "memory");
}

// The set of CPUs an address space has run on lives in mm_struct, which the
// virtual-memory code defines; until it does there is nothing to record.
void asid_mm_cpumask_set(mm_context_t *, unsigned int) {}
void asid_mm_cpumask_clear(mm_context_t *) {}
