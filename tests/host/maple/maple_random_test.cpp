// Maple tree against a reference model of ranges: randomised operation
// sequences with fixed seeds, checked entry by entry and node by node.
#include "maple_check.h"
#include <host/layer.h>

#include <random>

namespace {
struct random_case {
    const char *name;
    unsigned int seed;
    unsigned int flags;
    bool rcu;
    unsigned long span;  // indices are drawn from [0, span) and near ULONG_MAX
    int ops;
};

class MapleRandom : public ::testing::TestWithParam<random_case> {
protected:
    struct maple_tree mt;
    range_model model;
    std::mt19937_64 rng;
    unsigned long counter = 1;

    void SetUp() override
    {
        maple_test_init();
        mt_init_flags(&mt, GetParam().flags);
        if (GetParam().rcu)
            mt_set_in_rcu(&mt);
        rng.seed(GetParam().seed);
    }
    void TearDown() override
    {
        mtree_destroy(&mt);
        host_rcu_flush();
    }

    unsigned long rnd(unsigned long n) { return n ? rng() % n : 0; }
    unsigned long index()
    {
        unsigned long span = GetParam().span;
        switch (rnd(20)) {
        case 0:
            return ULONG_MAX - rnd(64);
        case 1:
            return rnd(64);
        default:
            return rnd(span);
        }
    }
    unsigned long length()
    {
        switch (rnd(10)) {
        case 0:
            return rnd(2000);
        case 1:
        case 2:
            return rnd(100);
        default:
            return rnd(8);
        }
    }
    void range(unsigned long *first, unsigned long *last)
    {
        *first = index();
        unsigned long len = length();
        *last = *first + len < *first ? ULONG_MAX : *first + len;
    }
    void *entry() { return xa_mk_value(counter++); }

    // Lowest or highest free run of size within [min, max], from the model.
    bool model_gap(unsigned long size, unsigned long min, unsigned long max, bool rev, unsigned long *start)
    {
        std::vector<std::pair<unsigned long, unsigned long>> free;
        unsigned long next = 0;
        bool done = false;
        for (auto &r : model.list()) {
            if (r.first > next)
                free.push_back({next, r.first - 1});
            if (r.last == ULONG_MAX) {
                done = true;
                break;
            }
            next = r.last + 1;
        }
        if (!done)
            free.push_back({next, ULONG_MAX});
        if (rev)
            free = std::vector<std::pair<unsigned long, unsigned long>>(free.rbegin(), free.rend());
        for (auto &f : free) {
            unsigned long a = f.first > min ? f.first : min;
            unsigned long b = f.second < max ? f.second : max;
            if (a > b || b - a < size - 1)
                continue;
            *start = rev ? b - size + 1 : a;
            return true;
        }
        return false;
    }

    void check_all()
    {
        ASSERT_EQ(mt_check(&mt), "");
        auto want = model.list();
        ASSERT_EQ(mt_ranges(&mt), want);
        // Backwards.
        std::vector<range_entry> back;
        MA_STATE(mas, &mt, ULONG_MAX, ULONG_MAX);
        void *e;
        rcu_read_lock();
        while ((e = mas_find_rev(&mas, 0)) != nullptr) {
            back.push_back({mas.index, mas.last, e});
            if (!mas.index)
                break;
        }
        rcu_read_unlock();
        ASSERT_EQ(std::vector<range_entry>(back.rbegin(), back.rend()), want);

        // Forward with a pause after every entry (the lock dropped between
        // steps), and backwards over every range, empty ones included.
        std::vector<range_entry> paused;
        mas_set(&mas, 0);
        while (true) {
            rcu_read_lock();
            e = mas_find(&mas, ULONG_MAX);
            if (e)
                paused.push_back({mas.index, mas.last, e});
            bool end = !e || mas.last == ULONG_MAX;
            mas_pause(&mas);
            rcu_read_unlock();
            if (end)
                break;
        }
        ASSERT_EQ(paused, want);
        // (the range holding the start index is reported only when it is
        // not empty; every later one is reported, and they must touch).
        std::vector<range_entry> all;
        bool hole = false;
        mas_set(&mas, ULONG_MAX);
        rcu_read_lock();
        unsigned long prev_index = 0;
        bool first = true;
        while (true) {
            e = mas_find_range_rev(&mas, 0);
            if (mas_is_ptr(&mas) && e)
                all.push_back({0, 0, e});
            if (mas_is_none(&mas) || mas_is_underflow(&mas) || mas_is_ptr(&mas))
                break;
            if (!first && mas.last + 1 != prev_index)
                hole = true;
            first = false;
            prev_index = mas.index;
            if (e)
                all.push_back({mas.index, mas.last, e});
            if (!mas.index)
                break;
        }
        rcu_read_unlock();
        ASSERT_FALSE(hole) << "range walk left a hole";
        ASSERT_EQ(std::vector<range_entry>(all.rbegin(), all.rend()), want);
    }

