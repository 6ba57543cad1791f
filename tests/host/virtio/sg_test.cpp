// Scatterlists: chained tables and their arrays, walking, building from
// page arrays with merging, lists with their own pages, and the pools.
#include <gtest/gtest.h>
#include <norix/scatterlist.h>
#include <norix/slab.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <vector>

int sg_pool_init(void);

namespace {

struct SgTest : ::testing::Test {
    void SetUp() override { fake_pages_init(); }
};

struct page *frame(unsigned long n) { return pfn_to_page(host_phys_pfn_offset + n); }
unsigned long frame_of(struct scatterlist *sg) { return page_to_pfn(sg_page(sg)) - host_phys_pfn_offset; }

// The array sizes of a chained table, found by following the links.
std::vector<unsigned> array_data_counts(struct sg_table *t)
{
    std::vector<unsigned> counts;
    unsigned n = 0;
    struct scatterlist *sg = t->sgl;
    for (unsigned i = 0; i < t->orig_nents; i++) {
        n++;
        if (sg_is_last(sg))
            break;
        if (sg_is_chain(sg + 1)) {
            counts.push_back(n);
            n = 0;
        }
        sg = sg_next(sg);
    }
    counts.push_back(n);
    return counts;
}

TEST_F(SgTest, AllocTableChainsPageSizedArrays)
{
    struct Case {
        unsigned nents;
        std::vector<unsigned> per_array;
    } cases[] = {
        {1, {1}}, {256, {256}}, {257, {255, 2}}, {600, {255, 255, 90}},
    };
    for (auto &c : cases) {
        struct sg_table t;
        ASSERT_EQ(sg_alloc_table(&t, c.nents, GFP_KERNEL), 0);
        EXPECT_EQ(t.orig_nents, c.nents);
        EXPECT_EQ(t.nents, c.nents);
        EXPECT_EQ(array_data_counts(&t), c.per_array) << c.nents;
        EXPECT_EQ(sg_nents(t.sgl), (int)c.nents);
        EXPECT_TRUE(sg_is_last(sg_last(t.sgl, c.nents)));
        sg_free_table(&t);
        EXPECT_EQ(t.sgl, nullptr);
        EXPECT_EQ(fake_pages_used(), 0);
    }
    struct sg_table t;
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(SgTest, AllocTableFailureLeavesNothing)
{
    // The first, second or third page-sized array fails: those before it are
    // freed whole.
    for (long fail_at : {0L, 1L, 2L}) {
        fake_pages_init();
        fake_pages_fail_after(fail_at);
        struct sg_table t;
        EXPECT_EQ(sg_alloc_table(&t, 800, GFP_KERNEL), -ENOMEM);
        EXPECT_EQ(t.sgl, nullptr);
        EXPECT_EQ(fake_pages_used(), 0) << fail_at;
    }
}

TEST_F(SgTest, NentsForLen)
{
    struct scatterlist sg[3];
    sg_init_table(sg, 3);
    unsigned lens[] = {100, 200, 300};
    for (int i = 0; i < 3; i++)
        sg_set_page(&sg[i], frame(i), lens[i], 0);
    struct {
        u64 len;
        int want;
    } cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {301, 3}, {600, 3}, {601, -EINVAL}};
    for (auto &c : cases)
        EXPECT_EQ(sg_nents_for_len(sg, c.len), c.want) << c.len;
}

TEST_F(SgTest, PageLinkKeepsMarksAndChains)
{
    struct scatterlist a[2], b[2];
    sg_init_table(a, 2);
    sg_init_table(b, 2);
    sg_set_page(&b[1], frame(7), 10, 4);
    EXPECT_TRUE(sg_is_last(&b[1]));  // setting the page keeps the end mark
    EXPECT_EQ(sg_page(&b[1]), frame(7));
    sg_set_page(&a[0], frame(5), 1, 0);
    sg_chain(a, 2, b);
    EXPECT_EQ(sg_next(&a[0]), &b[0]);
    EXPECT_EQ(sg_next(&b[1]), nullptr);
    EXPECT_EQ(sg_nents(a), 3);
}

TEST_F(SgTest, FromPagesMergesContiguousFrames)
{
    struct page *pages[] = {frame(10), frame(11), frame(12), frame(20)};
    struct sg_table t;
    ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 100, 16000, 8192, GFP_KERNEL), 0);
    ASSERT_EQ(t.orig_nents, 3u);
    struct {
        unsigned long frame;
        unsigned offset, length;
    } want[] = {{10, 100, 8092}, {12, 0, 4096}, {20, 0, 3812}};
    struct scatterlist *sg = t.sgl;
    for (auto &w : want) {
        EXPECT_EQ(frame_of(sg), w.frame);
        EXPECT_EQ(sg->offset, w.offset);
        EXPECT_EQ(sg->length, w.length);
        sg = sg_next(sg);
    }
    EXPECT_EQ(sg, nullptr);
    sg_free_table(&t);

    struct sg_append_table at = {};
    EXPECT_EQ(sg_alloc_append_table_from_pages(&at, pages, 4, 0, 16384, 100, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(SgTest, AppendExtendsTheLastEntry)
{
    struct page *first[] = {frame(11), frame(12)};
    struct page *more[] = {frame(13), frame(14)};
    struct page *apart[] = {frame(30)};
    struct sg_append_table at = {};
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, first, 2, 0, 8192, 65536, 2, GFP_KERNEL), 0);
    ASSERT_EQ(at.sgt.nents, 1u);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, more, 2, 0, 8192, 65536, 1, GFP_KERNEL), 0);
    EXPECT_EQ(at.sgt.nents, 1u);
    EXPECT_EQ(at.sgt.sgl->length, 16384u);
    // A page that does not continue the entry starts a new one; the last
    // call ends the list.
    EXPECT_EQ(sg_alloc_append_table_from_pages(&at, apart, 1, 4, 4096, 65536, 0, GFP_KERNEL), -EINVAL);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, apart, 1, 0, 4096, 65536, 0, GFP_KERNEL), 0);
    EXPECT_EQ(at.sgt.nents, 2u);
    EXPECT_EQ(frame_of(at.prv), 30u);
    EXPECT_TRUE(sg_is_last(at.prv));
    EXPECT_EQ(sg_nents(at.sgt.sgl), 2);
    sg_free_append_table(&at);
}

