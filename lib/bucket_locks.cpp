// Spinlock arrays for users that stripe locks over their hash buckets.
#include <norix/bucket_locks.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/slab.h>

// More locks than this many per CPU buy nothing.
static constexpr unsigned int BUCKET_LOCKS_MAX_CPUS = 64;

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size,
                             unsigned int cpu_mult, gfp_t gfp, const char *name, struct lock_class_key *key)
{
    size_t size = max_size;

    if (cpu_mult) {
        unsigned int nr_cpus = num_possible_cpus();
        if (nr_cpus > BUCKET_LOCKS_MAX_CPUS)
            nr_cpus = BUCKET_LOCKS_MAX_CPUS;
        size_t want = (size_t)nr_cpus * cpu_mult;
        if (want < size)
            size = want;
    }
    // An empty array would come with an all-ones mask that indexes past it.
    if (size == 0 || size >= (1u << 30))
        return -ENOMEM;

    size_t bytes;
    if (__builtin_mul_overflow(size, sizeof(spinlock_t), &bytes))
        return -ENOMEM;
    spinlock_t *tlocks = static_cast<spinlock_t *>(kvmalloc(bytes, gfp));
    if (!tlocks)
        return -ENOMEM;
    for (size_t i = 0; i < size; i++)
        spin_lock_init(&tlocks[i]);
    *locks = tlocks;
    *lock_mask = size - 1;
    return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
    kvfree(locks);
}
