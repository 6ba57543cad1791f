// The hardware side of the ASID allocator.
#include <asm/asid.h>
#include <asm/tlbflush.h>
#include <norix/mm_types.h>
#include <norix/cpumask.h>

void asid_local_flush_tlb_bp(void) { local_flush_tlb_all(); }

void asid_flush_icache_all(void)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 0\n\t" // ICIALLU
                         "dsb"
                         :
                         : "r"(0)
                         : "memory");
}

// The set of CPUs an address space has run on lives in its mm_struct.
static struct mm_struct *mm_of(mm_context_t *ctx) { return container_of(ctx, struct mm_struct, context); }

void asid_mm_cpumask_set(mm_context_t *ctx, unsigned int cpu) { cpumask_set_cpu(cpu, mm_cpumask(mm_of(ctx))); }
void asid_mm_cpumask_clear(mm_context_t *ctx) { cpumask_clear(mm_cpumask(mm_of(ctx))); }