TEST_F(SgTest, AppendAcrossArraysChains)
{
    // 300 separate frames, appended one at a time, need a second array.
    struct sg_append_table at = {};
    for (unsigned i = 0; i < 300; i++) {
        struct page *p = frame(2 * i);
        ASSERT_EQ(sg_alloc_append_table_from_pages(&at, &p, 1, 0, 4096, 65536, 300 - i - 1, GFP_KERNEL), 0);
    }
    EXPECT_EQ(at.sgt.orig_nents, 300u);
    EXPECT_EQ(sg_nents(at.sgt.sgl), 300);
    struct scatterlist *sg = at.sgt.sgl;
    for (unsigned i = 0; i < 300; i++, sg = sg_next(sg))
        ASSERT_EQ(frame_of(sg), 2 * i);
    sg_free_append_table(&at);
}

TEST_F(SgTest, ListsWithTheirOwnPages)
{
    unsigned nent = 0;
    struct scatterlist *sgl = sgl_alloc(3 * PAGE_SIZE + 1, GFP_KERNEL, &nent);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(nent, 4u);
    EXPECT_EQ(fake_pages_used(), 4);
    EXPECT_EQ(sg_last(sgl, 4)->length, 1u);
    sgl_free(sgl);
    EXPECT_EQ(fake_pages_used(), 0);

    // Order 1 and a chain slot; a page failure undoes everything.
    sgl = sgl_alloc_order(5 * PAGE_SIZE, 1, true, GFP_KERNEL, &nent);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(nent, 3u);
    sgl_free_order(sgl, 1);
    fake_pages_fail_after(1);
    EXPECT_EQ(sgl_alloc(3 * PAGE_SIZE, GFP_KERNEL, nullptr), nullptr);
    EXPECT_EQ(fake_pages_used(), 0);
    // A length rounding up to 4 GiB cannot be counted.
    EXPECT_EQ(sgl_alloc(0xffffffffULL, GFP_KERNEL, nullptr), nullptr);
}

TEST_F(SgTest, PoolTables)
{
    static bool pools = (sg_pool_init() == 0);
    ASSERT_TRUE(pools);
    struct scatterlist inline_sg[2];
    struct sg_table t;
    // Fits the caller's chunk: nothing allocated.
    t.sgl = inline_sg;
    ASSERT_EQ(sg_alloc_table_chained(&t, 2, inline_sg, 2), 0);
    EXPECT_EQ(t.sgl, inline_sg);
    EXPECT_TRUE(sg_is_last(&inline_sg[1]));
    sg_free_table_chained(&t, 2);
    // Beyond it: the chunk's last slot links to pool arrays.
    t.sgl = inline_sg;
    ASSERT_EQ(sg_alloc_table_chained(&t, 300, inline_sg, 2), 0);
    EXPECT_EQ(t.sgl, inline_sg);
    EXPECT_EQ(sg_nents(t.sgl), 300);
    EXPECT_EQ(array_data_counts(&t), (std::vector<unsigned>{1, 127, 127, 45}));
    sg_free_table_chained(&t, 2);
    // A one-entry chunk is ignored: all three entries come from the pool.
    struct scatterlist one[1];
    t.sgl = one;
    ASSERT_EQ(sg_alloc_table_chained(&t, 3, one, 1), 0);
    EXPECT_NE(t.sgl, one);
    EXPECT_EQ(sg_nents(t.sgl), 3);
    sg_free_table_chained(&t, 1);
}

} // namespace
