// refcount_t saturation and warnings, kref, and the dec-and-lock family.
#include <norix/mutex.h>
#include <norix/kref.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int SAT = 0xC0000000u;

struct WarnProbe {
    unsigned long before = host_warn_count();
    WarnProbe() { host_take_log(); }
    // Returns the new warnings' text and checks how many there were.
    std::string take(unsigned long expected)
    {
        EXPECT_EQ(host_warn_count() - before, expected);
        before = host_warn_count();
        return host_take_log();
    }
};

// Every event type warns once with its own message; a second event of the
// same type is silent, but each type has its own flag. All in one test so
// the once-only flags are in a known state.
TEST(Refcount, SaturationEventsWarnOncePerType)
{
    WarnProbe w;
    refcount_t r;

    // inc on 0x7FFFFFFF overflows.
    refcount_set(&r, 0x7FFFFFFF);
    refcount_inc(&r);
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_NE(w.take(1).find("refcount_t: saturated; leaking memory.\n"), std::string::npos);
    refcount_set(&r, 0x7FFFFFFF);
    refcount_add(5, &r);
    EXPECT_EQ(refcount_read(&r), SAT);
    w.take(0);

    // inc_not_zero overflow has its own flag though the text is the same.
    refcount_set(&r, 0x7FFFFFFF);
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_NE(w.take(1).find("refcount_t: saturated; leaking memory.\n"), std::string::npos);

    // Addition on zero.
    refcount_set(&r, 0);
    refcount_inc(&r);
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_NE(w.take(1).find("refcount_t: addition on 0; use-after-free.\n"), std::string::npos);

    // dec_and_test on 0 underflows and does not report zero.
    refcount_set(&r, 0);
    EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_NE(w.take(1).find("refcount_t: underflow; use-after-free.\n"), std::string::npos);
    refcount_set(&r, 2);
    EXPECT_FALSE(refcount_sub_and_test(3, &r));
    EXPECT_EQ(refcount_read(&r), SAT);
    w.take(0);

    // A plain dec must never reach zero.
    refcount_set(&r, 1);
    refcount_dec(&r);
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_NE(w.take(1).find("refcount_t: decrement hit 0; leaking memory.\n"), std::string::npos);

    // dec_not_one on 0: own flag, same underflow text, no change.
    refcount_set(&r, 0);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_NE(w.take(1).find("refcount_t: underflow; use-after-free.\n"), std::string::npos);

    refcount_warn_saturate(&r, (enum refcount_saturation_type)17);
    EXPECT_NE(w.take(1).find("refcount_t: unknown saturation event!?.\n"), std::string::npos);
}

TEST(Refcount, SaturatedStaysSaturated)
{
    WarnProbe w;
    refcount_t r;
    refcount_set(&r, (int)SAT);
    refcount_inc(&r);
    EXPECT_EQ(refcount_read(&r), SAT);
    refcount_dec(&r);
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), SAT);
    host_take_log();
}

