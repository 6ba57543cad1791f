#pragma once
// Callback lists of the RCU flavours. An rcu_cblist is a plain FIFO of
// callbacks; an rcu_segcblist is one chain cut into four segments by tail
// pointers, the middle two tagged with the grace period they wait for.
// The lists hold no lock: their owner serialises every update.
#include <norix/types.h>

struct rcu_cblist {
    struct callback_head *head;
    struct callback_head **tail; // &head when empty
    long len;                    // some operations leave it stale
};

// Segments of an rcu_segcblist, in chain order. Other code indexes tails,
// gp_seq and seglen by these values.
enum rcu_segcblist_seg {
    SEG_DONE = 0,       // grace period over: ready to invoke
    SEG_WAIT = 1,       // waiting for gp_seq[SEG_WAIT]
    SEG_NEXT_READY = 2, // waiting for the later gp_seq[SEG_NEXT_READY]
    SEG_NEXT = 3,       // newly queued, no grace period assigned yet
    RCU_CBLIST_NSEGS = 4,
};

// Bits of rcu_segcblist.flags.
enum : u8 {
    CBL_ENABLED = 1U << 0,   // accepts and reports callbacks
    CBL_LOCKING = 1U << 2,   // set with CBL_OFFLOADED, kept when de-offloading
    CBL_OFFLOADED = 1U << 5,
};

struct rcu_segcblist {
    struct callback_head *head;
    // tails[i]: the next field of segment i's last callback, or the tail of
    // the segment before it (&head for segment 0) when segment i is empty.
    struct callback_head **tails[RCU_CBLIST_NSEGS];
    // The grace period after which a segment is ready; meaningful for the
    // two waiting segments only, and written only when one is assigned.
    unsigned long gp_seq[RCU_CBLIST_NSEGS];
    // Callbacks this list answers for: those in the segments plus those
    // extracted for invocation that the caller has not yet subtracted.
    long len;
    long seglen[RCU_CBLIST_NSEGS];
    u8 flags;
};
