#include <norix/lockref.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct lockref make(int count)
{
    struct lockref l;
    l.lock_count = 0;
    spin_lock_init(&l.lock);
    l.count = count;
    return l;
}

TEST(Lockref, LayoutIsLockLowCountHigh)
{
    struct lockref l = make(5);
    EXPECT_EQ(l.lock_count >> 32, 5u);
    EXPECT_EQ(alignof(struct lockref), 8u);
}

// Each operation on the lockless path (lock free) and, where it has one,
// on the locked path (lock held by another thread for a while).
TEST(Lockref, OperationsOnBothPaths)
{
    struct Case {
        const char *name;
        int start;
        int (*op)(struct lockref *);
        int ret;
        int end;
    };
    static const Case cases[] = {
        {"get", 3, [](struct lockref *l) { lockref_get(l); return 0; }, 0, 4},
        {"get_not_zero on 0", 0, lockref_get_not_zero, 0, 0},
        {"get_not_zero on -128", -128, lockref_get_not_zero, 0, -128},
        {"get_not_zero on 2", 2, lockref_get_not_zero, 1, 3},
        {"get_not_dead on -128", LOCKREF_DEAD, lockref_get_not_dead, 0, LOCKREF_DEAD},
        {"get_not_dead on 0", 0, lockref_get_not_dead, 1, 1},
        {"put_not_zero on 1", 1, lockref_put_not_zero, 0, 1},
        {"put_not_zero on 2", 2, lockref_put_not_zero, 1, 1},
    };
    for (const Case &c : cases) {
        struct lockref l = make(c.start);
        EXPECT_EQ(c.op(&l), c.ret) << c.name << " lockless";
        EXPECT_EQ(l.count, c.end) << c.name << " lockless";
        EXPECT_FALSE(spin_is_locked(&l.lock));

        l = make(c.start);
        spin_lock(&l.lock);
        int ret = -99;
        std::thread t([&] { ret = c.op(&l); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ret, -99) << c.name << " did not wait for the lock";
        spin_unlock(&l.lock);
        t.join();
        EXPECT_EQ(ret, c.ret) << c.name << " locked";
        EXPECT_EQ(l.count, c.end) << c.name << " locked";
        EXPECT_FALSE(spin_is_locked(&l.lock));
    }
}

TEST(Lockref, PutReturnNeverWaits)
{
    struct lockref l = make(3);
    EXPECT_EQ(lockref_put_return(&l), 2);
    spin_lock(&l.lock);
    EXPECT_EQ(lockref_put_return(&l), -1);
    EXPECT_EQ(l.count, 2);
    spin_unlock(&l.lock);
    l.count = 0;
    EXPECT_EQ(lockref_put_return(&l), -1);
    EXPECT_EQ(l.count, 0);
}

TEST(Lockref, PutOrLockAndMarkDead)
{
    struct lockref l = make(2);
    EXPECT_EQ(lockref_put_or_lock(&l), 1);
    EXPECT_EQ(l.count, 1);
    EXPECT_FALSE(spin_is_locked(&l.lock));
    // The last reference: returns 0 holding the lock, count untouched.
    EXPECT_EQ(lockref_put_or_lock(&l), 0);
    EXPECT_TRUE(spin_is_locked(&l.lock));
    EXPECT_EQ(l.count, 1);
    lockref_mark_dead(&l);
    EXPECT_TRUE(__lockref_is_dead(&l));
    spin_unlock(&l.lock);
    EXPECT_EQ(lockref_get_not_dead(&l), 0);
}

// Lockless updates and updates under the lock from several threads never
// lose a count.
TEST(Lockref, ConcurrentMixedPaths)
{
    struct lockref l = make(1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                if (t == 0 && i % 3 == 0) {
                    spin_lock(&l.lock);
                    l.count += 2;
                    spin_unlock(&l.lock);
                    EXPECT_TRUE(lockref_put_not_zero(&l));
                    EXPECT_TRUE(lockref_put_not_zero(&l));
                } else {
                    lockref_get(&l);
                    EXPECT_TRUE(lockref_get_not_zero(&l));
                    EXPECT_TRUE(lockref_put_not_zero(&l));
                    if (!lockref_put_or_lock(&l)) {
                        ADD_FAILURE() << "count fell to 1 while others held references";
                        spin_unlock(&l.lock);
                    }
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(l.count, 1);
}

} // namespace
