#pragma once
// Grace-period sequence numbers, shared by every RCU flavour.
//
// A sequence number keeps the phase of the current grace period in its two
// low bits (0: none in progress, 1: one in progress) and a counter above.
// The counters are started close to the top of the unsigned range so that
// they wrap soon after boot: every comparison must go through ULONG_CMP_*.
#include <norix/kernel.h>
#include <norix/compiler.h>
#include <norix/bug.h>
#include <asm/barrier.h>

// a is at or after b (resp. before b), correct across the wrap as long as
// the two are less than half the range apart.
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)((a) - (b)))

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

// The phase bits of s.
static inline unsigned long rcu_seq_state(unsigned long s) { return s & RCU_SEQ_STATE_MASK; }

// Marks the start of a grace period; the phase must then be 1.
static inline void rcu_seq_start(unsigned long *sp)
{
    WRITE_ONCE(*sp, *sp + 1);
    smp_mb(); // the new phase is visible before the grace period's updates
    WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

// Marks the end of a grace period: clears the phase and moves the counter on.
static inline void rcu_seq_end(unsigned long *sp)
{
    smp_mb(); // the grace period's updates are visible before its end
    WRITE_ONCE(*sp, (*sp | RCU_SEQ_STATE_MASK) + 1);
}

// The value *sp must reach before a grace period that starts after this
// call is sure to have ended: the next one if none is running, else the
// one after the running one.
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
    smp_mb(); // the caller's earlier accesses come before the sample
    return (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}

// Whether *sp has reached the snapshot s.
static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
    return ULONG_CMP_GE(READ_ONCE(*sp), s);
}
