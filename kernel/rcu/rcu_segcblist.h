#pragma once
// Operations on RCU callback lists. Updates run under the owner's lock (or
// with the owning CPU's interrupts off); other CPUs may read head, len and
// the tails without it, so each of those words is stored and loaded whole.
#include <norix/rcu_segcblist.h>
#include <norix/compiler.h>

void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
                              struct callback_head *rhp);
struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

// No callbacks at all, neither queued nor being invoked.
static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }

// Callbacks queued plus those extracted and not yet counted off.
static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }

static inline bool rcu_segcblist_test_flags(struct rcu_segcblist *rsclp, u8 flags)
{
    return READ_ONCE(rsclp->flags) & flags;
}

static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_test_flags(rsclp, CBL_ENABLED);
}

static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_test_flags(rsclp, CBL_OFFLOADED);
}

// Segment seg holds no callbacks.
static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
    if (seg == SEG_DONE)
        return rsclp->tails[SEG_DONE] == &rsclp->head;
    return rsclp->tails[seg - 1] == rsclp->tails[seg];
}

// Nothing follows segment seg.
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
    return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_offload(struct rcu_segcblist *rsclp, bool offload);

long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp);

void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);

void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