    void check_point(unsigned long i)
    {
        ASSERT_EQ(mtree_load(&mt, i), model.load(i)) << "index " << i;
        // The next entry starting after i and the last one ending before i.
        auto it = model.m.upper_bound(i);
        void *next = it == model.m.end() ? nullptr : it->second.entry;
        void *prev = nullptr;
        for (auto r = model.m.begin(); r != model.m.end() && r->first < i; ++r)
            if (r->second.last < i)
                prev = r->second.entry;
        ASSERT_EQ(mt_next(&mt, i, ULONG_MAX), next) << "next of " << i;
        ASSERT_EQ(mt_prev(&mt, i, 0), prev) << "prev of " << i;
        unsigned long idx = i;
        const range_entry *f = model.find(i);
        if (!f && it != model.m.end())
            f = &it->second;
        void *found = mt_find(&mt, &idx, ULONG_MAX);
        ASSERT_EQ(found, f ? f->entry : nullptr) << "find from " << i;
        if (f)
            ASSERT_EQ(idx, f->last + 1);
    }
};

TEST_P(MapleRandom, AgainstModel)
{
    const random_case &c = GetParam();
    bool alloc = c.flags & MAPLE_ALLOC_TREE;

    for (int op = 0; op < c.ops; op++) {
        unsigned long first, last;
        range(&first, &last);
        unsigned int kind = rnd(alloc ? 12 : 10);
        switch (kind) {
        case 0:
        case 1:
        case 2: {
            void *e = rnd(4) ? entry() : nullptr;
            ASSERT_EQ(mtree_store_range(&mt, first, last, e, GFP_KERNEL), 0);
            model.store(first, last, e);
            break;
        }
        case 3: {
            void *e = entry();
            ASSERT_EQ(mtree_store(&mt, first, e, GFP_KERNEL), 0);
            model.store(first, first, e);
            break;
        }
        case 4: {
            const range_entry *r = model.find(first);
            void *want = r ? r->entry : nullptr;
            ASSERT_EQ(mtree_erase(&mt, first), want) << "erase " << first;
            if (r)
                model.store(r->first, r->last, nullptr);
            break;
        }
        case 5: {
            bool busy = false;
            auto it = model.m.upper_bound(last);
            if (it != model.m.begin() && std::prev(it)->second.last >= first)
                busy = true;
            void *e = entry();
            int ret = mtree_insert_range(&mt, first, last, e, GFP_KERNEL);
            ASSERT_EQ(ret, busy ? -EEXIST : 0) << "insert " << first << "-" << last;
            if (!busy)
                model.store(first, last, e);
            break;
        }
        case 6: {
            // Cursor store with preallocation, as the address-space code does.
            void *e = rnd(3) ? entry() : nullptr;
            MA_STATE(mas, &mt, first, last);
            mtree_lock(&mt);
            ASSERT_EQ(mas_preallocate(&mas, e, GFP_KERNEL), 0);
            mas_store_prealloc(&mas, e);
            mtree_unlock(&mt);
            model.store(first, last, e);
            break;
        }
        case 7: {
            // Cursor erase of whatever covers first.
            const range_entry *r = model.find(first);
            void *want = r ? r->entry : nullptr;
            MA_STATE(mas, &mt, first, first);
            mtree_lock(&mt);
            void *got = mas_erase(&mas);
            mas_destroy(&mas);
            mtree_unlock(&mt);
            ASSERT_EQ(got, want);
            if (r)
                model.store(r->first, r->last, nullptr);
            break;
        }
        case 8:
        case 9:
            check_point(first);
            break;
        default: {
            unsigned long size = 1 + length();
            unsigned long min = index(), max = index();
            if (min > max)
            { unsigned long t = min; min = max; max = t; }
            bool rev = kind == 11;
            unsigned long want_start = 0, start = 0;
            bool fits = max - min >= size - 1 && model_gap(size, min, max, rev, &want_start);
            void *e = entry();
            int ret = rev ? mtree_alloc_rrange(&mt, &start, e, size, min, max, GFP_KERNEL)
                          : mtree_alloc_range(&mt, &start, e, size, min, max, GFP_KERNEL);
            if (max - min < size - 1) {
                ASSERT_EQ(ret, -EINVAL);
                break;
            }
            ASSERT_EQ(ret, fits ? 0 : -EBUSY) << (rev ? "rrange " : "range ") << size << " in " << min << "-" << max;
            if (fits) {
                ASSERT_EQ(start, want_start) << (rev ? "rrange " : "range ") << size << " in " << min << "-" << max;
                model.store(start, start + size - 1, e);
            }
            break;
        }
        }
        if (op % 97 == 0) {
            check_all();
            if (HasFatalFailure())
                return;
            if (c.rcu)
                host_rcu_flush();
        }
    }
    check_all();
    RecordProperty("height", mt_height(&mt));
    RecordProperty("entries", (int)model.m.size());
    if (getenv("MAPLE_STATS"))
        printf("height %u entries %zu\n", mt_height(&mt), model.m.size());
}

const random_case cases[] = {
    {"plain_dense", 1, 0, false, 3000, 6000},
    {"plain_sparse", 2, 0, false, 1000000, 4000},
    {"rcu_dense", 3, 0, true, 3000, 6000},
    {"alloc_dense", 4, MAPLE_ALLOC_TREE, false, 3000, 6000},
    {"alloc_rcu", 5, MAPLE_ALLOC_TREE, true, 20000, 6000},
    {"alloc_sparse", 6, MAPLE_ALLOC_TREE, false, 1UL << 30, 4000},
    // Few entries, most of them near ULONG_MAX: gaps as wide as the index space.
    {"alloc_top_heavy", 103, MAPLE_ALLOC_TREE, false, 500, 20000},
#ifdef MAPLE_STRESS
    {"s1", 101, 0, false, 500, 20000}, {"s2", 102, 0, true, 500, 20000}, {"s3", 103, MAPLE_ALLOC_TREE, false, 500, 20000},
    {"s4", 104, MAPLE_ALLOC_TREE, true, 500, 20000}, {"s5", 105, 0, false, 100000, 20000}, {"s6", 106, MAPLE_ALLOC_TREE, true, 100000, 20000},
    {"s7", 107, 0, true, 20, 5000}, {"s8", 108, MAPLE_ALLOC_TREE, false, 20, 5000}, {"s9", 109, 0, false, 5000, 20000},
    {"s10", 110, MAPLE_ALLOC_TREE, false, 5000, 20000}, {"s11", 111, MAPLE_ALLOC_TREE, true, 5000, 20000}, {"s12", 112, 0, true, 5000, 20000},
#endif
};

INSTANTIATE_TEST_SUITE_P(Seeds, MapleRandom, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<random_case> &info) { return std::string(info.param.name); });
} // namespace

