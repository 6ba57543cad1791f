// Red-black trees against std::multiset, with the colour, black-height and
// parent-link invariants and an augmented subtree maximum checked after
// every operation.
#include <norix/rbtree_augmented.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct item {
    struct rb_node rb;
    int key;
    int val;      // augmented over: subtree maximum of val
    int subtree_max;
};

item *to_item(struct rb_node *n) { return rb_entry(n, item, rb); }

int item_val(item *it) { return it->val; }
RB_DECLARE_CALLBACKS_MAX(static, max_cb, item, rb, int, subtree_max, item_val)

// Returns the black height; checks colours, parents and the summary.
int check_subtree(struct rb_node *n, struct rb_node *parent, bool augmented, int *count)
{
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    EXPECT_EQ(n->__rb_parent_color & 2, 0UL);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red node with red left child";
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red node with red right child";
    }
    int lh = check_subtree(n->rb_left, n, augmented, count);
    int rh = check_subtree(n->rb_right, n, augmented, count);
    EXPECT_EQ(lh, rh) << "black heights differ at key " << to_item(n)->key;
    if (augmented) {
        int m = to_item(n)->val;
        if (n->rb_left)
            m = std::max(m, to_item(n->rb_left)->subtree_max);
        if (n->rb_right)
            m = std::max(m, to_item(n->rb_right)->subtree_max);
        EXPECT_EQ(to_item(n)->subtree_max, m) << "stale summary at key " << to_item(n)->key;
    }
    ++*count;
    return lh + (rb_is_black(n) ? 1 : 0);
}

void check_tree(struct rb_root *root, const std::multiset<int> &model, bool augmented)
{
    if (root->rb_node)
        EXPECT_TRUE(rb_is_black(root->rb_node)) << "red root";
    int count = 0;
    check_subtree(root->rb_node, nullptr, augmented, &count);
    ASSERT_EQ((size_t)count, model.size());

    // In-order both ways matches the model.
    std::vector<int> fwd, back;
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
        fwd.push_back(to_item(n)->key);
    for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
        back.push_back(to_item(n)->key);
    std::reverse(back.begin(), back.end());
    std::vector<int> want(model.begin(), model.end());
    ASSERT_EQ(fwd, want);
    ASSERT_EQ(back, want);
}

bool item_less(struct rb_node *a, struct rb_node *b) { return to_item(a)->key < to_item(b)->key; }

void insert_augmented(struct rb_root *root, item *it)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    it->subtree_max = it->val;
    while (*link) {
        parent = *link;
        item *p = to_item(parent);
        if (p->subtree_max < it->val)
            p->subtree_max = it->val;
        link = it->key < p->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->rb, parent, link);
    rb_insert_augmented(&it->rb, root, &max_cb);
}

struct Pool {
    std::vector<item> items;
    std::vector<int> free_idx, used_idx;
    explicit Pool(size_t n) : items(n)
    {
        for (size_t i = 0; i < n; i++)
            free_idx.push_back((int)i);
    }
};

// One randomised run: inserts and erases by seed, plain or augmented.
void random_run(unsigned seed, bool augmented, int ops, int keyspace)
{
    std::mt19937 rng(seed);
    Pool pool(600);
    struct rb_root root = RB_ROOT;
    std::multiset<int> model;

    for (int op = 0; op < ops; op++) {
        bool do_insert = pool.used_idx.empty() || (!pool.free_idx.empty() && rng() % 100 < 55);
        if (do_insert) {
            int i = pool.free_idx.back();
            pool.free_idx.pop_back();
            item *it = &pool.items[i];
            it->key = (int)(rng() % keyspace);
            it->val = (int)(rng() % 100000);
            if (augmented) {
                insert_augmented(&root, it);
            } else {
                rb_add(&it->rb, &root, item_less);
            }
            model.insert(it->key);
            pool.used_idx.push_back(i);
        } else {
            size_t pick = rng() % pool.used_idx.size();
            int i = pool.used_idx[pick];
            pool.used_idx[pick] = pool.used_idx.back();
            pool.used_idx.pop_back();
            item *it = &pool.items[i];
            if (augmented)
                rb_erase_augmented(&it->rb, &root, &max_cb);
            else
                rb_erase(&it->rb, &root);
            model.erase(model.find(it->key));
            pool.free_idx.push_back(i);
        }
        if (op % 7 == 0 || op == ops - 1) {
            check_tree(&root, model, augmented);
            if (::testing::Test::HasFailure())
                FAIL() << "seed " << seed << " op " << op;
        }
    }
    // Drain completely, checking as the tree shrinks to nothing.
    while (!pool.used_idx.empty()) {
        int i = pool.used_idx.back();
        pool.used_idx.pop_back();
        if (augmented)
            rb_erase_augmented(&pool.items[i].rb, &root, &max_cb);
        else
            rb_erase(&pool.items[i].rb, &root);
        model.erase(model.find(pool.items[i].key));
        check_tree(&root, model, augmented);
    }
    EXPECT_EQ(root.rb_node, nullptr);
}

