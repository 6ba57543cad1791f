// The pseudo-random generator, linear ranges, error sequence counters and
// the windowed min/max filter.
#include <norix/prandom.h>
#include <norix/linear_range.h>
#include <norix/errseq.h>
#include <norix/win_minmax.h>
#include <norix/errno.h>
#include <host/layer.h>

TEST(Prandom, FirstStepFromMinimalState)
{
    // Worked by hand from the LFSR113 recurrences: every shifted-out term
    // is 0 for this state, leaving (s AND c) << d.
    struct rnd_state s = {2, 8, 16, 128};
    EXPECT_EQ(prandom_u32_state(&s), 0x80000u ^ 0x20u ^ 0x800u ^ 0x100000u);
    EXPECT_EQ(s.s1, 0x80000u);
    EXPECT_EQ(s.s2, 0x20u);
    EXPECT_EQ(s.s3, 0x800u);
    EXPECT_EQ(s.s4, 0x100000u);
}

TEST(Prandom, BytesUseWordsLittleEndianAndDiscardTheRest)
{
    struct rnd_state a = {12345, 67890, 13579, 24680}, b = a;
    u32 w0 = prandom_u32_state(&b), w1 = prandom_u32_state(&b);
    unsigned char buf[8];
    memset(buf, 0xaa, sizeof(buf));
    prandom_bytes_state(&a, buf + 1, 6);  // unaligned
    EXPECT_EQ(buf[0], 0xaa);
    EXPECT_EQ(buf[1], (u8)w0);
    EXPECT_EQ(buf[2], (u8)(w0 >> 8));
    EXPECT_EQ(buf[3], (u8)(w0 >> 16));
    EXPECT_EQ(buf[4], (u8)(w0 >> 24));
    EXPECT_EQ(buf[5], (u8)w1);
    EXPECT_EQ(buf[6], (u8)(w1 >> 8));
    EXPECT_EQ(buf[7], 0xaa);
    // Two outputs consumed, as for a stream that asked for them directly.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(LinearRange, SelectorsAndValues)
{
    const struct linear_range r = LINEAR_RANGE(60, 0, 10, 5);
    unsigned int v, sel;
    bool found;

    EXPECT_EQ(linear_range_values_in_range(&r), 11u);
    EXPECT_EQ(linear_range_values_in_range(nullptr), 0u);
    EXPECT_EQ(linear_range_get_max_value(&r), 110u);
    ASSERT_EQ(linear_range_get_value(&r, 3, &v), 0);
    EXPECT_EQ(v, 75u);
    EXPECT_EQ(linear_range_get_value(&r, 11, &v), -EINVAL);

    struct {
        unsigned val;
        int low_ret;
        unsigned low_sel;
        bool low_found;
        int high_ret;
        unsigned high_sel;
        bool high_found;
        unsigned within;
    } cases[] = {
        {77, 0, 3, true, 0, 4, true, 3},
        {75, 0, 3, true, 0, 3, true, 3},
        {50, -EINVAL, 0, false, 0, 0, false, 0},
        {200, 0, 10, false, -EINVAL, 0, false, 10},
        {110, 0, 10, true, 0, 10, true, 10},
    };
    for (auto &c : cases) {
        sel = 99;
        EXPECT_EQ(linear_range_get_selector_low(&r, c.val, &sel, &found), c.low_ret) << c.val;
        if (!c.low_ret)
            EXPECT_EQ(sel, c.low_sel) << c.val;
        EXPECT_EQ(found, c.low_found) << c.val;
        sel = 99;
        EXPECT_EQ(linear_range_get_selector_high(&r, c.val, &sel, &found), c.high_ret) << c.val;
        if (!c.high_ret)
            EXPECT_EQ(sel, c.high_sel) << c.val;
        EXPECT_EQ(found, c.high_found) << c.val;
        linear_range_get_selector_within(&r, c.val, &sel);
        EXPECT_EQ(sel, c.within) << c.val;
    }

    const struct linear_range flat = LINEAR_RANGE(1000, 4, 7, 0);
    ASSERT_EQ(linear_range_get_value(&flat, 6, &v), 0);
    EXPECT_EQ(v, 1000u);
    ASSERT_EQ(linear_range_get_selector_low(&flat, 1000, &sel, &found), 0);
    EXPECT_EQ(sel, 4u);
    ASSERT_EQ(linear_range_get_selector_high(&flat, 1000, &sel, &found), 0);
    EXPECT_EQ(sel, 7u);
}

TEST(LinearRange, Arrays)
{
    const struct linear_range rs[] = {LINEAR_RANGE(0, 0, 9, 10), LINEAR_RANGE(200, 10, 19, 20)};
    unsigned int v, sel = 0;
    bool found = true;

    EXPECT_EQ(linear_range_values_in_range_array(rs, 2), 20u);
    EXPECT_EQ(linear_range_values_in_range_array(rs, 0), 0u);
    const struct linear_range empty[] = {LINEAR_RANGE(0, 0, 9, 10), LINEAR_RANGE(0, 0, 0xffffffff, 1)};
    EXPECT_EQ(linear_range_values_in_range_array(empty, 2), 0u);

    ASSERT_EQ(linear_range_get_value_array(rs, 2, 12, &v), 0);
    EXPECT_EQ(v, 240u);
    EXPECT_EQ(linear_range_get_value_array(rs, 2, 20, &v), -EINVAL);

    // Between the ranges: 0, not found, the first range's last selector.
    ASSERT_EQ(linear_range_get_selector_low_array(rs, 2, 150, &sel, &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(sel, 9u);
    ASSERT_EQ(linear_range_get_selector_low_array(rs, 2, 250, &sel, &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(sel, 12u);
    const struct linear_range high[] = {LINEAR_RANGE(100, 0, 9, 10)};
    EXPECT_EQ(linear_range_get_selector_low_array(high, 1, 50, &sel, &found), -EINVAL);
    EXPECT_FALSE(found);
}

TEST(Errseq, RecordSampleAdvance)
{
    errseq_t e = 0;
    EXPECT_EQ(errseq_set(&e, -EIO), 5u);
    EXPECT_EQ(errseq_sample(&e), 0u);  // unseen errors still reach new cursors
    errseq_t since = 0;
    EXPECT_EQ(errseq_check(&e, since), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), -EIO);
    EXPECT_EQ(since, 0x1005u);
    EXPECT_EQ(e, 0x1005u);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
    EXPECT_EQ(errseq_sample(&e), 0x1005u);

    // A new error over a seen one advances the counter; over an unseen one
    // nothing changes.
    EXPECT_EQ(errseq_set(&e, -EIO), 0x2005u);
    errseq_t unseen = 0x0005;
    EXPECT_EQ(errseq_set(&unseen, -EIO), 0x0005u);
    EXPECT_EQ(errseq_set(&unseen, -ENOSPC), (errseq_t)ENOSPC);
    EXPECT_EQ(errseq_check(&e, since), -EIO);

    unsigned long warns = host_warn_count();
    EXPECT_EQ(errseq_set(&e, 0), 0x2005u);
    EXPECT_EQ(errseq_set(&e, -4096), 0x2005u);
    EXPECT_EQ(errseq_set(&e, 5), 0x2005u);
    EXPECT_EQ(host_warn_count(), warns + 3);
    EXPECT_NE(host_take_log().find("err = -4096"), std::string::npos);
}

TEST(Errseq, EveryCursorSeesEachErrorOnce)
{
    errseq_t e = 0;
    errseq_t a = errseq_sample(&e), b = errseq_sample(&e);
    errseq_set(&e, -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &a), -EIO);
    errseq_set(&e, -EIO);  // after a saw it: a new event
    EXPECT_EQ(errseq_check_and_advance(&e, &a), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &b), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &a), 0);
    EXPECT_EQ(errseq_check_and_advance(&e, &b), 0);
}

TEST(Minmax, RunningMaxAgesOut)
{
    struct minmax m;
    minmax_reset(&m, 0, 0);
    EXPECT_EQ(minmax_running_max(&m, 100, 0, 10), 10u);
    EXPECT_EQ(minmax_running_max(&m, 100, 50, 5), 10u);
    EXPECT_EQ(minmax_running_max(&m, 100, 120, 3), 5u);
    // Nothing left in the window: reset to the new measurement.
    EXPECT_EQ(minmax_running_max(&m, 100, 1000, 1), 1u);
    EXPECT_EQ(minmax_running_max(&m, 100, 1001, 7), 7u);
}

TEST(Minmax, RunningMinAgainstBruteForceWindow)
{
    // The three-sample filter reports a value measured within the window
    // (or, right after the best aged out, within two windows), never above
    // the current measurement.
    struct minmax m;
    std::mt19937 rng(6);
    std::vector<std::pair<u32, u32>> hist;
    u32 t = 0xffffff00u;  // time wraps during the run
    minmax_reset(&m, t, 1000);
    hist.push_back({t, 1000});
    for (int i = 0; i < 3000; i++) {
        t += 1 + rng() % 10;
        u32 v = 100 + rng() % 900;
        u32 got = minmax_running_min(&m, 200, t, v);
        hist.push_back({t, v});
        ASSERT_LE(got, v);
        bool from_history = false;
        for (auto &h : hist)
            if (h.second == got && t - h.first <= 400)
                from_history = true;
        ASSERT_TRUE(from_history) << i;
    }
}
