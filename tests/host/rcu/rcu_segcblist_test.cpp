// Segmented callback lists: random operation sequences checked step by step
// against a model (each callback with the grace period it waits for), with
// the grace-period counter running through its wrap; and the boundary cases
// of each operation.
#include "../../../kernel/rcu/rcu_segcblist.h"
#include "../../../kernel/rcu/rcu.h"
#include <host/layer.h>
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

constexpr unsigned long kGpSeqStart = (0UL - 300) << RCU_SEQ_CTR_SHIFT;

struct Cb {
    struct callback_head head = {};
    // The grace period that must end before this callback may run.
    unsigned long need = 0;
};

using Chain = std::vector<struct callback_head *>;

// The list's segments as read through its tails, after checking the
// segment invariants: the tails are met in order along the chain, the
// chain ends after the last segment, the counts match.
std::vector<Chain> segments(struct rcu_segcblist *l, long extracted = 0)
{
    std::vector<Chain> segs(RCU_CBLIST_NSEGS);
    struct callback_head **pos = &l->head;
    long total = 0;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        // Walk from the previous segment's tail to this one's.
        while (pos != l->tails[i]) {
            if (!*pos) {
                ADD_FAILURE() << "tails[" << i << "] is not on the chain (or out of order)";
                return segs;
            }
            segs[i].push_back(*pos);
            pos = &(*pos)->next;
        }
        EXPECT_EQ(l->seglen[i], (long)segs[i].size()) << "seglen[" << i << "]";
        total += segs[i].size();
    }
    EXPECT_EQ(*l->tails[SEG_NEXT], nullptr) << "chain goes on after SEG_NEXT";
    EXPECT_EQ(rcu_segcblist_n_segment_cbs(l), total);
    EXPECT_EQ(l->len, total + extracted);
    EXPECT_EQ(rcu_segcblist_empty(l), total == 0);
    if (!segs[SEG_WAIT].empty() && !segs[SEG_NEXT_READY].empty())
        EXPECT_TRUE(ULONG_CMP_LT(l->gp_seq[SEG_WAIT], l->gp_seq[SEG_NEXT_READY]));
    return segs;
}

// What the model says about one callback: ready, waiting for a grace
// period, or queued without one.
enum class State { Done, Waiting, Unassigned };
struct Entry {
    Cb *cb;
    State state;
    unsigned long gp;
};
using Model = std::deque<Entry>;

// A list initialised over garbage, as a per-CPU area may hold it: gp_seq
// is never initialised, so nothing may depend on it before it is assigned.
struct List {
    struct rcu_segcblist l;
    Model model;
    List()
    {
        memset(&l, 0xa5, sizeof(l));
        rcu_segcblist_init(&l);
    }
};

void expect_matches(List &list)
{
    std::vector<Chain> segs = segments(&list.l);
    size_t k = 0;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        for (struct callback_head *rhp : segs[i]) {
            ASSERT_LT(k, list.model.size()) << "more callbacks than the model";
            const Entry &e = list.model[k++];
            ASSERT_EQ(rhp, &e.cb->head) << "order differs at " << k - 1;
            State want = i == SEG_DONE ? State::Done : i == SEG_NEXT ? State::Unassigned : State::Waiting;
            ASSERT_EQ((int)e.state, (int)want) << "callback " << k - 1 << " in segment " << i;
            if (want == State::Waiting)
                ASSERT_EQ(e.gp, list.l.gp_seq[i]) << "callback " << k - 1;
        }
    }
    ASSERT_EQ(k, list.model.size()) << "fewer callbacks than the model";
}

// The model's accelerate: tags are ordered along the chain, so the entries
// tagged earlier than seq form a prefix, which keeps its tags; everything
// after it waits for seq, unless the prefix already uses both waiting
// segments.
bool model_accelerate(Model &m, unsigned long seq)
{
    size_t first = 0;
    while (first < m.size() && m[first].state == State::Done)
        first++;
    size_t rest = first;
    std::vector<unsigned long> kept;
    while (rest < m.size() && m[rest].state == State::Waiting && ULONG_CMP_LT(m[rest].gp, seq)) {
        if (kept.empty() || kept.back() != m[rest].gp)
            kept.push_back(m[rest].gp);
        rest++;
    }
    if (rest == m.size() || kept.size() == 2)
        return false;
    for (; rest < m.size(); rest++)
        m[rest] = {m[rest].cb, State::Waiting, seq};
    return true;
}

