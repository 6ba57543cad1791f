// ASID allocation. An address space keeps its ASID for as long as the
// generation it was allocated in is current; when the 255 usable ASIDs run
// out the generation advances, every CPU flushes its TLB before it next uses
// a new ASID, and only the ASIDs running at that moment carry over.
#include <norix/cpumask.h>
#include <norix/kernel.h>
#include <norix/percpu.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <asm/asid.h>
#include <asm/cachetype.h>

static DEFINE_RAW_SPINLOCK(cpu_asid_lock);
static atomic64_t asid_generation = { (s64)ASID_FIRST_VERSION };
static unsigned long asid_map[NUM_USER_ASIDS / BITS_PER_LONG];
static unsigned int cur_idx = 1;

static DEFINE_PER_CPU(atomic64_t, active_asids);
static DEFINE_PER_CPU(u64, reserved_asids);
static unsigned long tlb_flush_pending;

static bool asid_test_and_set(unsigned int asid)
{
    unsigned long bit = 1UL << (asid % BITS_PER_LONG);
    unsigned long *w = &asid_map[asid / BITS_PER_LONG];
    bool was = *w & bit;
    *w |= bit;
    return was;
}

// First clear bit at or after from, or NUM_USER_ASIDS.
static unsigned int asid_find_free(unsigned int from)
{
    for (unsigned int a = from; a < NUM_USER_ASIDS; a++)
        if (!(asid_map[a / BITS_PER_LONG] & (1UL << (a % BITS_PER_LONG))))
            return a;
    return NUM_USER_ASIDS;
}

void flush_context(unsigned int cpu)
{
    memset(asid_map, 0, sizeof(asid_map));
    // A CPU that is not possible has no per-CPU area to look at.
    unsigned int i;
    for_each_possible_cpu(i) {
        u64 asid = (u64)atomic64_xchg(&per_cpu(active_asids, i), 0);
        // A CPU that has not switched since the last rollover is still
        // running the ASID it had then.
        if (asid == 0)
            asid = per_cpu(reserved_asids, i);
        asid_test_and_set((unsigned int)(asid & ~ASID_MASK));
        per_cpu(reserved_asids, i) = asid;
    }
    tlb_flush_pending = (1UL << NR_CPUS) - 1;
    if (cacheid & CACHEID_ASID_TAGGED)
        asid_flush_icache_all();
}

static bool check_update_reserved_asid(u64 asid, u64 newasid)
{
    bool hit = false;
    unsigned int cpu;

    // Every CPU that reserved this ASID must see the new generation, not
    // just the first: two CPUs may run the same address space.
    for_each_possible_cpu(cpu) {
        if (per_cpu(reserved_asids, cpu) == asid) {
            hit = true;
            per_cpu(reserved_asids, cpu) = newasid;
        }
    }
    return hit;
}

u64 new_context(mm_context_t *ctx, unsigned int cpu)
{
    u64 asid = (u64)atomic64_read(&ctx->id);
    u64 generation = (u64)atomic64_read(&asid_generation);

    if (asid != 0) {
        u64 newasid = generation | (asid & ~ASID_MASK);

        if (check_update_reserved_asid(asid, newasid))
            return newasid;
        if (!asid_test_and_set((unsigned int)(asid & ~ASID_MASK)))
            return newasid;
    }

    unsigned int a = asid_find_free(cur_idx);
    if (a == NUM_USER_ASIDS) {
        generation = (u64)atomic64_add_return((s64)ASID_FIRST_VERSION, &asid_generation);
        flush_context(cpu);
        a = asid_find_free(1);
    }
    asid_test_and_set(a);
    cur_idx = a;
    asid_mm_cpumask_clear(ctx);
    return a | generation;
}

u64 asid_switch_context(mm_context_t *ctx, unsigned int cpu)
{
    u64 asid = (u64)atomic64_read(&ctx->id);

    // Lock-free fast path: the generation is current and no rollover zeroed
    // this CPU's slot in the meantime (the exchange then returns 0).
    if (!((asid ^ (u64)atomic64_read(&asid_generation)) >> ASID_BITS) &&
        atomic64_xchg(&per_cpu(active_asids, cpu), (s64)asid))
        return asid;

    guard<raw_spinlock_irqsave> g(&cpu_asid_lock);
    asid = (u64)atomic64_read(&ctx->id);
    if ((asid ^ (u64)atomic64_read(&asid_generation)) >> ASID_BITS) {
        asid = new_context(ctx, cpu);
        atomic64_set(&ctx->id, (s64)asid);
    }
    if (tlb_flush_pending & (1UL << cpu)) {
        tlb_flush_pending &= ~(1UL << cpu);
        asid_local_flush_tlb_bp();
    }
    atomic64_set(&per_cpu(active_asids, cpu), (s64)asid);
    asid_mm_cpumask_set(ctx, cpu);
    return asid;
}

unsigned long a15_erratum_get_cpumask(unsigned int this_cpu, mm_context_t *ctx)
{
    unsigned long mask = 0;
    u64 context_id = (u64)atomic64_read(&ctx->id);

    unsigned int cpu;

    guard<raw_spinlock_irqsave> g(&cpu_asid_lock);
    for_each_possible_cpu(cpu) {
        if (cpu == this_cpu)
            continue;
        u64 asid = (u64)atomic64_read(&per_cpu(active_asids, cpu));
        if (!asid)
            asid = per_cpu(reserved_asids, cpu);
        if (context_id == asid)
            mask |= 1UL << cpu;
    }
    return mask;
}
