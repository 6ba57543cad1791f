#pragma once
// The ASID allocator. ASIDs are 8 bits; the 56 bits above count rollovers
// ("generations") so that a stale ASID is recognised without touching every
// address space at rollover.
#include <norix/types.h>
#include <norix/smp.h>
#include <asm/mmu.h>

// Make ctx current on cpu: returns the id to program into the Context ID
// register. Runs with IRQs disabled (the scheduler's switch path).
u64 asid_switch_context(mm_context_t *ctx, unsigned int cpu);

// Allocator internals, called with cpu_asid_lock held.
u64 new_context(mm_context_t *ctx, unsigned int cpu);
void flush_context(unsigned int cpu);

// What the allocator needs of the hardware: invalidate this CPU's whole TLB
// and branch predictor; invalidate the instruction cache (ASID-tagged VIVT
// instruction caches keep stale lines across a rollover).
void asid_local_flush_tlb_bp(void);
void asid_flush_icache_all(void);
// The CPU now runs an address space with this id (its CPU mask).
void asid_mm_cpumask_set(mm_context_t *ctx, unsigned int cpu);
void asid_mm_cpumask_clear(mm_context_t *ctx);

// Every online CPU other than this_cpu whose current (or, after a rollover,
// reserved) ASID is ctx's, as a bit mask of CPU numbers.
unsigned long a15_erratum_get_cpumask(unsigned int this_cpu, mm_context_t *ctx);
