// kmalloc size classes and the generic buffer calls over the real slab code.
#include "slab_env.h"

#include <gtest/gtest.h>

namespace {

class Kmalloc : public ::testing::Test {
protected:
    void SetUp() override { slab_env_up(); }
};

unsigned int expected_class(size_t size)
{
    if (size <= 64)
        return 64;
    if (size <= 128)
        return 128;
    if (size <= 192)
        return 192;
    unsigned int c = 256;
    while (c < size)
        c *= 2;
    return c;
}

TEST_F(Kmalloc, SizeClassOfEverySize)
{
    for (size_t size = 1; size <= 8192; size++) {
        struct kmem_cache *s = kmalloc_slab(size, GFP_KERNEL);
        ASSERT_NE(s, nullptr) << size;
        ASSERT_EQ(s->object_size, expected_class(size)) << size;
        ASSERT_EQ(kmalloc_size_roundup(size), expected_class(size)) << size;
    }
    EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL), ZERO_SIZE_PTR);
    EXPECT_STREQ(kmalloc_slab(150, GFP_KERNEL)->name, "kmalloc-192");
    EXPECT_STREQ(kmalloc_slab(1000, GFP_KERNEL)->name, "kmalloc-1k");
    EXPECT_STREQ(kmalloc_slab(8192, GFP_KERNEL)->name, "kmalloc-8k");
    EXPECT_STREQ(kmalloc_slab(64, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT)->name, "kmalloc-rcl-64");
    EXPECT_STREQ(kmalloc_slab(64, GFP_KERNEL_ACCOUNT)->name, "kmalloc-cg-64");
    EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
    EXPECT_EQ(kmalloc_size_roundup(0), 0u);
    EXPECT_EQ(kmalloc_size_roundup((1u << 24) + 1), (1u << 24) + 1);
}

TEST_F(Kmalloc, SmallBuffersComeFromTheirClass)
{
    for (size_t size : { 1, 64, 65, 96, 128, 129, 192, 193, 4000, 8192 }) {
        void *p = kmalloc(size, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        struct slab *slab = virt_to_slab(p);
        ASSERT_NE(slab, nullptr);
        EXPECT_EQ(slab->slab_cache->object_size, expected_class(size));
        EXPECT_EQ(ksize(p), expected_class(size));
        memset(p, 0xab, ksize(p));
        kfree(p);
    }
}

TEST_F(Kmalloc, ZeroSizeAndNull)
{
    EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
    EXPECT_EQ(ksize(nullptr), 0u);
}

TEST_F(Kmalloc, LargeBuffersComeFromThePageAllocator)
{
    long pages = fake_pages_used();
    long bytes = fake_slab_bytes();
    void *p = kmalloc(8193, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    struct folio *folio = virt_to_folio(p);
    EXPECT_FALSE(folio_test_slab(folio));
    EXPECT_EQ(folio_order(folio), 2u);
    EXPECT_EQ(ksize(p), 16384u);
    EXPECT_EQ(fake_pages_used(), pages + 4);
    EXPECT_EQ(fake_slab_bytes(), bytes + 16384);
    kfree(p);
    EXPECT_EQ(fake_pages_used(), pages);
    EXPECT_EQ(fake_slab_bytes(), bytes);
}

TEST_F(Kmalloc, ZeroingAndSensitiveFree)
{
    auto *p = static_cast<unsigned char *>(kzalloc(100, GFP_KERNEL));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(p[i], 0) << i;
    memset(p, 0x5c, 128);
    kfree_sensitive(p);
    // The slot was wiped before it went back (the free pointer aside).
    auto *q = static_cast<unsigned char *>(kmalloc(100, GFP_KERNEL));
    EXPECT_EQ(q, p);
    EXPECT_EQ(q[0], 0);
    kfree(q);
}

TEST_F(Kmalloc, Krealloc)
{
    auto *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
    memset(p, 'x', 128);
    EXPECT_EQ(krealloc(p, 120, GFP_KERNEL), p);
    auto *q = static_cast<char *>(krealloc(p, 129, GFP_KERNEL));
    ASSERT_NE(q, p);
    EXPECT_EQ(ksize(q), 192u);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(q[i], 'x');
    // A failed resize keeps the old buffer.
    fake_pages_fail_after(0);
    EXPECT_EQ(krealloc(q, 20000, GFP_KERNEL), nullptr);
    fake_pages_fail_after(-1);
    EXPECT_EQ(q[0], 'x');
    EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    void *n = krealloc(nullptr, 10, GFP_KERNEL);
    EXPECT_EQ(ksize(n), 64u);
    kfree(n);
}

TEST_F(Kmalloc, BulkFreeOfMixedBuffers)
{
    long pages = fake_pages_used();
    void *mix[4] = { kmalloc(6, GFP_KERNEL), kmalloc(20000, GFP_KERNEL), kmalloc(6, GFP_KERNEL), kmalloc(300, GFP_KERNEL) };
    kmem_cache_free_bulk(nullptr, 4, mix);
    EXPECT_LE(fake_pages_used(), pages + 2);   // the large block is gone
    for (struct kmem_cache *s : { kmalloc_slab(6, GFP_KERNEL), kmalloc_slab(300, GFP_KERNEL) }) {
        flush_all(s);
        struct slab *slab;
        list_for_each_entry(slab, &get_node(s, 0)->partial, slab_list)
            EXPECT_LT(slab->inuse, slab->objects);
    }
}

TEST_F(Kmalloc, DumpObjDescribesSlabMemory)
{
    char *p = static_cast<char *>(kmalloc(300, GFP_KERNEL));
    host_take_log();
    EXPECT_TRUE(kmem_dump_obj(p + 10));
    std::string log = host_take_log();
    EXPECT_NE(log.find(" slab kmalloc-512"), std::string::npos) << log;
    EXPECT_NE(log.find(" pointer offset 10"), std::string::npos) << log;
    EXPECT_NE(log.find(" size 512"), std::string::npos) << log;
    void *big = kmalloc(20000, GFP_KERNEL);
    EXPECT_FALSE(kmem_dump_obj(big));
    kfree(big);
    kfree(p);
}

} // namespace
