// RCU callback lists: the plain FIFO used for batches taken out of a
// segmented list, and the segmented list every flavour keeps per CPU.
#include "rcu_segcblist.h"
#include "rcu.h"
#include <norix/cpu.h>

void rcu_cblist_init(struct rcu_cblist *rclp)
{
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
    rclp->len = 0;
}

// The caller has set rhp->next to null.
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp)
{
    *rclp->tail = rhp;
    rclp->tail = &rhp->next;
    WRITE_ONCE(rclp->len, rclp->len + 1);
}

// Moves everything in srclp to drclp (whose contents are dropped), then
// leaves srclp holding rhp alone, or empty if rhp is null.
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
                              struct callback_head *rhp)
{
    drclp->head = srclp->head;
    drclp->tail = drclp->head ? srclp->tail : &drclp->head;
    drclp->len = srclp->len;
    if (!rhp) {
        rcu_cblist_init(srclp);
        return;
    }
    rhp->next = nullptr;
    srclp->head = rhp;
    srclp->tail = &rhp->next;
    WRITE_ONCE(srclp->len, 1);
}

struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp)
{
    struct callback_head *rhp = rclp->head;
    if (!rhp)
        return nullptr;
    rclp->len--;
    rclp->head = rhp->next;
    if (!rclp->head)
        rclp->tail = &rclp->head;
    return rhp;
}

// Moves segment from's count into segment to's.
static void rcu_segcblist_move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
    if (from == to)
        return;
    long len = rsclp->seglen[from];
    if (!len)
        return;
    WRITE_ONCE(rsclp->seglen[to], rsclp->seglen[to] + len);
    WRITE_ONCE(rsclp->seglen[from], 0);
}

void rcu_segcblist_init(struct rcu_segcblist *rsclp)
{
    rsclp->head = nullptr;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        rsclp->tails[i] = &rsclp->head;
        rsclp->seglen[i] = 0;
    }
    rsclp->len = 0;
    rsclp->flags |= CBL_ENABLED;
}

// Stops the list from accepting and reporting callbacks; it should be
// empty by now (its CPU has gone and its callbacks have moved).
void rcu_segcblist_disable(struct rcu_segcblist *rsclp)
{
    WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
    WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
    WRITE_ONCE(rsclp->flags, rsclp->flags & ~CBL_ENABLED);
}

void rcu_segcblist_offload(struct rcu_segcblist *rsclp, bool offload)
{
    if (offload)
        WRITE_ONCE(rsclp->flags, rsclp->flags | CBL_LOCKING | CBL_OFFLOADED);
    else
        WRITE_ONCE(rsclp->flags, rsclp->flags & ~CBL_OFFLOADED);
}

long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg)
{
    return READ_ONCE(rsclp->seglen[seg]);
}

long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp)
{
    long len = 0;
    for (int i = SEG_DONE; i < RCU_CBLIST_NSEGS; i++)
        len += rcu_segcblist_get_seglen(rsclp, i);
    return len;
}

// Other CPUs read len without the lock (rcu_barrier decides from it whether
// a CPU has callbacks to wait for): the barrier before orders the count
// after the caller's earlier accesses to the callbacks, the one after
// orders it before the list updates that follow.
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v)
{
    smp_mb();
    WRITE_ONCE(rsclp->len, rsclp->len + v);
    smp_mb();
}

void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp) { rcu_segcblist_add_len(rsclp, 1); }

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && &rsclp->head != READ_ONCE(rsclp->tails[SEG_DONE]);
}

bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_restempty(rsclp, SEG_DONE);
}

struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) ? rsclp->head : nullptr;
}

struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[SEG_DONE] : nullptr;
}

// The grace period the earliest pending callbacks wait for.
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp)
{
    if (!rcu_segcblist_pend_cbs(rsclp))
        return false;
    *lp = rsclp->gp_seq[SEG_WAIT];
    return true;
}

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
    rcu_segcblist_inc_len(rsclp);
    WRITE_ONCE(rsclp->seglen[SEG_NEXT], rsclp->seglen[SEG_NEXT] + 1);
    rhp->next = nullptr;
    WRITE_ONCE(*rsclp->tails[SEG_NEXT], rhp);
    WRITE_ONCE(rsclp->tails[SEG_NEXT], &rhp->next);
}

// Queues rhp behind every callback the list answers for, in the last
// non-empty segment, so that it needs no grace period beyond theirs.
// Callbacks taken out for invocation still count in len, and the marker
// then lands in SEG_DONE, behind them. False when the list answers for
// no callback at all.
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
    if (!rcu_segcblist_n_cbs(rsclp))
        return false;
    rcu_segcblist_inc_len(rsclp);
    smp_mb(); // the count is visible before the marker is
    rhp->next = nullptr;
    int i;
    for (i = SEG_NEXT; i > SEG_DONE; i--)
        if (!rcu_segcblist_segempty(rsclp, i))
            break;
    WRITE_ONCE(rsclp->seglen[i], rsclp->seglen[i] + 1);
    WRITE_ONCE(*rsclp->tails[i], rhp);
    for (; i <= SEG_NEXT; i++)
        WRITE_ONCE(rsclp->tails[i], &rhp->next);
    return true;
}

// Moves SEG_DONE to the end of rclp, setting rclp's count to the number
// moved. len keeps counting them until the caller subtracts what it ran.
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
    if (!rcu_segcblist_ready_cbs(rsclp))
        return;
    rclp->len = rcu_segcblist_get_seglen(rsclp, SEG_DONE);
    *rclp->tail = rsclp->head;
    WRITE_ONCE(rsclp->head, *rsclp->tails[SEG_DONE]);
    WRITE_ONCE(*rsclp->tails[SEG_DONE], nullptr);
    rclp->tail = rsclp->tails[SEG_DONE];
    // tails[SEG_DONE] itself is reset last: it is what the others compare to.
    for (int i = SEG_NEXT; i >= SEG_DONE; i--)
        if (rsclp->tails[i] == rsclp->tails[SEG_DONE])
            WRITE_ONCE(rsclp->tails[i], &rsclp->head);
    WRITE_ONCE(rsclp->seglen[SEG_DONE], 0);
}

