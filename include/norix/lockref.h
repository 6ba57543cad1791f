#pragma once
// A spinlock and a count in one 64-bit word: while nobody holds the lock
// the count changes by a single doubleword compare-exchange; otherwise
// under the lock.
#include <norix/spinlock.h>

struct lockref {
    union {
        u64 lock_count __aligned(8);
        struct {
            spinlock_t lock;
            int count;
        };
    };
};

static_assert(sizeof(spinlock_t) == 4, "the lock must fill the low half of lock_count");

#define LOCKREF_DEAD (-128)

void lockref_get(struct lockref *lockref);
[[nodiscard]] int lockref_put_return(struct lockref *lockref);
[[nodiscard]] int lockref_get_not_zero(struct lockref *lockref);
[[nodiscard]] int lockref_put_not_zero(struct lockref *lockref);
[[nodiscard]] int lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
[[nodiscard]] int lockref_get_not_dead(struct lockref *lockref);

static inline bool __lockref_is_dead(const struct lockref *l) { return (int)l->count < 0; }