void model_advance(Model &m, unsigned long seq)
{
    for (Entry &e : m)
        if (e.state == State::Waiting && ULONG_CMP_GE(seq, e.gp))
            e.state = State::Done;
}

class SegcblistRandom : public testing::TestWithParam<std::tuple<unsigned, unsigned long>> {};

// Two lists (two CPUs) share one grace-period counter. Each step does one
// of what the RCU core does with them: queue, accelerate with a fresh
// snapshot, start or end a grace period, advance to it, invoke a batch of
// ready callbacks (putting back part of it), entrain a barrier marker,
// take the pending callbacks out and back in, and merge one list into the
// other as when a CPU goes offline.
TEST_P(SegcblistRandom, FollowsTheModel)
{
    auto [seed, start] = GetParam();
    std::mt19937 rng(seed);
    std::deque<Cb> cbs; // stable addresses
    List lists[2];
    unsigned long gp = start;
    bool wrapped = false;
    long invoked = 0;
    unsigned long warns = host_warn_count();

    for (int step = 0; step < 10000; step++) {
        List &a = lists[rng() % 2];
        List &b = &a == &lists[0] ? lists[1] : lists[0];
        unsigned op = rng() % 100;
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << std::hex << " gp " << gp);
        if (op < 30) {
            Cb &cb = cbs.emplace_back();
            cb.need = rcu_seq_snap(&gp);
            rcu_segcblist_enqueue(&a.l, &cb.head);
            a.model.push_back({&cb, State::Unassigned, 0});
        } else if (op < 45) {
            unsigned long s = rcu_seq_snap(&gp);
            bool want = model_accelerate(a.model, s);
            EXPECT_EQ(rcu_segcblist_accelerate(&a.l, s), want);
        } else if (op < 55) {
            if (rcu_seq_state(gp))
                rcu_seq_end(&gp);
            else
                rcu_seq_start(&gp);
            wrapped |= gp < start;
        } else if (op < 70) {
            rcu_segcblist_advance(&a.l, gp);
            model_advance(a.model, gp);
        } else if (op < 82) {
            // Invoke part of the ready callbacks, as a batch limit does.
            struct rcu_cblist rcl;
            rcu_cblist_init(&rcl);
            rcu_segcblist_extract_done_cbs(&a.l, &rcl);
            long ready = 0;
            for (struct callback_head *p = rcl.head; p; p = p->next)
                ready++;
            EXPECT_EQ(rcl.len, ready);
            segments(&a.l, ready);
            long n = ready ? (long)(rng() % (ready + 1)) : 0;
            for (long i = 0; i < n; i++) {
                struct callback_head *rhp = rcu_cblist_dequeue(&rcl);
                ASSERT_EQ(rhp, &a.model.front().cb->head);
                ASSERT_EQ((int)a.model.front().state, (int)State::Done);
                Cb *cb = container_of(rhp, Cb, head);
                EXPECT_TRUE(rcu_seq_done(&gp, cb->need)) << "ran before its grace period ended";
                a.model.pop_front();
            }
            rcu_segcblist_insert_done_cbs(&a.l, &rcl);
            rcu_segcblist_add_len(&a.l, -n);
            invoked += n;
        } else if (op < 88) {
            Cb &cb = cbs.emplace_back();
            bool want = !a.model.empty();
            EXPECT_EQ(rcu_segcblist_entrain(&a.l, &cb.head), want);
            if (want) {
                // The marker may run with its predecessor and no earlier.
                Entry last = a.model.back();
                cb.need = last.cb->need;
                a.model.push_back({&cb, last.state, last.gp});
            }
        } else if (op < 94) {
            struct rcu_cblist rcl;
            rcu_cblist_init(&rcl);
            rcu_segcblist_extract_pend_cbs(&a.l, &rcl);
            rcu_segcblist_insert_pend_cbs(&a.l, &rcl);
            for (Entry &e : a.model)
                if (e.state == State::Waiting)
                    e.state = State::Unassigned;
        } else {
            rcu_segcblist_merge(&b.l, &a.l);
            Model merged;
            for (const Entry &e : a.model)
                if (e.state == State::Done)
                    merged.push_back(e);
            for (const Entry &e : b.model)
                merged.push_back(e);
            for (const Entry &e : a.model)
                if (e.state != State::Done)
                    merged.push_back({e.cb, State::Unassigned, 0});
            b.model = merged;
            a.model.clear();
            EXPECT_TRUE(rcu_segcblist_is_enabled(&a.l));
        }
        for (List &l : lists)
            expect_matches(l);
        if (HasFailure())
            return;
    }
    EXPECT_GT(invoked, 100);
    if (start == kGpSeqStart)
        EXPECT_TRUE(wrapped) << "the run did not reach the wrap";
    EXPECT_EQ(host_warn_count(), warns);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SegcblistRandom,
                         testing::Combine(testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                                          testing::Values(kGpSeqStart, (0UL - 20) << RCU_SEQ_CTR_SHIFT)));