TEST(Rbtree, RandomAgainstMultisetPlain)
{
    for (unsigned seed : {1u, 2u, 3u, 77u})
        random_run(seed, false, 4000, 300);
}

TEST(Rbtree, RandomAgainstMultisetAugmented)
{
    for (unsigned seed : {5u, 6u, 1234u})
        random_run(seed, true, 4000, 300);
}

TEST(Rbtree, SequentialInsertsStayBalanced)
{
    // Ascending and descending runs exercise the all-rotations path; the
    // depth of a red-black tree of n nodes is at most 2*log2(n+1).
    for (bool desc : {false, true}) {
        std::vector<item> items(1023);
        struct rb_root root = RB_ROOT;
        std::multiset<int> model;
        for (int i = 0; i < 1023; i++) {
            items[i].key = desc ? 1023 - i : i;
            rb_add(&items[i].rb, &root, item_less);
            model.insert(items[i].key);
        }
        check_tree(&root, model, false);
        int maxdepth = 0;
        for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) {
            int d = 0;
            for (struct rb_node *p = n; p; p = rb_parent(p))
                d++;
            maxdepth = std::max(maxdepth, d);
        }
        EXPECT_LE(maxdepth, 20);
    }
}

TEST(Rbtree, EmptyAndSingleNode)
{
    struct rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);

    item a{};
    a.key = 1;
    RB_CLEAR_NODE(&a.rb);
    EXPECT_EQ(rb_next(&a.rb), nullptr);
    EXPECT_EQ(rb_prev(&a.rb), nullptr);

    rb_add(&a.rb, &root, item_less);
    EXPECT_EQ(root.rb_node, &a.rb);
    EXPECT_TRUE(rb_is_black(&a.rb));
    EXPECT_EQ(rb_next(&a.rb), nullptr);
    EXPECT_EQ(rb_prev(&a.rb), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), &a.rb);
    EXPECT_EQ(rb_next_postorder(&a.rb), nullptr);

    rb_erase(&a.rb, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

TEST(Rbtree, PostorderVisitsChildrenFirstAndAllowsFreeing)
{
    struct rb_root root = RB_ROOT;
    std::mt19937 rng(9);
    std::set<item *> live;
    for (int i = 0; i < 300; i++) {
        item *it = new item{};
        it->key = (int)(rng() % 1000);
        rb_add(&it->rb, &root, item_less);
        live.insert(it);
    }
    std::set<item *> seen;
    item *pos, *n;
    rbtree_postorder_for_each_entry_safe(pos, n, &root, rb) {
        // Both children must have been visited (and freed) already.
        if (pos->rb.rb_left)
            EXPECT_TRUE(seen.count(to_item(pos->rb.rb_left)));
        if (pos->rb.rb_right)
            EXPECT_TRUE(seen.count(to_item(pos->rb.rb_right)));
        seen.insert(pos);
    }
    EXPECT_EQ(seen.size(), live.size());
    EXPECT_EQ(seen.count(to_item(root.rb_node)), 1u);
    for (item *it : live)
        delete it;
}

TEST(Rbtree, ReplaceNodeKeepsShapeAndColour)
{
    for (bool rcu : {false, true}) {
        std::vector<item> items(64);
        struct rb_root root = RB_ROOT;
        std::multiset<int> model;
        for (int i = 0; i < 64; i++) {
            items[i].key = i * 2;
            rb_add(&items[i].rb, &root, item_less);
            model.insert(i * 2);
        }
        // Replace the root, an inner node and a leaf.
        std::vector<item> repl(3);
        item *victims[3] = {to_item(root.rb_node), to_item(rb_first(&root)), &items[31]};
        for (int k = 0; k < 3; k++) {
            unsigned long colour = victims[k]->rb.__rb_parent_color & 1;
            repl[k].key = victims[k]->key;
            if (rcu)
                rb_replace_node_rcu(&victims[k]->rb, &repl[k].rb, &root);
            else
                rb_replace_node(&victims[k]->rb, &repl[k].rb, &root);
            EXPECT_EQ(repl[k].rb.__rb_parent_color & 1, colour);
        }
        check_tree(&root, model, false);
        for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
            for (int k = 0; k < 3; k++)
                EXPECT_NE(to_item(n), victims[k]);
    }
}

int key_cmp(int key, struct rb_node *n)
{
    int k = to_item(n)->key;
    return key < k ? -1 : key > k ? 1 : 0;
}
int node_cmp(struct rb_node *a, struct rb_node *b) { return key_cmp(to_item(a)->key, b); }

TEST(Rbtree, CachedLeftmostFindAndDuplicates)
{
    std::mt19937 rng(42);
    std::vector<item> items(400);
    struct rb_root_cached root = RB_ROOT_CACHED;
    std::multiset<int> model;
    std::vector<int> in;
    for (int i = 0; i < 400; i++) {
        items[i].key = (int)(rng() % 50);
        int smallest = model.empty() ? INT32_MAX : *model.begin();
        struct rb_node *ret = rb_add_cached(&items[i].rb, &root, item_less);
        // Equal keys go after the existing ones, so only a strictly smaller
        // key becomes the new leftmost.
        EXPECT_EQ(ret != nullptr, items[i].key < smallest);
        model.insert(items[i].key);
        in.push_back(i);
        ASSERT_EQ(to_item(rb_first_cached(&root))->key, *model.begin());
    }
    // Equal keys appear in insertion order; rb_find_first/rb_next_match walk them.
    for (int key = 0; key < 50; key++) {
        std::vector<item *> want;
        for (auto &it : items)
            if (it.key == key)
                want.push_back(&it);
        std::vector<item *> got;
        struct rb_node *n;
        rb_for_each(n, key, &root.rb_root, key_cmp)
            got.push_back(to_item(n));
        EXPECT_EQ(got, want) << "key " << key;
        if (!want.empty())
            EXPECT_NE(rb_find(key, &root.rb_root, key_cmp), nullptr);
    }
    EXPECT_EQ(rb_find(99, &root.rb_root, key_cmp), nullptr);

    // Erasing the leftmost moves the cache to the successor.
    while (!model.empty()) {
        struct rb_node *first = rb_first_cached(&root);
        struct rb_node *succ = rb_next(first);
        EXPECT_EQ(rb_erase_cached(first, &root), succ);
        model.erase(model.begin());
        ASSERT_EQ(rb_first_cached(&root), succ);
    }
    EXPECT_TRUE(RB_EMPTY_ROOT(&root.rb_root));

    // rb_find_add refuses a duplicate and returns the existing node.
    struct rb_root plain = RB_ROOT;
    item a{}, b{};
    a.key = b.key = 7;
    EXPECT_EQ(rb_find_add(&a.rb, &plain, node_cmp), nullptr);
    EXPECT_EQ(rb_find_add(&b.rb, &plain, node_cmp), &a.rb);
}

TEST(Rbtree, AugmentedCachedAddAndErase)
{
    std::mt19937 rng(3);
    std::vector<item> items(300);
    struct rb_root_cached root = RB_ROOT_CACHED;
    std::multiset<int> model;
    for (auto &it : items) {
        it.key = (int)(rng() % 1000);
        it.val = (int)(rng() % 1000);
        it.subtree_max = it.val;
        rb_add_augmented_cached(&it.rb, &root, item_less, &max_cb);
        model.insert(it.key);
    }
    check_tree(&root.rb_root, model, true);
    EXPECT_EQ(to_item(rb_first_cached(&root))->key, *model.begin());
    for (size_t i = 0; i < items.size(); i += 2) {
        rb_erase_augmented_cached(&items[i].rb, &root, &max_cb);
        model.erase(model.find(items[i].key));
    }
    check_tree(&root.rb_root, model, true);
    EXPECT_EQ(to_item(rb_first_cached(&root))->key, *model.begin());
}

} // namespace
