#include <norix/rcuref.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace {

unsigned int raw(rcuref_t *r) { return (unsigned int)atomic_read(&r->refcnt); }

TEST(Rcuref, LifecycleAndImbalancedPut)
{
    unsigned long w = host_warn_count();
    host_take_log();
    rcuref_t r;
    rcuref_init(&r, 1);
    EXPECT_EQ(raw(&r), 0u);
    EXPECT_EQ(rcuref_read(&r), 1u);
    EXPECT_TRUE(rcuref_get(&r));
    EXPECT_EQ(rcuref_read(&r), 2u);
    EXPECT_FALSE(rcuref_put(&r));
    EXPECT_TRUE(rcuref_put(&r));
    EXPECT_EQ(raw(&r), 0xE0000000u);
    EXPECT_EQ(rcuref_read(&r), 0u);

    EXPECT_FALSE(rcuref_get(&r));
    EXPECT_EQ(raw(&r), 0xE0000000u);
    EXPECT_EQ(host_warn_count(), w);

    EXPECT_FALSE(rcuref_put(&r));
    EXPECT_EQ(raw(&r), 0xE0000000u);
    EXPECT_EQ(host_warn_count(), w + 1);
    EXPECT_NE(host_take_log().find("rcuref - imbalanced put()"), std::string::npos);
}

TEST(Rcuref, SaturationLeaks)
{
    unsigned long w = host_warn_count();
    rcuref_t r;
    atomic_set(&r.refcnt, 0x7FFFFFFF);
    EXPECT_TRUE(rcuref_get(&r));
    EXPECT_EQ(raw(&r), 0xA0000000u);
    EXPECT_EQ(host_warn_count(), w + 1);
    EXPECT_NE(host_take_log().find("rcuref saturated - leaking memory"), std::string::npos);
    // Puts on a saturated count never release and keep it mid-zone.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(rcuref_put(&r));
    EXPECT_EQ(raw(&r), 0xA0000000u);
    EXPECT_TRUE(rcuref_get(&r));
}

// The last put and a get landing between its decrement and its
// compare-exchange: the put must not release, the getter owns the object.
TEST(Rcuref, GetAfterLastDecrementKeepsObject)
{
    rcuref_t r;
    rcuref_init(&r, 1);
    atomic_add(-1, &r.refcnt); // the put's decrement: "no reference"
    EXPECT_EQ(raw(&r), 0xFFFFFFFFu);
    EXPECT_TRUE(rcuref_get(&r)); // wraps to 0: one reference
    EXPECT_FALSE(rcuref_put_slowpath(&r));
    EXPECT_EQ(rcuref_read(&r), 1u);
    EXPECT_TRUE(rcuref_put(&r));
}

TEST(Rcuref, RacingGetAndLastPutReleaseExactlyOnce)
{
    // One helper thread for all rounds; each round both sides start
    // together on a fresh count of one.
    constexpr int rounds = 3000;
    static rcuref_t refs[rounds];
    static bool put_released[rounds], got[rounds], got_released[rounds];
    for (auto &r : refs)
        rcuref_init(&r, 1);
    std::atomic<int> ready{-1}, started{-1};
    std::thread t([&] {
        for (int i = 0; i < rounds; i++) {
            while (ready.load() < i)
                std::this_thread::yield();
            started = i;
            got[i] = rcuref_get(&refs[i]);
            if (got[i])
                got_released[i] = rcuref_put(&refs[i]);
        }
    });
    for (int i = 0; i < rounds; i++) {
        ready = i;
        while (started.load() < i)
            std::this_thread::yield();
        put_released[i] = rcuref_put(&refs[i]);
    }
    t.join();
    int bad = 0, got_count = 0;
    for (int i = 0; i < rounds; i++) {
        // Exactly one side frees, and a failed get only follows a release.
        if (put_released[i] + got_released[i] != 1 || (!got[i] && !put_released[i]))
            bad++;
        got_count += got[i];
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(got_count, 0);
}

} // namespace
