#pragma once
// The spinning lock types and their static initialisers.
#include <asm/spinlock_types.h>

typedef struct raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
    union {
        struct raw_spinlock rlock;
    };
} spinlock_t;

typedef struct {
    arch_rwlock_t raw_lock;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name) { { __RAW_SPIN_LOCK_UNLOCKED(name) } }
#define __RW_LOCK_UNLOCKED(name) { __ARCH_RW_LOCK_UNLOCKED }
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
