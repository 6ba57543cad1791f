// Interrupt moderation: window rates, the significance threshold, and the
// walks of the network and RDMA deciders along their profile ladders.
#include <norix/dim.h>

namespace {

struct dim_stats rates(int bpms, int ppms = 100, int epms = 50)
{
    struct dim_stats s = {};
    s.bpms = bpms;
    s.ppms = ppms;
    s.epms = epms;
    return s;
}

} // namespace

TEST(Dim, WindowRates)
{
    struct dim_sample a = {}, b = {};
    a.time = 1000000;
    b.time = 1000000 + 999;  // below one microsecond of span
    EXPECT_FALSE(dim_calc_stats(&a, &b, nullptr));

    a.pkt_ctr = 0xfffffff0u;  // counters wrap
    b.pkt_ctr = 0x10;
    a.byte_ctr = 0;
    b.byte_ctr = 3000000;  // * 1000 overflows 32 bits
    a.comp_ctr = 5;
    b.comp_ctr = 5 + 300;
    b.time = a.time + 3000 * 1000;  // 3 ms
    struct dim_stats s;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &s));
    EXPECT_EQ(s.ppms, 11);  // 32 packets / 3 ms, rounded up
    EXPECT_EQ(s.bpms, 1000000);
    EXPECT_EQ(s.epms, 22);  // 64 events / 3 ms, rounded up
    EXPECT_EQ(s.cpms, 100);
    EXPECT_EQ(s.cpe_ratio, 454);
}

TEST(Dim, ProfileLookups)
{
    struct dim_cq_moder m = net_dim_get_def_tx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_CQE);
    EXPECT_EQ(m.usec, 8);
    EXPECT_EQ(m.pkts, 64);
    EXPECT_EQ(m.cq_period_mode, 1);
    m = net_dim_get_def_rx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_EQE);
    EXPECT_EQ(m.usec, 8);
    EXPECT_EQ(m.pkts, 256);
    EXPECT_EQ(m.cq_period_mode, 0);
    m = net_dim_get_rx_moderation(1, 4);
    EXPECT_EQ(m.usec, 64);
    EXPECT_EQ(m.pkts, 64);
    m = net_dim_get_tx_moderation(1, 0);
    EXPECT_EQ(m.usec, 5);
    EXPECT_EQ(m.pkts, 128);
    EXPECT_EQ(m.comps, 0);
}

TEST(NetDim, TenPercentThreshold)
{
    struct {
        int curr;
        int want_ix;
    } cases[] = {{1090, 1}, {1110, 3}, {900, 1}, {880, 1}};
    for (auto &c : cases) {
        struct dim d = {};
        d.tune_state = DIM_GOING_RIGHT;
        d.profile_ix = 2;
        d.steps_right = 1;
        d.prev_stats = rates(1000);
        struct dim_stats cur = rates(c.curr);
        // 9% is no change (turn back left), 11% more is better (go on).
        EXPECT_TRUE(net_dim_decision(&cur, &d)) << c.curr;
        EXPECT_EQ(d.profile_ix, c.want_ix) << c.curr;
    }
}

TEST(NetDim, WalkRightToTheEdgeParksOnTop)
{
    struct dim d = {};
    std::vector<int> ix;
    for (int w = 1; w <= 5; w++) {
        struct dim_stats cur = rates(1000 * w);
        net_dim_decision(&cur, &d);
        ix.push_back(d.profile_ix);
    }
    EXPECT_EQ(ix, (std::vector<int>{1, 2, 3, 4, 4}));
    EXPECT_EQ(d.tune_state, DIM_PARKING_ON_TOP);
    // While parked on top, an unchanged window keeps the reference.
    struct dim_stats ref = d.prev_stats, same = ref;
    EXPECT_FALSE(net_dim_decision(&same, &d));
    EXPECT_EQ(d.tune_state, DIM_PARKING_ON_TOP);
    // A drop in traffic leaves parking, to the left from a non-zero index.
    struct dim_stats less = rates(ref.bpms / 2);
    EXPECT_TRUE(net_dim_decision(&less, &d));
    EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(d.profile_ix, 3);
}

TEST(NetDim, TurnsBackAndParksOnTheBest)
{
    struct dim d = {};
    d.tune_state = DIM_GOING_RIGHT;
    d.profile_ix = 1;
    d.prev_stats = rates(1000);
    struct dim_stats w1 = rates(2000), w2 = rates(1000), w3 = rates(2000);
    net_dim_decision(&w1, &d);  // better: right to 2
    EXPECT_EQ(d.profile_ix, 2);
    net_dim_decision(&w2, &d);  // worse: turn, left to 1
    EXPECT_EQ(d.profile_ix, 1);
    EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);
    net_dim_decision(&w3, &d);  // better again: left to 0
    EXPECT_EQ(d.profile_ix, 0);
    struct dim_stats w4 = rates(1000);
    net_dim_decision(&w4, &d);  // worse: turn right; one step each way
    EXPECT_EQ(d.profile_ix, 1);
    struct dim_stats w5 = rates(500);
    net_dim_decision(&w5, &d);  // worse: turn left again; steps_right 1, steps_left 2
    EXPECT_EQ(d.profile_ix, 0);
}

TEST(NetDim, TiredAfterTenStepsRestsForTenWindows)
{
    struct dim d = {};
    d.tune_state = DIM_GOING_RIGHT;
    d.tired = 9;
    d.prev_stats = rates(1000);
    struct dim_stats better = rates(2000);
    EXPECT_TRUE(net_dim_decision(&better, &d));
    EXPECT_EQ(d.tired, 10);
    struct dim_stats more = rates(4000);
    EXPECT_FALSE(net_dim_decision(&more, &d));
    EXPECT_EQ(d.tune_state, DIM_PARKING_TIRED);
    for (int w = 0; w < 9; w++) {
        struct dim_stats any = rates(100 + w * 1000);
        EXPECT_FALSE(net_dim_decision(&any, &d)) << w;
        EXPECT_EQ(d.tune_state, DIM_PARKING_TIRED) << w;
    }
    struct dim_stats last = rates(1);
    EXPECT_TRUE(net_dim_decision(&last, &d));
    EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);
    EXPECT_EQ(d.profile_ix, 0);
    EXPECT_EQ(d.tired, 1);
}

TEST(RdmaDim, WalksNineProfilesAndFallsBackOnFewCompletions)
{
    struct dim d = {};
    d.tune_state = DIM_GOING_RIGHT;
    std::vector<int> ix;
    for (int w = 1; w <= 11; w++) {
        struct dim_stats s = {};
        s.cpms = 1000 << w;
        s.cpe_ratio = 1000;
        rdma_dim_decision(&s, &d);
        ix.push_back(d.profile_ix);
    }
    // The first window has no reference; then up to the edge, where the
    // direction turns, and back down.
    EXPECT_EQ(ix, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 7}));
    EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);

    // Unchanged rates: stay while completions per event are many, drop to
    // profile 0 once they are at most 50 times the index (here 7 * 50).
    struct dim_stats same = d.prev_stats;
    EXPECT_FALSE(rdma_dim_decision(&same, &d));
    EXPECT_EQ(d.profile_ix, 7);
    d.prev_stats.cpe_ratio = 350;
    same.cpe_ratio = 350;
    EXPECT_TRUE(rdma_dim_decision(&same, &d));
    EXPECT_EQ(d.profile_ix, 0);

    struct dim parked = {};
    struct dim_stats s = {};
    s.cpms = 5000;
    EXPECT_FALSE(rdma_dim_decision(&s, &parked));
    EXPECT_EQ(parked.prev_stats.cpms, 5000);
}
