// Grace-period sequence numbers: the phase encoding, snapshots and the
// wrap-safe comparisons, run from the start value through the wrap.
#include "../../../kernel/rcu/rcu.h"
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

// The counters start 300 grace periods before the wrap (0xfffffb50 on the
// 32-bit machine; the same distance below the top on the host).
constexpr unsigned long kGpSeqStart = (0UL - 300) << RCU_SEQ_CTR_SHIFT;

TEST(RcuSeq, CompareIsWrapSafe)
{
    struct Case {
        unsigned long a, b;
        bool ge;
    } cases[] = {
        {5, 5, true},
        {6, 5, true},
        {5, 6, false},
        {0, ULONG_MAX, true},          // just past the wrap is after
        {ULONG_MAX, 0, false},
        {4, kGpSeqStart, true},
        {kGpSeqStart, 4, false},
        {ULONG_MAX / 2, 0, true},      // half the range apart: still after
        {ULONG_MAX / 2 + 1, 0, false}, // further: taken as before
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
        EXPECT_EQ(ULONG_CMP_GE(c.a, c.b), c.ge);
        EXPECT_EQ(ULONG_CMP_LT(c.a, c.b), !c.ge);
    }
}

// Drive a counter through 600 grace periods from the start value and check
// at each step what a snapshot promises: taken while idle it is done after
// one grace period, taken during one only after the next one ends too.
TEST(RcuSeq, SnapshotsCompleteAcrossTheWrap)
{
    unsigned long gp = kGpSeqStart;
    unsigned long warns = host_warn_count();
    for (int n = 0; n < 600; n++) {
        ASSERT_EQ(rcu_seq_state(gp), 0u);
        unsigned long idle_snap = rcu_seq_snap(&gp);
        EXPECT_EQ(idle_snap, gp + 4);
        EXPECT_FALSE(rcu_seq_done(&gp, idle_snap));

        rcu_seq_start(&gp);
        ASSERT_EQ(rcu_seq_state(gp), 1u);
        unsigned long busy_snap = rcu_seq_snap(&gp);
        EXPECT_EQ(busy_snap, gp - 1 + 8);
        EXPECT_FALSE(rcu_seq_done(&gp, idle_snap));

        rcu_seq_end(&gp);
        EXPECT_TRUE(rcu_seq_done(&gp, idle_snap));
        EXPECT_FALSE(rcu_seq_done(&gp, busy_snap));
        rcu_seq_start(&gp);
        rcu_seq_end(&gp);
        EXPECT_TRUE(rcu_seq_done(&gp, busy_snap));
        if (::testing::Test::HasFailure())
            FAIL() << "at grace period " << n << std::hex << ", gp " << gp;
    }
    EXPECT_LT(gp, kGpSeqStart) << "the counter did not go through zero";
    EXPECT_EQ(host_warn_count(), warns);
}

TEST(RcuSeq, StartWarnsWhenAlreadyInProgress)
{
    unsigned long gp = kGpSeqStart + 1;
    unsigned long warns = host_warn_count();
    rcu_seq_start(&gp);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(gp, kGpSeqStart + 2);
    host_take_log();
}

} // namespace
