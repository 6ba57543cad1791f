#pragma once
// The lock words. A ticket lock is one 32-bit word: the ticket now served in
// the low half, the next ticket to hand out in the high half, so taking a
// ticket is one exclusive add of 1 << TICKET_SHIFT.
#include <norix/types.h>

#define TICKET_SHIFT 16

struct __raw_tickets {
    u16 owner;
    u16 next;
};

typedef struct {
    union {
        u32 slock;
        struct __raw_tickets tickets;
    };
} arch_spinlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED { { 0 } }

// 0: free; 1..0x7fffffff: that many readers; 0x80000000: one writer.
typedef struct {
    u32 lock;
} arch_rwlock_t;

#define __ARCH_RW_LOCK_UNLOCKED { 0 }