// A list with the callbacks of cbs placed per segment (counts per segment)
// and gp_seq[1], gp_seq[2] set.
struct Fixture {
    Cb cbs[16];
    struct rcu_segcblist l;
    Fixture(std::initializer_list<int> counts, unsigned long gp1 = 0, unsigned long gp2 = 0)
    {
        memset(&l, 0xa5, sizeof(l));
        rcu_segcblist_init(&l);
        int n = 0, seg = 0;
        for (int count : counts) {
            for (int i = 0; i < count; i++)
                rcu_segcblist_enqueue(&l, &cbs[n++].head);
            // Close the segment: everything queued so far belongs to segs 0..seg.
            for (int j = seg; j < SEG_NEXT; j++)
                l.tails[j] = l.tails[SEG_NEXT];
            l.seglen[seg] = count;
            seg++;
        }
        for (int j = seg; j < RCU_CBLIST_NSEGS; j++)
            l.seglen[j] = 0;
        l.gp_seq[SEG_WAIT] = gp1;
        l.gp_seq[SEG_NEXT_READY] = gp2;
        segments(&l);
    }
    std::vector<long> lens()
    {
        segments(&l);
        return {l.seglen[0], l.seglen[1], l.seglen[2], l.seglen[3]};
    }
};

TEST(Segcblist, AdvanceMovesSegmentsWhoseGracePeriodEnded)
{
    // Waiting segments tagged on both sides of the wrap.
    const unsigned long g1 = 0UL - 4, g2 = 4;
    struct Case {
        const char *what;
        unsigned long seq;
        std::vector<long> lens;
        unsigned long gp1;
    } cases[] = {
        {"one before SEG_WAIT's", g1 - 1, {1, 2, 3, 4}, g1},
        {"equal to SEG_WAIT's: it moves, SEG_NEXT_READY takes its place", g1, {3, 3, 0, 4}, g2},
        {"between the two, across the wrap", 1, {3, 3, 0, 4}, g2},
        {"both ended: SEG_NEXT untouched", g2, {6, 0, 0, 4}, g1},
        {"far past", g2 + 400, {6, 0, 0, 4}, g1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f({1, 2, 3, 4}, g1, g2);
        rcu_segcblist_advance(&f.l, c.seq);
        EXPECT_EQ(f.lens(), c.lens);
        if (f.l.seglen[SEG_WAIT])
            EXPECT_EQ(f.l.gp_seq[SEG_WAIT], c.gp1);
    }

    // Only SEG_WAIT and nothing after it: no compaction to do.
    Fixture f({0, 2}, g1);
    rcu_segcblist_advance(&f.l, g1);
    EXPECT_EQ(f.lens(), (std::vector<long>{2, 0, 0, 0}));
    EXPECT_FALSE(rcu_segcblist_pend_cbs(&f.l));
}

TEST(Segcblist, Accelerate)
{
    const unsigned long s = 0UL - 4;

    // Only new callbacks: they wait for s in SEG_WAIT, both numbers set.
    Fixture f({1, 0, 0, 3});
    EXPECT_TRUE(rcu_segcblist_accelerate(&f.l, s));
    EXPECT_EQ(f.lens(), (std::vector<long>{1, 3, 0, 0}));
    EXPECT_EQ(f.l.gp_seq[SEG_WAIT], s);
    EXPECT_EQ(f.l.gp_seq[SEG_NEXT_READY], s);
    unsigned long next;
    ASSERT_TRUE(rcu_segcblist_nextgp(&f.l, &next));
    EXPECT_EQ(next, s);
    // Again with the same number: nothing changes, still reported.
    EXPECT_TRUE(rcu_segcblist_accelerate(&f.l, s));
    EXPECT_EQ(f.lens(), (std::vector<long>{1, 3, 0, 0}));

    // SEG_WAIT earlier (across the wrap): the rest joins SEG_NEXT_READY.
    Fixture g({0, 2, 1, 1}, s, s + 8);
    EXPECT_TRUE(rcu_segcblist_accelerate(&g.l, s + 4));
    EXPECT_EQ(g.lens(), (std::vector<long>{0, 2, 2, 0}));
    EXPECT_EQ(g.l.gp_seq[SEG_NEXT_READY], s + 4);

    // SEG_NEXT_READY already waits for an earlier grace period: no room.
    Fixture h({0, 1, 1, 2}, s, s + 4);
    EXPECT_FALSE(rcu_segcblist_accelerate(&h.l, s + 8));
    EXPECT_EQ(h.lens(), (std::vector<long>{0, 1, 1, 2}));
    EXPECT_EQ(h.l.gp_seq[SEG_NEXT_READY], s + 4);

    // Nothing pending.
    Fixture e({2});
    EXPECT_FALSE(rcu_segcblist_accelerate(&e.l, s));
    EXPECT_FALSE(rcu_segcblist_nextgp(&e.l, &next));
}

TEST(Segcblist, ExtractDoneResetsOnlyTheTailsThatPointedAtIt)
{
    Fixture f({2});
    struct rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&f.l, &rcl);
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
        EXPECT_EQ(f.l.tails[i], &f.l.head) << i;
    EXPECT_EQ(rcl.len, 2);
    EXPECT_EQ(rcl.head, &f.cbs[0].head);
    EXPECT_EQ(rcl.tail, &f.cbs[1].head.next);

    Fixture g({2, 1, 0, 1}, 4, 8);
    struct callback_head **wait_tail = g.l.tails[SEG_WAIT];
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&g.l, &rcl);
    EXPECT_EQ(g.l.tails[SEG_DONE], &g.l.head);
    EXPECT_EQ(g.l.tails[SEG_WAIT], wait_tail);
    EXPECT_EQ(g.l.head, &g.cbs[2].head);
    EXPECT_EQ(*rcl.tail, nullptr);
    segments(&g.l, 2);
}