TEST(Refcount, OrdinaryCounting)
{
    WarnProbe w;
    refcount_t r = REFCOUNT_INIT(1);
    refcount_inc(&r);
    refcount_add(3, &r);
    EXPECT_EQ(refcount_read(&r), 5u);
    EXPECT_FALSE(refcount_sub_and_test(2, &r));
    refcount_dec(&r);
    EXPECT_FALSE(refcount_dec_if_one(&r));
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 1u);
    EXPECT_FALSE(refcount_dec_not_one(&r));
    EXPECT_TRUE(refcount_dec_if_one(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_FALSE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    w.take(0);
}

TEST(Refcount, DecAndLock)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    refcount_t r;

    refcount_set(&r, 2);
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_FALSE(spin_is_locked(&lock));
    EXPECT_EQ(refcount_read(&r), 1u);
    EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
    EXPECT_TRUE(spin_is_locked(&lock));
    EXPECT_EQ(refcount_read(&r), 0u);
    spin_unlock(&lock);

    unsigned long flags = 0x55;
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    EXPECT_TRUE(irqs_disabled());
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());

    // The mutex form: the last reference is dropped with the mutex held.
    DEFINE_MUTEX(m);
    refcount_set(&r, 2);
    EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(refcount_read(&r), 0u);
    mutex_unlock(&m);

    // The atomic_t forms, plain and raw, with and without flags.
    atomic_t a = ATOMIC_INIT(2);
    EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 0);
    EXPECT_FALSE(spin_is_locked(&lock));
    EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 1);
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock(&lock);

    raw_spinlock_t raw;
    raw_spin_lock_init(&raw);
    atomic_set(&a, 2);
    EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &raw, flags), 0);
    EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &raw, flags), 1);
    EXPECT_TRUE(raw_spin_is_locked(&raw));
    raw_spin_unlock_irqrestore(&raw, flags);
    atomic_set(&a, 1);
    EXPECT_EQ(atomic_dec_and_raw_lock(&a, &raw), 1);
    raw_spin_unlock(&raw);
    atomic_set(&a, 1);
    EXPECT_EQ(atomic_dec_and_lock_irqsave(&a, &lock, flags), 1);
    spin_unlock_irqrestore(&lock, flags);
}

// Lookups take the lock and then increment: with dec_and_lock the count
// never reaches zero outside the lock, so a lookup under the lock never
// sees an object at zero while it is still published.
TEST(Refcount, DecAndLockRacesWithLookup)
{
    struct obj {
        refcount_t ref;
        bool published;
    };
    spinlock_t lock;
    spin_lock_init(&lock);
    std::atomic<int> freed{0}, bad{0};
    for (int round = 0; round < 40; round++) {
        obj o;
        refcount_set(&o.ref, 1);
        o.published = true;
        std::atomic<bool> go{false};
        auto putter = [&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 50; i++) {
                if (refcount_dec_and_lock(&o.ref, &lock)) {
                    o.published = false;
                    freed++;
                    spin_unlock(&lock);
                    return;
                }
            }
        };
        auto getter = [&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 49; i++) {
                spin_lock(&lock);
                if (o.published) {
                    if (refcount_read(&o.ref) == 0)
                        bad++;
                    refcount_inc(&o.ref);
                }
                spin_unlock(&lock);
            }
        };
        // Each get adds one reference for the putter's loop to drop.
        std::thread a(getter), b(putter);
        go = true;
        a.join();
        b.join();
        spin_lock(&lock);
        bool pub = o.published;
        spin_unlock(&lock);
        if (pub) {
            while (!refcount_dec_and_lock(&o.ref, &lock))
                ;
            spin_unlock(&lock);
            freed++;
        }
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(freed.load(), 40);
}

struct kobj {
    struct kref kref;
    int *released;
};

void kobj_release(struct kref *k)
{
    kobj *o = container_of(k, kobj, kref);
    ++*o->released;
}

TEST(Kref, PutRunsReleaseOnce)
{
    int released = 0;
    kobj o{KREF_INIT(1), &released};
    kref_init(&o.kref);
    kref_get(&o.kref);
    EXPECT_EQ(kref_read(&o.kref), 2u);
    EXPECT_EQ(kref_put(&o.kref, kobj_release), 0);
    EXPECT_EQ(released, 0);
    EXPECT_TRUE(kref_get_unless_zero(&o.kref));
    EXPECT_EQ(kref_put(&o.kref, kobj_release), 0);
    EXPECT_EQ(kref_put(&o.kref, kobj_release), 1);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(kref_get_unless_zero(&o.kref));
}

TEST(Refcount, ConcurrentIncDec)
{
    refcount_t r = REFCOUNT_INIT(1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 100000; i++) {
                refcount_inc(&r);
                EXPECT_FALSE(refcount_dec_and_test(&r));
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_TRUE(refcount_dec_and_test(&r));
}

} // namespace
