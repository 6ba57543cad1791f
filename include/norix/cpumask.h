#pragma once
// CPU masks: bitmaps indexed by CPU number. With at most NR_CPUS (2) CPUs a
// mask is one word. Searches run over NR_CPUS bits and their results are
// compared with nr_cpu_ids, the number of possible CPU ids.
#include <norix/bitmap.h>
#include <norix/smp.h>
#include <norix/atomic.h>
#include <norix/gfp_types.h>

struct cpumask {
    DECLARE_BITMAP(bits, NR_CPUS);
};
typedef struct cpumask cpumask_t;
// Allocating one of these does nothing: the mask is small enough to live
// where the variable is.
typedef struct cpumask cpumask_var_t[1];

#define cpumask_bits(maskp) ((maskp)->bits)
#define nr_cpumask_bits ((unsigned int)NR_CPUS)
// The arguments of a "%*pb" or "%*pbl" conversion printing a mask.
#define cpumask_pr_args(maskp) nr_cpu_ids, cpumask_bits(maskp)
#define small_cpumask_bits ((unsigned int)NR_CPUS)
#define large_cpumask_bits ((unsigned int)NR_CPUS)

#define CPU_BITS_ALL { [BITS_TO_LONGS(NR_CPUS) - 1] = BITMAP_LAST_WORD_MASK(NR_CPUS) }
#define CPU_MASK_ALL ((cpumask_t){ { [BITS_TO_LONGS(NR_CPUS) - 1] = BITMAP_LAST_WORD_MASK(NR_CPUS) } })
#define CPU_MASK_NONE ((cpumask_t){ { [0 ... BITS_TO_LONGS(NR_CPUS) - 1] = 0UL } })
#define CPU_MASK_CPU0 ((cpumask_t){ { [0] = 1UL } })

// The global masks are written by CPU bring-up and hotplug only, through
// the set_cpu_* helpers below.
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern struct cpumask __cpu_dying_mask;
extern atomic_t __num_online_cpus;
extern const struct cpumask cpu_all_mask_storage;
extern const struct cpumask cpu_none_mask_storage;

#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)
#define cpu_dying_mask ((const struct cpumask *)&__cpu_dying_mask)
#define cpu_all_mask (&cpu_all_mask_storage)
#define cpu_none_mask (&cpu_none_mask_storage)

static inline void cpu_max_bits_warn(unsigned int cpu, unsigned int bits)
{
    WARN_ON_ONCE(cpu >= bits);
}
static inline unsigned int cpumask_check(unsigned int cpu)
{
    cpu_max_bits_warn(cpu, nr_cpumask_bits);
    return cpu;
}

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
    return find_first_bit(cpumask_bits(srcp), small_cpumask_bits);
}
static inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
    return find_first_zero_bit(cpumask_bits(srcp), small_cpumask_bits);
}
static inline unsigned int cpumask_first_and(const struct cpumask *a, const struct cpumask *b)
{
    return find_first_and_bit(cpumask_bits(a), cpumask_bits(b), small_cpumask_bits);
}
static inline unsigned int cpumask_last(const struct cpumask *srcp)
{
    return find_last_bit(cpumask_bits(srcp), small_cpumask_bits);
}
// The next CPU after n (n = -1 starts at 0).
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
    return find_next_bit(cpumask_bits(srcp), small_cpumask_bits, n + 1);
}
static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
    return find_next_zero_bit(cpumask_bits(srcp), small_cpumask_bits, n + 1);
}
static inline unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
    return find_next_and_bit(cpumask_bits(a), cpumask_bits(b), small_cpumask_bits, n + 1);
}
static inline unsigned int cpumask_next_andnot(int n, const struct cpumask *a, const struct cpumask *b)
{
    return find_next_andnot_bit(cpumask_bits(a), cpumask_bits(b), small_cpumask_bits, n + 1);
}
// The cpu-th set CPU (0 is the first); >= nr_cpu_ids if none.
static inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
    return find_nth_bit(cpumask_bits(srcp), small_cpumask_bits, cpumask_check(cpu));
}
static inline unsigned int cpumask_nth_and(unsigned int cpu, const struct cpumask *a, const struct cpumask *b)
{
    return find_nth_and_bit(cpumask_bits(a), cpumask_bits(b), small_cpumask_bits, cpumask_check(cpu));
}

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_any_distribute(const struct cpumask *srcp);

