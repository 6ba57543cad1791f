#pragma once
// Arrays of spinlocks striped over hash buckets: bucket i is guarded by
// locks[i & mask]. The array is sized by the number of CPUs.
#include <norix/gfp_types.h>
#include <norix/spinlock.h>

struct lock_class_key;

[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size,
                                           unsigned int cpu_mult, gfp_t gfp, const char *name,
                                           struct lock_class_key *key);

#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
    __alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, #locks, nullptr)

void free_bucket_spinlocks(spinlock_t *locks);