// Moves segments SEG_WAIT to SEG_NEXT to the end of rclp; they lose their
// grace-period numbers. len is left as it is.
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
    if (!rcu_segcblist_pend_cbs(rsclp))
        return;
    rclp->len = 0;
    *rclp->tail = *rsclp->tails[SEG_DONE];
    rclp->tail = rsclp->tails[SEG_NEXT];
    WRITE_ONCE(*rsclp->tails[SEG_DONE], nullptr);
    for (int i = SEG_WAIT; i < RCU_CBLIST_NSEGS; i++) {
        rclp->len += rcu_segcblist_get_seglen(rsclp, i);
        WRITE_ONCE(rsclp->tails[i], rsclp->tails[SEG_DONE]);
        WRITE_ONCE(rsclp->seglen[i], 0);
    }
}

void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
    rcu_segcblist_add_len(rsclp, rclp->len);
}

// Puts rclp's callbacks in front of SEG_DONE and empties rclp (keeping its
// count, which the caller may still need).
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    WRITE_ONCE(rsclp->seglen[SEG_DONE], rsclp->seglen[SEG_DONE] + rclp->len);
    *rclp->tail = rsclp->head;
    WRITE_ONCE(rsclp->head, rclp->head);
    for (int i = SEG_DONE; i < RCU_CBLIST_NSEGS; i++) {
        if (rsclp->tails[i] != &rsclp->head)
            break;
        WRITE_ONCE(rsclp->tails[i], rclp->tail);
    }
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
}

// Puts rclp's callbacks at the end, in SEG_NEXT: they must be accelerated
// again before they wait for a grace period.
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    WRITE_ONCE(rsclp->seglen[SEG_NEXT], rsclp->seglen[SEG_NEXT] + rclp->len);
    WRITE_ONCE(*rsclp->tails[SEG_NEXT], rclp->head);
    WRITE_ONCE(rsclp->tails[SEG_NEXT], rclp->tail);
}

// The grace periods up to seq have ended: every waiting segment tagged no
// later than seq joins SEG_DONE. SEG_NEXT has no grace period and stays.
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, SEG_DONE))
        return;

    int i;
    for (i = SEG_WAIT; i < SEG_NEXT; i++) {
        if (ULONG_CMP_LT(seq, rsclp->gp_seq[i]))
            break;
        WRITE_ONCE(rsclp->tails[SEG_DONE], rsclp->tails[i]);
        rcu_segcblist_move_seglen(rsclp, i, SEG_DONE);
    }
    if (i == SEG_WAIT)
        return;
    for (int j = SEG_WAIT; j < i; j++)
        WRITE_ONCE(rsclp->tails[j], rsclp->tails[SEG_DONE]);

    // Only SEG_WAIT moved: SEG_NEXT_READY moves up into its place, so that
    // the next accelerate has a free waiting segment.
    if (i == SEG_NEXT_READY && rsclp->tails[SEG_WAIT] != rsclp->tails[SEG_NEXT]) {
        WRITE_ONCE(rsclp->tails[SEG_WAIT], rsclp->tails[SEG_NEXT_READY]);
        rcu_segcblist_move_seglen(rsclp, SEG_NEXT_READY, SEG_WAIT);
        rsclp->gp_seq[SEG_WAIT] = rsclp->gp_seq[SEG_NEXT_READY];
    }
}

// seq is the earliest grace period sure to start after every pending
// callback was queued. Callbacks in a segment already tagged earlier than
// seq keep their number; all later ones (the new ones included) join one
// segment tagged seq, if a waiting segment is free for it. True when
// callbacks now wait for seq, so that the caller must request it.
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, SEG_DONE))
        return false;

    int i;
    for (i = SEG_NEXT_READY; i > SEG_DONE; i--)
        if (!rcu_segcblist_segempty(rsclp, i) && ULONG_CMP_LT(rsclp->gp_seq[i], seq))
            break;

    // Nothing after segment i, or SEG_NEXT_READY already waits for an
    // earlier grace period and the new callbacks must wait in SEG_NEXT
    // until an advance frees a segment.
    if (rcu_segcblist_restempty(rsclp, i) || ++i >= SEG_NEXT)
        return false;

    for (int j = i + 1; j <= SEG_NEXT; j++)
        rcu_segcblist_move_seglen(rsclp, j, i);
    for (; i < SEG_NEXT; i++) {
        WRITE_ONCE(rsclp->tails[i], rsclp->tails[SEG_NEXT]);
        rsclp->gp_seq[i] = seq;
    }
    return true;
}

// Moves every callback of src (whose CPU has gone offline) to dst: the
// ready ones in front of dst's SEG_DONE, the rest at dst's end, where they
// wait to be accelerated again. src is left empty and enabled.
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp)
{
    struct rcu_cblist donecbs;
    struct rcu_cblist pendcbs;

    lockdep_assert_cpus_held();

    rcu_cblist_init(&donecbs);
    rcu_cblist_init(&pendcbs);
    rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
    rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);

    // Nobody else looks at src any more: its CPU is gone.
    src_rsclp->len = 0;

    rcu_segcblist_insert_count(dst_rsclp, &donecbs);
    rcu_segcblist_insert_count(dst_rsclp, &pendcbs);
    rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
    rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);

    rcu_segcblist_init(src_rsclp);
}