#define cpumask_any(srcp) cpumask_first(srcp)
#define cpumask_any_and(mask1, mask2) cpumask_first_and((mask1), (mask2))

#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, cpumask_bits(mask), small_cpumask_bits)
#define for_each_cpu_not(cpu, mask) for_each_clear_bit(cpu, cpumask_bits(mask), small_cpumask_bits)
#define for_each_cpu_and(cpu, mask1, mask2) \
    for_each_and_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), small_cpumask_bits)
#define for_each_cpu_andnot(cpu, mask1, mask2) \
    for_each_andnot_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), small_cpumask_bits)
#define for_each_cpu_or(cpu, mask1, mask2) \
    for_each_or_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), small_cpumask_bits)
// Every CPU of the mask once, starting at start (first if it is in the mask).
#define for_each_cpu_wrap(cpu, mask, start)                                    \
    for ((cpu) = cpumask_next_wrap((start) - 1, (mask), (start), false);       \
         (cpu) < nr_cpu_ids;                                                   \
         (cpu) = cpumask_next_wrap((cpu), (mask), (start), true))

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
    set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}
static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
    __set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}
static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
    clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}
static inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
    __clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}
static inline bool cpumask_test_cpu(int cpu, const struct cpumask *cpumask)
{
    return test_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}
static inline bool cpumask_test_and_set_cpu(int cpu, struct cpumask *cpumask)
{
    return test_and_set_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}
static inline bool cpumask_test_and_clear_cpu(int cpu, struct cpumask *cpumask)
{
    return test_and_clear_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static inline void cpumask_setall(struct cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits); }
static inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits); }
static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_xor(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    bitmap_xor(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_complement(struct cpumask *dstp, const struct cpumask *srcp)
{
    bitmap_complement(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}
static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_subset(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_empty(const struct cpumask *srcp)
{
    return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits);
}
static inline bool cpumask_full(const struct cpumask *srcp)
{
    return bitmap_full(cpumask_bits(srcp), nr_cpumask_bits);
}
static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
    return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}
static inline unsigned int cpumask_weight_and(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_weight_and(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
    bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}
static inline unsigned int cpumask_size(void) { return bitmap_size(nr_cpumask_bits); }

// The mask holding only `cpu`.
extern const struct cpumask cpu_bit_masks[NR_CPUS];
static inline const struct cpumask *cpumask_of(unsigned int cpu) { return &cpu_bit_masks[cpumask_check(cpu)]; }

[[nodiscard]] static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
    return bitmap_parse(buf, ~0U, cpumask_bits(dstp), nr_cpumask_bits);
}
[[nodiscard]] static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
    return bitmap_parselist(buf, cpumask_bits(dstp), nr_cpumask_bits);
}

static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags) { return true; }
static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
    cpumask_clear(*mask);
    return true;
}
static inline void free_cpumask_var(cpumask_var_t mask) {}

static inline unsigned int num_online_cpus(void) { return atomic_read(&__num_online_cpus); }
static inline unsigned int num_possible_cpus(void) { return cpumask_weight(cpu_possible_mask); }
static inline unsigned int num_present_cpus(void) { return cpumask_weight(cpu_present_mask); }
static inline unsigned int num_active_cpus(void) { return cpumask_weight(cpu_active_mask); }
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline bool cpu_dying(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_dying_mask); }

void set_cpu_online(unsigned int cpu, bool online);
static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
    if (possible)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}
static inline void set_cpu_present(unsigned int cpu, bool present)
{
    if (present)
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
}
static inline void set_cpu_active(unsigned int cpu, bool active)
{
    if (active)
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_active_mask);
}
static inline void set_cpu_dying(unsigned int cpu, bool dying)
{
    if (dying)
        cpumask_set_cpu(cpu, &__cpu_dying_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}
