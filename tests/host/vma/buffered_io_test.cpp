// Buffered reads and writes through the page cache: copies across pages
// and the end of the file, partial pages zeroed, user buffers that fault
// part-way, no-wait reads and the direct paths' hand-over to the cache.
#include "vma_env.h"
#include "pagecache_env.h"
#include <norix/uio.h>
#include <norix/swap.h>
#include <asm/uaccess.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr unsigned long UBASE = 0x10000000;

struct kiocb make_kiocb(TestFile &f, loff_t pos, int flags = 0)
{
    struct kiocb iocb = {};
    iocb.ki_filp = f.file();
    iocb.ki_pos = pos;
    iocb.ki_flags = flags;
    return iocb;
}

ssize_t read_at(TestFile &f, loff_t pos, void *buf, size_t len, int flags = 0)
{
    struct kiocb iocb = make_kiocb(f, pos, flags);
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
    return generic_file_read_iter(&iocb, &it);
}

ssize_t write_at(TestFile &f, loff_t pos, const void *buf, size_t len, int flags = 0)
{
    struct kiocb iocb = make_kiocb(f, pos, flags);
    struct kvec kv = {const_cast<void *>(buf), len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
    return generic_file_write_iter(&iocb, &it);
}

class BufferedIo : public ::testing::Test {
  protected:
    void TearDown() override { host_user_unmap_all(); }
};

TEST_F(BufferedIo, WriteBeyondEndZeroesPartialPagesAndReadsBack)
{
    long frames = free_frame_count();
    {
        TestFile f(0);
        std::vector<unsigned char> data(10000);
        for (size_t k = 0; k < data.size(); k++)
            data[k] = (unsigned char)(k * 7 + 1);
        ASSERT_EQ(write_at(f, 100, data.data(), data.size()), 10000);
        EXPECT_EQ(i_size_read(f.inode()), 10100);
        EXPECT_EQ(f.mapping()->nrpages, 3UL);
        EXPECT_TRUE(f.reads.empty()); // nothing below the old end to read

        std::vector<unsigned char> out(3 * PAGE_SIZE, 0xee);
        ASSERT_EQ(read_at(f, 0, out.data(), out.size()), 10100);
        for (size_t k = 0; k < 100; k++)
            ASSERT_EQ(out[k], 0) << k;
        for (size_t k = 0; k < data.size(); k++)
            ASSERT_EQ(out[100 + k], data[k]) << k;
        EXPECT_EQ(out[10100], 0xee); // nothing copied past the end
        // The last page holds zeroes past the data.
        struct folio *last = filemap_get_folio(f.mapping(), 2);
        ASSERT_FALSE(IS_ERR(last));
        auto *p = (unsigned char *)page_address(&last->page);
        EXPECT_EQ(p[10100 - 2 * PAGE_SIZE - 1], data.back());
        EXPECT_EQ(p[10100 - 2 * PAGE_SIZE], 0);
        EXPECT_EQ(p[PAGE_SIZE - 1], 0);
        EXPECT_TRUE(PageDirty(&last->page));
        folio_put(last);
    }
    EXPECT_EQ(free_frame_count(), frames);
}

TEST_F(BufferedIo, PartialWriteInsideTheFileKeepsTheRestOfThePage)
{
    TestFile f(3 * PAGE_SIZE);
    const unsigned char x[3] = {1, 2, 3};
    ASSERT_EQ(write_at(f, PAGE_SIZE + 10, x, 3), 3);
    EXPECT_EQ(f.reads, std::vector<pgoff_t>{1});
    unsigned char out[16];
    ASSERT_EQ(read_at(f, PAGE_SIZE + 8, out, 6), 6);
    const unsigned char want[6] = {TestFile::pattern(1), TestFile::pattern(1), 1, 2, 3, TestFile::pattern(1)};
    EXPECT_EQ(memcmp(out, want, 6), 0);
    EXPECT_EQ(i_size_read(f.inode()), 3 * (loff_t)PAGE_SIZE);
}

TEST_F(BufferedIo, ReadsStopAtTheEndAndAtTheSizeLimit)
{
    TestFile f(2 * PAGE_SIZE + 10);
    std::vector<unsigned char> out(4 * PAGE_SIZE);
    EXPECT_EQ(read_at(f, PAGE_SIZE - 5, out.data(), out.size()), (ssize_t)PAGE_SIZE + 15);
    EXPECT_EQ(out[4], TestFile::pattern(0));
    EXPECT_EQ(out[5], TestFile::pattern(1));
    EXPECT_EQ(out[PAGE_SIZE + 5], TestFile::pattern(2));
    EXPECT_EQ(read_at(f, 2 * PAGE_SIZE + 10, out.data(), out.size()), 0);
    EXPECT_EQ(read_at(f, 0, out.data(), 0), 0);
    f.inode()->i_sb->s_maxbytes = PAGE_SIZE;
    EXPECT_EQ(read_at(f, PAGE_SIZE, out.data(), 10), 0);
    // A read below the limit is cut at it.
    EXPECT_EQ(read_at(f, 0, out.data(), out.size()), (ssize_t)PAGE_SIZE);
}

TEST_F(BufferedIo, TwoReadsInOnePageMarkItAccessedOnce)
{
    TestFile f(4 * PAGE_SIZE);
    unsigned char out[10];
    ASSERT_EQ(read_at(f, 0, out, 10), 10);
    ASSERT_EQ(read_at(f, 10, out, 10), 10);
    struct folio *folio = filemap_get_folio(f.mapping(), 0);
    ASSERT_FALSE(IS_ERR(folio));
    lru_add_drain();
    // Marked once: referenced, not promoted to the active list.
    EXPECT_TRUE(PageReferenced(&folio->page));
    EXPECT_FALSE(PageActive(&folio->page));
    folio_put(folio);
    // A read from another page marks that page afresh.
    ASSERT_EQ(read_at(f, PAGE_SIZE, out, 10), 10);
    ASSERT_EQ(read_at(f, 10, out, 10), 10);
    lru_add_drain();
    EXPECT_TRUE(PageActive(&folio->page));
}

TEST_F(BufferedIo, NoWaitReadsOfUncachedData)
{
    TestFile f(8 * PAGE_SIZE);
    unsigned char out[10];
    EXPECT_EQ(read_at(f, 0, out, 10, IOCB_NOWAIT | IOCB_NOIO), -EAGAIN);
    EXPECT_TRUE(f.reads.empty());
    EXPECT_EQ(f.mapping()->nrpages, 0UL);
    // Without no-I/O, readahead is started (and completes at once here).
    EXPECT_EQ(read_at(f, 0, out, 10, IOCB_NOWAIT), 10);
    EXPECT_FALSE(f.reads.empty());
}

TEST_F(BufferedIo, UserBuffersThatFaultPartWay)
{
    TestFile f(0);
    std::vector<unsigned char> src(2 * PAGE_SIZE, 0x5a);
    struct iov_iter it;
    struct kiocb iocb;

    // The source is mapped for 6000 bytes of 8192: the write stops there.
    host_user_map(UBASE, src.data(), 6000);
    iocb = make_kiocb(f, 0);
    iov_iter_ubuf(&it, ITER_SOURCE, (void *)UBASE, 2 * PAGE_SIZE);
    EXPECT_EQ(generic_file_write_iter(&iocb, &it), 6000);
    EXPECT_EQ(iocb.ki_pos, 6000);
    EXPECT_EQ(iov_iter_count(&it), 2 * PAGE_SIZE - 6000);
    EXPECT_EQ(i_size_read(f.inode()), 6000);

    // Nothing readable at all: -EFAULT and nothing written.
    iocb = make_kiocb(f, 6000);
    iov_iter_ubuf(&it, ITER_SOURCE, (void *)(UBASE + 6000), 100);
    EXPECT_EQ(generic_file_write_iter(&iocb, &it), -EFAULT);
    EXPECT_EQ(i_size_read(f.inode()), 6000);

    // A destination that ends part-way gets what fits; none at all, -EFAULT.
    std::vector<unsigned char> dst(PAGE_SIZE);
    host_user_unmap_all();
    host_user_map(UBASE, dst.data(), 1000);
    iocb = make_kiocb(f, 0);
    iov_iter_ubuf(&it, ITER_DEST, (void *)UBASE, 3000);
    EXPECT_EQ(generic_file_read_iter(&iocb, &it), 1000);
    EXPECT_EQ(iocb.ki_pos, 1000);
    EXPECT_EQ(dst[999], 0x5a);
    iocb = make_kiocb(f, 0);
    iov_iter_ubuf(&it, ITER_DEST, (void *)(UBASE + 1000), 100);
    EXPECT_EQ(generic_file_read_iter(&iocb, &it), -EFAULT);
}

TEST_F(BufferedIo, DirectReadEndingShortContinuesThroughTheCache)
{
    TestFile f(4 * PAGE_SIZE);
    f.direct_read_limit = PAGE_SIZE;
    std::vector<unsigned char> out(3 * PAGE_SIZE);
    ASSERT_EQ(read_at(f, 0, out.data(), out.size(), IOCB_DIRECT), (ssize_t)(3 * PAGE_SIZE));
    EXPECT_EQ(out[0], TestFile::pattern(0));
    EXPECT_EQ(out[2 * PAGE_SIZE], TestFile::pattern(2));
    // The first page came directly: the cache read only what followed.
    EXPECT_TRUE(IS_ERR(filemap_get_folio(f.mapping(), 0)));
    struct folio *second = filemap_get_folio(f.mapping(), 1);
    ASSERT_FALSE(IS_ERR(second));
    folio_put(second);
}

TEST_F(BufferedIo, DirectWriteFallsBackWhenACachedPageStays)
{
    TestFile f(4 * PAGE_SIZE);
    std::vector<unsigned char> data(PAGE_SIZE, 0x77);

    // Nothing cached: the write goes directly and no page is created.
    ASSERT_EQ(write_at(f, 0, data.data(), data.size(), IOCB_DIRECT), (ssize_t)PAGE_SIZE);
    EXPECT_EQ(f.direct_writes, std::vector<loff_t>{0});
    EXPECT_EQ(f.mapping()->nrpages, 0UL);

    // A cached page that cannot be released makes the write buffered.
    struct folio *held = f.read_page(1);
    ASSERT_NE(held, nullptr);
    SetPagePrivate(&held->page);
    ASSERT_EQ(write_at(f, PAGE_SIZE, data.data(), data.size(), IOCB_DIRECT), (ssize_t)PAGE_SIZE);
    EXPECT_EQ(f.direct_writes, std::vector<loff_t>{0});
    EXPECT_EQ(((unsigned char *)page_address(&held->page))[0], 0x77);
    ClearPagePrivate(&held->page);
    folio_put(held);
}

} // namespace
