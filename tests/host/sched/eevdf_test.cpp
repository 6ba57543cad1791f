// The EEVDF queue against a brute-force model: V, eligibility and the pick
// recomputed from a plain list of the queued entities, across random
// queues whose virtual times straddle the 64-bit wrap.
#include "../../../kernel/sched/sched.h"
#include <norix/cpumask.h>
#include <norix/rbtree.h>
#include <algorithm>
#include <random>
#include <vector>

atomic_t __num_online_cpus = ATOMIC_INIT(1);

namespace {

const unsigned long weights[] = {15, 110, 335, 1024, 3121, 88761};

struct Queue {
    struct cfs_rq rq{};
    std::vector<struct sched_entity *> tree; // the model: entities in the tree
    Queue(u64 min_vruntime)
    {
        rq.tasks_timeline = RB_ROOT_CACHED;
        rq.min_vruntime = min_vruntime;
    }
    void add(struct sched_entity *se)
    {
        se->on_rq = 1;
        se->cfs_rq = &rq;
        __enqueue_entity(&rq, se);
        tree.push_back(se);
    }
    void remove(struct sched_entity *se)
    {
        __dequeue_entity(&rq, se);
        tree.erase(std::find(tree.begin(), tree.end(), se));
    }
    std::vector<struct sched_entity *> all()
    {
        auto v = tree;
        if (rq.curr && rq.curr->on_rq)
            v.push_back(rq.curr);
        return v;
    }
    s64 key(struct sched_entity *se) { return (s64)(se->vruntime - rq.min_vruntime); }
    // Exact weighted sums with a 128-bit accumulator.
    void sums(__int128 *avg, __int128 *load)
    {
        *avg = 0;
        *load = 0;
        for (auto *se : all()) {
            *avg += (__int128)key(se) * (__int128)se->load.weight;
            *load += se->load.weight;
        }
    }
    u64 model_V()
    {
        __int128 avg, load;
        sums(&avg, &load);
        if (!load)
            return rq.min_vruntime;
        __int128 q = avg / load;
        if (avg % load && avg < 0)
            q--;
        return rq.min_vruntime + (u64)(s64)q;
    }
    bool model_eligible(struct sched_entity *se)
    {
        __int128 avg, load;
        sums(&avg, &load);
        return avg >= (__int128)key(se) * load;
    }
    struct sched_entity *model_pick()
    {
        struct sched_entity *best = nullptr;
        for (auto *se : all())
            if (model_eligible(se) && (!best || (s64)(se->deadline - best->deadline) < 0))
                best = se;
        return best;
    }
    // Tree invariants: order, subtree minima, cached leftmost, sums.
    void check()
    {
        std::vector<struct sched_entity *> inorder;
        for (struct rb_node *n = rb_first(&rq.tasks_timeline.rb_root); n; n = rb_next(n))
            inorder.push_back(rb_entry(n, struct sched_entity, run_node));
        ASSERT_EQ(inorder.size(), tree.size());
        for (size_t i = 1; i < inorder.size(); i++)
            ASSERT_LE((s64)(inorder[i - 1]->vruntime - inorder[i]->vruntime), 0);
        ASSERT_EQ(rb_first_cached(&rq.tasks_timeline), inorder.empty() ? nullptr : &inorder[0]->run_node);
        for (auto *se : inorder) {
            u64 m = subtree_min(&se->run_node);
            ASSERT_EQ(se->min_deadline, m);
        }
        __int128 avg = 0;
        u64 load = 0;
        for (auto *se : tree) {
            avg += (__int128)key(se) * (__int128)se->load.weight;
            load += se->load.weight;
        }
        ASSERT_EQ((__int128)rq.avg_vruntime, avg);
        ASSERT_EQ(rq.avg_load, load);
    }
    static u64 subtree_min(struct rb_node *n)
    {
        struct sched_entity *se = rb_entry(n, struct sched_entity, run_node);
        u64 m = se->deadline;
        for (struct rb_node *c : {n->rb_left, n->rb_right})
            if (c) {
                u64 cm = subtree_min(c);
                if ((s64)(cm - m) < 0)
                    m = cm;
            }
        return m;
    }
};

struct sched_entity *entity(std::vector<std::unique_ptr<struct sched_entity>> &pool, unsigned long w, u64 v, u64 d)
{
    pool.push_back(std::make_unique<struct sched_entity>());
    auto *se = pool.back().get();
    se->load.weight = w;
    se->vruntime = v;
    se->deadline = d;
    se->slice = 750000;
    return se;
}

TEST(Eevdf, MatchesBruteForceAcrossRandomQueues)
{
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; round++) {
        // Every third round lives across the wrap of the 64-bit clock.
        u64 base = round % 3 == 0 ? ~0ULL - 3000000 : (u64)rng() >> 8;
        Queue q(base);
        std::vector<std::unique_ptr<struct sched_entity>> pool;
        std::vector<u64> deadlines;
        int n = rng() % 40;
        for (int i = 0; i < n + 1; i++) {
            u64 v = base + rng() % 20000000;
            u64 d;
            do
                d = v + 1 + rng() % 3000000;
            while (std::find(deadlines.begin(), deadlines.end(), d) != deadlines.end());
            deadlines.push_back(d);
            auto *se = entity(pool, weights[rng() % 6], v, d);
            if (i == n && rng() % 2) {
                se->on_rq = 1;
                se->vlag = 0; // no parity protection
                q.rq.curr = se;
            } else {
                q.add(se);
            }
        }
        q.check();
        for (int step = 0; step < 6; step++) {
            EXPECT_EQ(avg_vruntime(&q.rq), q.model_V());
            for (auto *se : q.all())
                ASSERT_EQ(!!entity_eligible(&q.rq, se), q.model_eligible(se));
            ASSERT_EQ(__pick_eevdf(&q.rq), q.model_pick());
            if (q.tree.empty())
                break;
            // Take one out and move the base up as the queue does.
            q.remove(q.tree[rng() % q.tree.size()]);
            u64 before = q.rq.min_vruntime;
            update_min_vruntime(&q.rq);
            EXPECT_GE((s64)(q.rq.min_vruntime - before), 0);
            EXPECT_EQ(q.rq.min_vruntime_copy, q.rq.min_vruntime);
            q.check();
        }
    }
}

