// The global CPU masks and the out-of-line CPU-mask helpers: wrap-around
// iteration, round-robin choice and the i-th online CPU.
#include <norix/cpumask.h>
#include <norix/percpu.h>
#include <norix/kernel.h>

unsigned int nr_cpu_ids __read_mostly = NR_CPUS;

struct cpumask __cpu_possible_mask __read_mostly;
struct cpumask __cpu_online_mask __read_mostly;
struct cpumask __cpu_present_mask __read_mostly;
struct cpumask __cpu_active_mask __read_mostly;
struct cpumask __cpu_dying_mask __read_mostly;
atomic_t __num_online_cpus __read_mostly;

const struct cpumask cpu_all_mask_storage = { CPU_BITS_ALL };
const struct cpumask cpu_none_mask_storage = {};

const struct cpumask cpu_bit_masks[NR_CPUS] = {
    { { 1UL << 0 } },
#if NR_CPUS > 1
    { { 1UL << 1 } },
#endif
};
static_assert(NR_CPUS <= 2, "cpu_bit_masks lists one entry per CPU");

void set_cpu_online(unsigned int cpu, bool online)
{
    // The count follows the mask exactly, whoever races on the same CPU.
    if (online) {
        if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
            atomic_inc(&__num_online_cpus);
    } else {
        if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
            atomic_dec(&__num_online_cpus);
    }
}

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
    unsigned int next;

again:
    next = cpumask_next(n, mask);
    // Passing start again after wrapping closes the circle.
    if (wrap && n < start && next >= (unsigned int)start)
        return nr_cpu_ids;
    if (next >= nr_cpu_ids) {
        wrap = true;
        n = -1;
        goto again;
    }
    return next;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
    unsigned int cpu;

    // One memory node: every online CPU is local.
    i %= num_online_cpus();
    cpu = cpumask_nth(i, cpu_online_mask);
    WARN_ON(cpu >= nr_cpu_ids);
    return cpu;
}

static DEFINE_PER_CPU(int, distribute_cpu_mask_prev);

// The first CPU of a AND b at or after `from`, else the first below it;
// nr_cpu_ids if there is none.
static unsigned int first_and_wrap(const struct cpumask *a, const struct cpumask *b, unsigned int from)
{
    unsigned int next = find_next_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids, from);

    if (next < nr_cpu_ids)
        return next;
    from = min(from, nr_cpu_ids);
    next = find_first_and_bit(cpumask_bits(a), cpumask_bits(b), from);
    return next < from ? next : nr_cpu_ids;
}

// Callers keep preemption disabled, so this CPU's record is stable.
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
    unsigned int next, prev;

    prev = __this_cpu_read(distribute_cpu_mask_prev);
    next = first_and_wrap(src1p, src2p, prev + 1);
    if (next < nr_cpu_ids)
        __this_cpu_write(distribute_cpu_mask_prev, next);
    return next;
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
    return cpumask_any_and_distribute(srcp, srcp);
}