TEST(Segcblist, EntrainGoesBehindCallbacksBeingInvoked)
{
    Fixture f({2});
    struct rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&f.l, &rcl);
    Cb marker;
    ASSERT_TRUE(rcu_segcblist_entrain(&f.l, &marker.head));
    std::vector<Chain> segs = segments(&f.l, 2);
    EXPECT_EQ(segs[SEG_DONE], Chain{&marker.head});
    EXPECT_EQ(f.l.len, 3);

    // Once the batch is counted off the list holds only the marker; with
    // nothing at all counted, entrain queues nothing.
    rcu_segcblist_add_len(&f.l, -2);
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&f.l, &rcl);
    rcu_segcblist_add_len(&f.l, -1);
    Cb second;
    EXPECT_FALSE(rcu_segcblist_entrain(&f.l, &second.head));
    EXPECT_TRUE(rcu_segcblist_empty(&f.l));
    segments(&f.l);
}

TEST(Segcblist, MergeOfAnEmptySourceChangesNothing)
{
    Fixture dst({1, 1, 1, 1}, 4, 8);
    Fixture src({});
    rcu_segcblist_merge(&dst.l, &src.l);
    EXPECT_EQ(dst.lens(), (std::vector<long>{1, 1, 1, 1}));
    EXPECT_EQ(dst.l.gp_seq[SEG_WAIT], 4u);
    EXPECT_TRUE(rcu_segcblist_is_enabled(&src.l));
    EXPECT_TRUE(rcu_segcblist_empty(&src.l));
    segments(&src.l);
}

