// Random insert, delete, gc and clear sequences with fixed seeds against a
// std::map, checking lookup, iteration and the tree's shape after each step.
#include "aa_env.h"
#include <host/layer.h>
#include <map>
#include <random>
#include <set>

namespace {

enum class keys { ints, prefixes, bytes };

struct model_case {
    const char *name;
    keys kind;
    unsigned seed;
    int steps;
};

// Keys drawn so that many share long prefixes (shortcuts, deep splits and
// splits of shortcuts at every level) while others spread out.
tkey random_key(std::mt19937_64 &rng, keys kind)
{
    if (kind == keys::ints) {
        uint64_t r = rng();
        switch (r % 5) {
        case 0: return int_key(r >> 3 & 0x3ff);                    // dense low keys
        case 1: return int_key(0x0123456789ULL | (r >> 8 & 0x3f) << 41); // share 41 bits
        case 2: return int_key(0x0123456789ULL ^ (1ULL << (r >> 8) % 64)); // leave the prefix anywhere
        case 3: return int_key((r >> 8 & 0xff) << 52 | 0xfffff);     // differ only high up
        default: return int_key(r);
        }
    }
    if (kind == keys::prefixes) {
        // One base key changed in one 4-bit group: the higher the group,
        // the longer the prefix shared with the rest.
        static const int shifts[] = {0, 4, 12, 28, 32, 36, 44, 52, 60};
        uint64_t r = rng();
        return int_key(0x0123456789abcdefULL ^ (r & 0xf) << shifts[(r >> 4) % 9]);
    }
    static const std::string prefixes[] = {"", "user:", "keyring-prefix-that-is-long-enough:", "a"};
    uint64_t r = rng();
    std::string s = prefixes[r % 4];
    int len = int(r >> 8) % 6;
    for (int i = 0; i < len; i++)
        s.push_back(char('a' + (rng() % 3)));
    return bytes_key(s);
}

bool keep_by_mark(void *object, void *data)
{
    auto *drop = static_cast<std::set<const tobj *> *>(data);
    auto *o = static_cast<tobj *>(object);
    if (drop->count(o))
        return false;
    o->refs++;
    return true;
}

class AssocArrayModel : public ::testing::TestWithParam<model_case> {};

TEST_P(AssocArrayModel, MatchesMap)
{
    const model_case &mc = GetParam();
    std::mt19937_64 rng(mc.seed);
    assoc_array a{};
    std::map<tkey, tobj *> model;

    for (int step = 0; step < mc.steps; step++) {
        SCOPED_TRACE(step);
        unsigned op = rng() % 100;
        tkey k = random_key(rng, mc.kind);
        if (op < 60) {
            tobj *o = new_obj(k);
            aa_insert(&a, o);
            model[k] = o;
        } else if (op < 95) {
            // Mostly keys that are present.
            if (!model.empty() && op < 90) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                k = it->first;
            }
            bool present = model.erase(k) != 0;
            ASSERT_EQ(aa_delete(&a, k), present);
        } else if (op < 99) {
            std::set<const tobj *> drop;
            for (auto it = model.begin(); it != model.end();) {
                if (rng() % 3 == 0) {
                    drop.insert(it->second);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_by_mark, &drop), 0);
        } else {
            assoc_array_edit *e = assoc_array_clear(&a, &test_ops);
            ASSERT_FALSE(IS_ERR(e));
            if (e)
                assoc_array_apply_edit(e);
            model.clear();
        }
        if (step % 7 == 0)
            host_rcu_flush();

        ASSERT_EQ(aa_check(&a), "") << aa_dump(&a);
        ASSERT_EQ(a.nr_leaves_on_tree, model.size());
        for (auto &[key, o] : model)
            ASSERT_EQ(assoc_array_find(&a, &test_ops, &key), o);
        tkey absent = random_key(rng, mc.kind);
        if (!model.count(absent))
            ASSERT_EQ(assoc_array_find(&a, &test_ops, &absent), nullptr);
        std::vector<const tobj *> seen = aa_leaves(&a);
        std::set<const tobj *> seen_set(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), model.size());
        ASSERT_EQ(seen_set.size(), model.size());
        for (auto &[key, o] : model)
            ASSERT_TRUE(seen_set.count(o));
    }
    assoc_array_destroy(&a, &test_ops);
    host_rcu_flush();
    EXPECT_EQ(live_objs(), 0);
    EXPECT_EQ(host_live_allocs(), 0);
}

const model_case cases[] = {
    {"ints_a", keys::ints, 1, 3000},
    {"ints_b", keys::ints, 77, 3000},
    {"ints_c", keys::ints, 2026, 3000},
    {"prefixes_a", keys::prefixes, 3, 3000},
    {"prefixes_b", keys::prefixes, 31, 3000},
    {"bytes_a", keys::bytes, 5, 3000},
    {"bytes_b", keys::bytes, 99, 3000},
};

INSTANTIATE_TEST_SUITE_P(Seeds, AssocArrayModel, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
