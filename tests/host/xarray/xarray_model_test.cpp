// Randomised runs against a std::map model: stores, erases, inserts,
// compare-exchanges and marks, with the whole content and the marked
// searches compared after every batch.
#include "xa_check.h"
#include <host/layer.h>
#include <map>
#include <random>

namespace {

struct Model {
    struct Item {
        void *entry;
        unsigned int marks;
    };
    std::map<unsigned long, Item> items;
};

unsigned long pick_index(std::mt19937_64 &rng)
{
    switch (rng() % 4) {
    case 0:
        return rng() % 64;
    case 1:
        return rng() % 5000;
    case 2:
        return ULONG_MAX - rng() % 200;
    default:
        return rng() % 2 ? rng() : (rng() % 300000);
    }
}

void *pick_entry(std::mt19937_64 &rng)
{
    unsigned long v = rng() % 100000;
    return rng() % 3 ? xa_ptr(v + 1) : xa_mk_value(v);
}

void compare(struct xarray *xa, const Model &m)
{
    ASSERT_TRUE(xa_check(xa));
    // Every present entry, in order.
    unsigned long index;
    void *entry;
    auto it = m.items.begin();
    xa_for_each(xa, index, entry) {
        ASSERT_NE(it, m.items.end()) << "extra entry at " << index;
        ASSERT_EQ(index, it->first);
        ASSERT_EQ(entry, it->second.entry);
        ++it;
    }
    ASSERT_EQ(it, m.items.end()) << "missing entry at " << it->first;
    // Marked searches.
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        auto mi = m.items.begin();
        bool any = false;
        xa_for_each_marked(xa, index, entry, mark) {
            while (mi != m.items.end() && !(mi->second.marks & (1U << mark)))
                ++mi;
            ASSERT_NE(mi, m.items.end()) << "extra marked entry at " << index;
            ASSERT_EQ(index, mi->first);
            ++mi;
            any = true;
        }
        while (mi != m.items.end() && !(mi->second.marks & (1U << mark)))
            ++mi;
        ASSERT_EQ(mi, m.items.end()) << "marked entry " << mark << " not found at " << mi->first;
        ASSERT_EQ(any, xa_marked(xa, mark));
    }
}

void run(uint64_t seed, unsigned int steps)
{
    std::mt19937_64 rng(seed);
    DEFINE_XARRAY(xa);
    Model m;

    for (unsigned int step = 0; step < steps; step++) {
        unsigned long index = rng() % 3 && !m.items.empty() && rng() % 2
                                  ? std::next(m.items.begin(), rng() % m.items.size())->first
                                  : pick_index(rng);
        auto found = m.items.find(index);
        void *old = found == m.items.end() ? nullptr : found->second.entry;
        switch (rng() % 8) {
        case 0:
        case 1: {
            void *e = pick_entry(rng);
            ASSERT_EQ(xa_store(&xa, index, e, GFP_KERNEL), old);
            if (found != m.items.end())
                found->second.entry = e;
            else
                m.items[index] = {e, 0};
            break;
        }
        case 2:
            ASSERT_EQ(xa_erase(&xa, index), old);
            m.items.erase(index);
            break;
        case 3: {
            void *e = pick_entry(rng);
            int ret = xa_insert(&xa, index, e, GFP_KERNEL);
            ASSERT_EQ(ret, old ? -EBUSY : 0);
            if (!old)
                m.items[index] = {e, 0};
            break;
        }
        case 4: {
            void *e = pick_entry(rng);
            void *expect = rng() % 2 ? old : pick_entry(rng);
            ASSERT_EQ(xa_cmpxchg(&xa, index, expect, e, GFP_KERNEL), old);
            if (expect == old) {
                if (found != m.items.end())
                    found->second.entry = e;
                else
                    m.items[index] = {e, 0};
            }
            break;
        }
        case 5:
        case 6: {
            xa_mark_t mark = rng() % 3;
            xa_set_mark(&xa, index, mark);
            if (found != m.items.end())
                found->second.marks |= 1U << mark;
            ASSERT_EQ(xa_get_mark(&xa, index, mark), found != m.items.end());
            break;
        }
        default: {
            xa_mark_t mark = rng() % 3;
            xa_clear_mark(&xa, index, mark);
            if (found != m.items.end())
                found->second.marks &= ~(1U << mark);
            ASSERT_FALSE(xa_get_mark(&xa, index, mark));
            break;
        }
        }
        ASSERT_EQ(xa_load(&xa, index), m.items.count(index) ? m.items[index].entry : nullptr);
        if (step % 64 == 63) {
            ASSERT_NO_FATAL_FAILURE(compare(&xa, m));
            host_rcu_flush();
        }
    }
    ASSERT_NO_FATAL_FAILURE(compare(&xa, m));
    // Erase everything through the API: the tree must end empty.
    for (auto &[i, item] : m.items)
        ASSERT_EQ(xa_erase(&xa, i), item.entry);
    EXPECT_TRUE(xa_empty(&xa));
    EXPECT_EQ(xa.xa_flags & XA_FLAGS_MARK_MASK, 0U);
    host_rcu_flush();
}

TEST(XaModel, RandomOperationsMatchTheModel)
{
    long live = host_live_allocs();
    for (uint64_t seed : {1u, 2u, 3u, 42u, 1234u})
        ASSERT_NO_FATAL_FAILURE(run(seed, 4000)) << "seed " << seed;
    EXPECT_EQ(host_live_allocs(), live);
}

TEST(XaModel, DenseRunsFillAndEmptyNodes)
{
    DEFINE_XARRAY(xa);
    for (unsigned long i = 0; i < 10000; i++)
        ASSERT_EQ(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL), nullptr);
    ASSERT_TRUE(xa_check(&xa));
    // Erase from the bottom: the tree shrinks as the low nodes go.
    for (unsigned long i = 0; i < 9990; i++)
        ASSERT_EQ(xa_erase(&xa, i), xa_mk_value(i));
    ASSERT_TRUE(xa_check(&xa));
    for (unsigned long i = 9990; i < 10000; i++)
        ASSERT_EQ(xa_load(&xa, i), xa_mk_value(i));
    xa_destroy(&xa);
    EXPECT_TRUE(xa_empty(&xa));
    host_rcu_flush();
}

} // namespace