// A switch relinks the previous entity in place of the next one when it
// sorts into the same gap: the tree must then be what an erase and an
// insertion would have made of it (order, subtree minima, leftmost, sums),
// and an entity outside the gap must leave the tree untouched.
TEST(Eevdf, ReplaceInPlaceOnlyWithinTheGap)
{
    std::mt19937_64 rng(29);
    for (int round = 0; round < 300; round++) {
        u64 base = round % 3 == 0 ? ~0ULL - 3000000 : (u64)rng() >> 8;
        Queue q(base);
        std::vector<std::unique_ptr<struct sched_entity>> pool;
        int n = 1 + rng() % 20;
        for (int i = 0; i < n; i++) {
            u64 v = base + rng() % 200000;
            q.add(entity(pool, weights[rng() % 6], v, v + 1 + rng() % 3000000));
        }
        for (int step = 0; step < 8; step++) {
            std::vector<struct sched_entity *> inorder;
            for (struct rb_node *nd = rb_first(&q.rq.tasks_timeline.rb_root); nd; nd = rb_next(nd))
                inorder.push_back(rb_entry(nd, struct sched_entity, run_node));
            size_t i = rng() % inorder.size();
            struct sched_entity *out = inorder[i];
            // Near the gap, sometimes on a neighbour's key or past it.
            u64 v = out->vruntime + (s64)(rng() % 60000) - 30000;
            struct sched_entity *in = entity(pool, weights[rng() % 6], v, v + 1 + rng() % 3000000);
            bool fits = (i == 0 || (s64)(v - inorder[i - 1]->vruntime) >= 0) &&
                        (i + 1 == inorder.size() || (s64)(v - inorder[i + 1]->vruntime) < 0);
            ASSERT_EQ(__replace_entity(&q.rq, out, in), fits);
            if (fits) {
                in->on_rq = 1;
                in->cfs_rq = &q.rq;
                *std::find(q.tree.begin(), q.tree.end(), out) = in;
            }
            q.check();
            ASSERT_EQ(__pick_eevdf(&q.rq), q.model_pick());
        }
    }
}

