// Heapsort, list merge sort and binary search against std::sort and a
// hand-written stable reference.
#include "bsearch_rename.h"
#include <norix/sort.h>
#include <norix/bsearch.h>
#include <norix/list_sort.h>
#include <norix/list.h>

namespace {

int cmp_int(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

// Elements of any size, ordered by their first byte, then the rest.
template <size_t N>
struct Blob {
    unsigned char b[N];
    bool operator<(const Blob &o) const { return memcmp(b, o.b, N) < 0; }
    bool operator==(const Blob &o) const { return memcmp(b, o.b, N) == 0; }
};

template <size_t N>
int cmp_blob(const void *a, const void *b)
{
    return memcmp(a, b, N);
}

template <size_t N>
void check_sizes(std::mt19937 &rng, size_t byte_offset)
{
    for (size_t num : {0, 1, 2, 3, 7, 64, 257, 1000}) {
        std::vector<unsigned char> raw(num * N + byte_offset + 8);
        for (auto &c : raw)
            c = rng() % 4;  // many equal keys
        unsigned char *base = raw.data() + byte_offset;
        std::vector<Blob<N>> want(num + 1);
        memcpy(want.data(), base, num * N);
        want.pop_back();
        std::sort(want.begin(), want.end());
        sort(base, num, N, cmp_blob<N>, nullptr);
        ASSERT_EQ(memcmp(base, want.data(), num * N), 0) << "size " << N << " num " << num << " off " << byte_offset;
    }
}

int calls;
int counting_cmp(const void *a, const void *b)
{
    calls++;
    return cmp_int(a, b);
}

} // namespace

TEST(Sort, MatchesStdSortForAllSwapKinds)
{
    std::mt19937 rng(8);
    for (size_t off : {0, 1, 4}) {
        check_sizes<1>(rng, off);
        check_sizes<3>(rng, off);
        check_sizes<4>(rng, off);
        check_sizes<8>(rng, off);
        check_sizes<12>(rng, off);
        check_sizes<16>(rng, off);
    }
}

TEST(Sort, TrivialInputsNeverCompare)
{
    int a[2] = {2, 1};
    calls = 0;
    sort(a, 0, sizeof(int), counting_cmp, nullptr);
    sort(a, 1, sizeof(int), counting_cmp, nullptr);
    sort(a, 2, 0, counting_cmp, nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(a[0], 2);
    sort(a, 2, sizeof(int), counting_cmp, nullptr);
    EXPECT_EQ(a[0], 1);
}

TEST(Sort, CallerSwapAndPrivate)
{
    struct Ctx {
        int swaps = 0;
        bool descending = true;
    } ctx;
    std::vector<int> v(100);
    std::mt19937 rng(1);
    for (auto &x : v)
        x = rng() % 1000;
    sort_r(v.data(), v.size(), sizeof(int),
           [](const void *a, const void *b, const void *p) {
               int r = cmp_int(a, b);
               return ((const Ctx *)p)->descending ? -r : r;
           },
           [](void *a, void *b, int size, const void *p) {
               EXPECT_EQ(size, (int)sizeof(int));
               const_cast<Ctx *>((const Ctx *)p)->swaps++;
               std::swap(*(int *)a, *(int *)b);
           },
           &ctx);
    EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));
    EXPECT_GT(ctx.swaps, 0);
}

namespace {

struct Item {
    struct list_head node;
    int key;
    int seq;
};

int item_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
    auto *same = (std::vector<int> *)priv;
    const Item *x = container_of(a, Item, node), *y = container_of(b, Item, node);
    if (a == b && same)
        same->push_back(x->seq);
    return x->key - y->key;
}

std::vector<Item> make_list(struct list_head *head, size_t n, int key_range, std::mt19937 &rng)
{
    std::vector<Item> items(n);
    INIT_LIST_HEAD(head);
    for (size_t i = 0; i < n; i++) {
        items[i].key = key_range ? (int)(rng() % key_range) : (int)i;
        items[i].seq = (int)i;
        list_add_tail(&items[i].node, head);
    }
    return items;
}

} // namespace

TEST(ListSort, StableAndWellLinked)
{
    std::mt19937 rng(12);
    for (size_t n : {0, 1, 2, 3, 5, 16, 17, 100, 1023, 1024, 1025, 5000}) {
        struct list_head head;
        auto items = make_list(&head, n, 10, rng);
        std::vector<std::pair<int, int>> want;
        for (auto &it : items)
            want.push_back({it.key, it.seq});
        // Insertion sort: a stable reference without the deprecated buffers.
        for (size_t i = 1; i < want.size(); i++)
            for (size_t j = i; j > 0 && want[j - 1].first > want[j].first; j--)
                std::swap(want[j - 1], want[j]);

        list_sort(nullptr, &head, item_cmp);
        std::vector<std::pair<int, int>> got;
        struct list_head *p, *prev = &head;
        for (p = head.next; p != &head; prev = p, p = p->next) {
            ASSERT_EQ(p->prev, prev);
            Item *it = container_of(p, Item, node);
            got.push_back({it->key, it->seq});
        }
        ASSERT_EQ(head.prev, prev);
        ASSERT_EQ(got, want) << n;
    }
}

TEST(ListSort, LongSortedTailCallsCmpWithSameNode)
{
    std::mt19937 rng(0);
    struct list_head head;
    auto items = make_list(&head, 1000, 0, rng);  // already sorted
    std::vector<int> same;
    list_sort(&same, &head, item_cmp);
    // 1000 = 512 + 256 + 128 + 64 + 32 + 8: the last merge takes 512 from
    // the older list and copies the other 488 without comparing; the 256th
    // of those gets the yield call.
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], 512 + 255);
}

TEST(Bsearch, FindsEveryElementAndMissesGaps)
{
    int none[1] = {0};
    calls = 0;
    int k = 5;
    EXPECT_EQ(bsearch(&k, none, 0, sizeof(int), counting_cmp), nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(bsearch(&k, none, 1, sizeof(int), counting_cmp), nullptr);
    EXPECT_EQ(calls, 1);

    for (int n = 1; n < 70; n++) {
        std::vector<int> v(n);
        for (int i = 0; i < n; i++)
            v[i] = 2 * i;
        for (int key = -1; key <= 2 * n; key++) {
            void *r = bsearch(&key, v.data(), n, sizeof(int), cmp_int);
            if (key >= 0 && key % 2 == 0 && key < 2 * n)
                ASSERT_EQ(r, &v[key / 2]) << n << " " << key;
            else
                ASSERT_EQ(r, nullptr) << n << " " << key;
        }
    }
}