TEST(Segcblist, FlagsAndDisabledList)
{
    Fixture f({1, 0, 0, 1}, 4, 4);
    rcu_segcblist_offload(&f.l, true);
    EXPECT_EQ(f.l.flags & (CBL_ENABLED | CBL_LOCKING | CBL_OFFLOADED), CBL_ENABLED | CBL_LOCKING | CBL_OFFLOADED);
    rcu_segcblist_offload(&f.l, false);
    EXPECT_EQ(f.l.flags & (CBL_ENABLED | CBL_LOCKING | CBL_OFFLOADED), CBL_ENABLED | CBL_LOCKING);

    EXPECT_TRUE(rcu_segcblist_ready_cbs(&f.l));
    EXPECT_TRUE(rcu_segcblist_pend_cbs(&f.l));
    EXPECT_EQ(rcu_segcblist_first_cb(&f.l), &f.cbs[0].head);
    EXPECT_EQ(rcu_segcblist_first_pend_cb(&f.l), &f.cbs[1].head);

    // Disabling a list that still holds callbacks warns for the callbacks
    // and for the count; a disabled list reports and gives up nothing.
    unsigned long warns = host_warn_count();
    rcu_segcblist_disable(&f.l);
    EXPECT_EQ(host_warn_count(), warns + 2);
    EXPECT_FALSE(rcu_segcblist_is_enabled(&f.l));
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&f.l));
    EXPECT_FALSE(rcu_segcblist_pend_cbs(&f.l));
    EXPECT_EQ(rcu_segcblist_first_cb(&f.l), nullptr);
    EXPECT_EQ(rcu_segcblist_first_pend_cb(&f.l), nullptr);
    struct rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&f.l, &rcl);
    rcu_segcblist_extract_pend_cbs(&f.l, &rcl);
    EXPECT_EQ(rcl.head, nullptr);
    rcu_segcblist_advance(&f.l, 4);
    EXPECT_EQ(host_warn_count(), warns + 3);
    EXPECT_EQ(f.lens(), (std::vector<long>{1, 0, 0, 1}));

    // Re-initialising keeps the offload bits.
    rcu_segcblist_init(&f.l);
    EXPECT_EQ(f.l.flags & (CBL_ENABLED | CBL_LOCKING | CBL_OFFLOADED), CBL_ENABLED | CBL_LOCKING);
    host_take_log();
}

TEST(Cblist, FlushEnqueueAndDequeue)
{
    Cb cbs[3];
    struct rcu_cblist src, dst;
    rcu_cblist_init(&src);
    rcu_cblist_init(&dst);

    // An empty source leaves the destination empty with its tail at home.
    dst.tail = nullptr;
    rcu_cblist_flush_enqueue(&dst, &src, &cbs[0].head);
    EXPECT_EQ(dst.head, nullptr);
    EXPECT_EQ(dst.tail, &dst.head);
    EXPECT_EQ(src.head, &cbs[0].head);
    EXPECT_EQ(src.len, 1);

    cbs[1].head.next = nullptr;
    rcu_cblist_enqueue(&src, &cbs[1].head);
    rcu_cblist_flush_enqueue(&dst, &src, nullptr);
    EXPECT_EQ(dst.len, 2);
    EXPECT_EQ(dst.tail, &cbs[1].head.next);
    EXPECT_EQ(src.head, nullptr);
    EXPECT_EQ(src.tail, &src.head);
    EXPECT_EQ(src.len, 0);

    EXPECT_EQ(rcu_cblist_dequeue(&dst), &cbs[0].head);
    EXPECT_EQ(dst.tail, &cbs[1].head.next);
    EXPECT_EQ(rcu_cblist_dequeue(&dst), &cbs[1].head);
    EXPECT_EQ(dst.tail, &dst.head);
    EXPECT_EQ(dst.len, 0);
    EXPECT_EQ(rcu_cblist_dequeue(&dst), nullptr);
}

} // namespace