TEST(Eevdf, EqualVruntimesKeepArrivalOrder)
{
    Queue q(1000);
    std::vector<std::unique_ptr<struct sched_entity>> pool;
    auto *a = entity(pool, 1024, 5000, 9000);
    auto *b = entity(pool, 1024, 5000, 8000);
    auto *c = entity(pool, 1024, 5000, 7000);
    q.add(a);
    q.add(b);
    q.add(c);
    std::vector<struct sched_entity *> order;
    for (struct rb_node *n = rb_first(&q.rq.tasks_timeline.rb_root); n; n = rb_next(n))
        order.push_back(rb_entry(n, struct sched_entity, run_node));
    EXPECT_EQ(order, (std::vector<struct sched_entity *>{a, b, c}));
    EXPECT_EQ(__pick_eevdf(&q.rq), c);
}

TEST(Eevdf, VIsFlooredTowardMinusInfinity)
{
    Queue q(100000);
    std::vector<std::unique_ptr<struct sched_entity>> pool;
    q.add(entity(pool, 1, 100000 - 5, 200000));
    q.add(entity(pool, 1, 100000, 200001));
    EXPECT_EQ(q.rq.avg_vruntime, -5);
    EXPECT_EQ(avg_vruntime(&q.rq), 100000u - 3);
    // A total weight that is not a power of two: -7 / 3 floors to -3.
    q.add(entity(pool, 1, 100000 - 2, 200002));
    EXPECT_EQ(avg_vruntime(&q.rq), 100000u - 3);

    // Only the running entity: V is its vruntime and it is picked.
    Queue solo(0);
    auto *curr = entity(pool, 3121, 777, 900);
    curr->on_rq = 1;
    solo.rq.curr = curr;
    EXPECT_EQ(avg_vruntime(&solo.rq), 777u);
    EXPECT_EQ(__pick_eevdf(&solo.rq), curr);
}

// The running entity keeps the CPU until it gets a new deadline, even if
// another eligible entity has an earlier one.
TEST(Eevdf, RunToParity)
{
    Queue q(0);
    std::vector<std::unique_ptr<struct sched_entity>> pool;
    auto *other = entity(pool, 1024, 1000, 2000);
    q.add(other);
    auto *curr = entity(pool, 1024, 1000, 5000);
    curr->on_rq = 1;
    curr->vlag = (s64)curr->deadline;
    q.rq.curr = curr;
    q.rq.nr_running = 2;
    EXPECT_EQ(__pick_eevdf(&q.rq), curr);

    // Running past its deadline gives it a new one (and a reschedule),
    // after which the earliest eligible deadline wins again.
    curr->exec_start = 100;
    EXPECT_TRUE(__update_curr(&q.rq, 100 + 4000));
    EXPECT_EQ(curr->vruntime, 5000u);
    EXPECT_EQ(curr->deadline, 5000u + sysctl_sched_base_slice);
    EXPECT_EQ(curr->sum_exec_runtime, 4000u);
    EXPECT_EQ(__pick_eevdf(&q.rq), other);
    // Time that does not move forward charges nothing.
    EXPECT_FALSE(__update_curr(&q.rq, 100 + 4000));
}

TEST(Eevdf, LagOnLeaveAndJoin)
{
    std::vector<std::unique_ptr<struct sched_entity>> pool;

    // An empty queue places a joiner exactly at V, lag ignored; a new task
    // gets half a slice.
    Queue empty(50000);
    auto *se = entity(pool, 1024, 0, 0);
    se->vlag = 12345;
    place_entity(&empty.rq, se, ENQUEUE_INITIAL);
    EXPECT_EQ(se->vruntime, 50000u);
    EXPECT_EQ(se->deadline, 50000u + 750000 / 2);
    place_entity(&empty.rq, se, 0);
    EXPECT_EQ(se->deadline, 50000u + 750000);

    // Joining a queue of weight W with weight w and lag l: placed at
    // V - l (W + w) / W, which leaves it with lag l against the new V. The
    // quotient is truncated toward zero, also when W is a power of two.
    for (s64 lag : {300000LL, -200000LL, 7LL, -7LL}) {
        for (unsigned long w : {335UL, 1024UL, 3121UL}) {
            for (unsigned long w2 : {2048UL, 1024UL}) {
                Queue q(1000000);
                q.add(entity(pool, 1024, 1000000, 3000000));
                q.add(entity(pool, w2, 1400000, 3100000));
                q.rq.nr_running = 2;
                u64 V = avg_vruntime(&q.rq);
                u64 W = 1024 + w2;
                auto *joiner = entity(pool, w, 0, 0);
                joiner->vlag = lag;
                place_entity(&q.rq, joiner, 0);
                EXPECT_EQ(joiner->vruntime, V - (u64)(lag * (s64)(W + w) / (s64)W));
                q.add(joiner);
                s64 after = (s64)(avg_vruntime(&q.rq) - joiner->vruntime);
                EXPECT_NEAR((double)after, (double)lag, 2.0);

                // Leaving saves the lag against V, within the clamp.
                update_entity_lag(&q.rq, joiner);
                EXPECT_EQ(joiner->vlag, after);
            }
        }
    }

    // The saved lag is clamped to the larger of two slices and a tick, in
    // the entity's virtual time.
    Queue q(0);
    q.add(entity(pool, 1024, 0, 100));
    auto *far = entity(pool, 1024, 100000000, 100000100);
    q.add(far);
    update_entity_lag(&q.rq, far);
    EXPECT_EQ(far->vlag, -10000000);
    far->load.weight = 2048;
    far->load.inv_weight = 0;
    update_entity_lag(&q.rq, far);
    EXPECT_EQ(far->vlag, -(s64)calc_delta_fair(10000000, far));
    EXPECT_NEAR((double)far->vlag, -5000000, 5);
}