namespace {
struct phase_case {
    const char *name;
    unsigned int seed;
    unsigned int flags;
    bool rcu;
};

class MapleGrowShrink : public ::testing::TestWithParam<phase_case> {};

// Fill a tree to several levels with small ranges in random order, then
// erase them in random order: splits on the way up, rebalances and root
// collapses on the way down.
TEST_P(MapleGrowShrink, FillThenEmpty)
{
    const phase_case &c = GetParam();
    struct maple_tree mt;
    range_model model;
    std::mt19937_64 rng(c.seed);

    maple_test_init();
    mt_init_flags(&mt, c.flags);
    if (c.rcu)
        mt_set_in_rcu(&mt);
    std::vector<unsigned long> slots(6000);
    for (unsigned long i = 0; i < slots.size(); i++)
        slots[i] = i;
    for (unsigned long i = slots.size() - 1; i > 0; i--) {
        unsigned long j = rng() % (i + 1);
        unsigned long t = slots[i];
        slots[i] = slots[j];
        slots[j] = t;
    }
    unsigned int max_height = 0;
    for (unsigned long n = 0; n < slots.size(); n++) {
        unsigned long first = slots[n] * 4, last = first + (rng() % 3);
        ASSERT_EQ(mtree_store_range(&mt, first, last, xa_mk_value(n + 1), GFP_KERNEL), 0);
        model.store(first, last, xa_mk_value(n + 1));
        if (mt_height(&mt) > max_height)
            max_height = mt_height(&mt);
        if (n % 499 == 0) {
            ASSERT_EQ(mt_check(&mt), "");
            ASSERT_EQ(mt_ranges(&mt), model.list());
        }
    }
    EXPECT_GE(max_height, 3u);
    ASSERT_EQ(mt_ranges(&mt), model.list());
    for (unsigned long n = 0; n < slots.size(); n++) {
        unsigned long first = slots[(n * 7919) % slots.size()] * 4;
        const range_entry *r = model.find(first);
        ASSERT_EQ(mtree_erase(&mt, first + (rng() % 3 == 0 ? 0 : 0)), r ? r->entry : nullptr);
        if (r)
            model.store(r->first, r->last, nullptr);
        if (n % 499 == 0) {
            ASSERT_EQ(mt_check(&mt), "") << "after " << n << " erases";
            ASSERT_EQ(mt_ranges(&mt), model.list());
            if (c.rcu)
                host_rcu_flush();
        }
    }
    EXPECT_TRUE(model.m.empty());
    EXPECT_EQ(mt_ranges(&mt).size(), 0u);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_LE(mt_height(&mt), 1u);
    mtree_destroy(&mt);
    host_rcu_flush();
}

const phase_case phase_cases[] = {
    {"plain", 11, 0, false},
    {"rcu", 12, 0, true},
    {"alloc", 13, MAPLE_ALLOC_TREE, false},
    {"alloc_rcu", 14, MAPLE_ALLOC_TREE, true},
};

INSTANTIATE_TEST_SUITE_P(Seeds, MapleGrowShrink, ::testing::ValuesIn(phase_cases),
                         [](const ::testing::TestParamInfo<phase_case> &info) { return std::string(info.param.name); });
} // namespace