// Doubling the weight of a queued entity halves its lag and its remaining
// virtual deadline around V.
TEST(Eevdf, ReweightHalvesLagAndDeadline)
{
    std::vector<std::unique_ptr<struct sched_entity>> pool;
    Queue q(0);
    q.add(entity(pool, 1024, 0, 900000));
    auto *se = entity(pool, 1024, 400000, 1400000);
    q.add(se);
    q.rq.load.weight = 2048;
    u64 V = avg_vruntime(&q.rq);
    s64 lag = (s64)(V - se->vruntime);
    s64 remaining = (s64)(se->deadline - V);

    reweight_entity(&q.rq, se, 2048);
    EXPECT_EQ((s64)(V - se->vruntime), lag / 2);
    EXPECT_EQ((s64)(se->deadline - V), remaining / 2);
    EXPECT_EQ(se->load.weight, 2048u);
    EXPECT_EQ(q.rq.load.weight, 3072u);
    q.tree.erase(std::find(q.tree.begin(), q.tree.end(), se));
    q.tree.push_back(se);
    q.check();

    // Off the queue only the saved lag scales.
    auto *off = entity(pool, 1024, 0, 0);
    off->vlag = 1000;
    reweight_entity(&q.rq, off, 4096);
    EXPECT_EQ(off->vlag, 250);
}

TEST(Eevdf, VirtualTimeScalesInverselyWithWeight)
{
    struct sched_entity se{};
    struct {
        unsigned long weight;
        u64 delta, expected;
    } cases[] = {
        {1024, 1000000, 1000000}, {2048, 1000000, 500000}, {512, 1000000, 2000000},
        {335, 3350000, 10240000}, {88761, 88761000, 1024000},
    };
    for (auto c : cases) {
        se.load.weight = c.weight;
        se.load.inv_weight = 0;
        EXPECT_NEAR((double)calc_delta_fair(c.delta, &se), (double)c.expected, c.expected * 1e-6 + 1) << c.weight;
    }
    // A weight of 0 does not divide by zero.
    struct load_weight zero = {0, 0};
    __calc_delta(1000, 1024, &zero);
    EXPECT_EQ(zero.inv_weight, 0xffffffffu);
}

TEST(Eevdf, BaseSliceGrowsWithLogOfCpus)
{
    struct {
        enum sched_tunable_scaling scaling;
        int cpus;
        unsigned int slice;
    } cases[] = {
        {SCHED_TUNABLESCALING_LOG, 1, 750000},    {SCHED_TUNABLESCALING_LOG, 2, 1500000},
        {SCHED_TUNABLESCALING_LOG, 8, 3000000},   {SCHED_TUNABLESCALING_LOG, 16, 3000000},
        {SCHED_TUNABLESCALING_NONE, 2, 750000},   {SCHED_TUNABLESCALING_LINEAR, 2, 1500000},
    };
    for (auto c : cases) {
        sysctl_sched_tunable_scaling = c.scaling;
        atomic_set(&__num_online_cpus, c.cpus);
        update_sysctl();
        EXPECT_EQ(sysctl_sched_base_slice, c.slice) << c.cpus;
    }
    sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
    atomic_set(&__num_online_cpus, 1);
    sched_init_granularity();
    EXPECT_EQ(sysctl_sched_base_slice, 750000u);
}

} // namespace
