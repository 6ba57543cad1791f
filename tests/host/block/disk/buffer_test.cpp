// Buffer heads and multi-page reads over a device in memory: what reaches
// the device, what the folios and buffers hold afterwards, and the error
// and refusal paths.
#include <gtest/gtest.h>
#include <norix/buffer_head.h>
#include <norix/mpage.h>
#include <norix/err.h>
#include <host/layer.h>
#include "bufdev.h"

namespace {

bool folio_matches(struct folio *folio, size_t dev_off, size_t len = 4096)
{
    const unsigned char *p = folio_data(folio);
    for (size_t i = 0; i < len; i++)
        if (p[i] != bufdev::pattern(dev_off + i))
            return false;
    return true;
}

bool all_zero(const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (p[i])
            return false;
    return true;
}

// Block n of the "file" is block n of the device, as for block devices.
int identity_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    bh->b_bdev = I_BDEV_of(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

} // namespace

TEST(BufferHeads, FolioReadThroughBuffers)
{
    bufdev d(1 << 20, 10);
    struct folio *folio = d.folio(3);
    SetPageLocked(&folio->page);
    ASSERT_EQ(block_read_full_folio(folio, identity_get_block), 0);
    EXPECT_TRUE(PageUptodate(&folio->page));
    EXPECT_FALSE(PageLocked(&folio->page));
    EXPECT_TRUE(folio_matches(folio, 3 * 4096));
    EXPECT_EQ(d.bios, 4); // one per 1 KiB buffer

    // Four buffers in a ring, each mapped and valid.
    struct buffer_head *head = folio_buffers(folio), *bh = head;
    int n = 0;
    do {
        EXPECT_TRUE(buffer_uptodate(bh) && buffer_mapped(bh) && !buffer_locked(bh));
        EXPECT_EQ(bh->b_blocknr, 12u + n);
        n++;
        bh = bh->b_this_page;
    } while (bh != head);
    EXPECT_EQ(n, 4);
    folio_put(folio);
}

TEST(BufferHeads, FolioReadErrorLeavesItNotUptodate)
{
    bufdev d(1 << 20, 10);
    d.fail_sector = 8 * 2 + 3; // in the second 1 KiB block of folio 2
    struct folio *folio = d.folio(2);
    SetPageLocked(&folio->page);
    host_take_log();
    block_read_full_folio(folio, identity_get_block);
    std::string log = host_take_log();
    EXPECT_FALSE(PageUptodate(&folio->page));
    EXPECT_TRUE(PageError(&folio->page));
    EXPECT_FALSE(PageLocked(&folio->page));
    // (The host's printk formats with the C library: no device name.)
    EXPECT_NE(log.find("Buffer I/O error on dev "), std::string::npos) << log;
    EXPECT_NE(log.find(", logical block 9, async page read"), std::string::npos) << log;
    folio_put(folio);
}

TEST(BufferHeads, BreadAndTheLookupCache)
{
    bufdev d(1 << 20, 10);
    struct buffer_head *bh = __bread_gfp(&d.bdev, 100, 1024, 0);
    ASSERT_NE(bh, nullptr);
    EXPECT_TRUE(buffer_uptodate(bh));
    EXPECT_EQ(bh->b_size, 1024u);
    EXPECT_EQ(memcmp(bh_data(bh), &d.image[100 * 1024], 1024), 0);
    EXPECT_EQ(d.bios, 1);
    brelse(bh);

    // The second lookup is served by this CPU's cache of recent buffers.
    int lookups = d.lookups;
    bh = __bread_gfp(&d.bdev, 100, 1024, 0);
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(d.lookups, lookups);
    EXPECT_EQ(d.bios, 1);
    brelse(bh);
}

TEST(BufferHeads, GetblkRefusesBadSizesAndBlocksPastTheEnd)
{
    bufdev d(1 << 20, 10);
    // Below 512, above a page, or not a multiple of the logical block.
    for (auto [size, lbs] : {std::pair{256u, 512u}, {8192u, 512u}, {2048u, 4096u}}) {
        d.queue.limits.logical_block_size = lbs;
        host_take_log();
        EXPECT_EQ(__getblk_gfp(&d.bdev, 0, size, 0), nullptr) << size;
        std::string log = host_take_log();
        EXPECT_NE(log.find("getblk(): invalid block size " + std::to_string(size) + " requested"), std::string::npos);
        EXPECT_NE(log.find("logical block size: " + std::to_string(lbs)), std::string::npos);
    }
    d.queue.limits.logical_block_size = 512;
    host_take_log();
    EXPECT_EQ(__getblk_gfp(&d.bdev, 1024, 1024, 0), nullptr); // the device has 1024 such blocks
    EXPECT_EQ(host_take_log().find("getblk()"), std::string::npos);
}

TEST(BufferHeads, DirtyingAndReleasing)
{
    bufdev d(1 << 20, 12);
    struct buffer_head *bh = __getblk_gfp(&d.bdev, 4, 4096, 0);
    ASSERT_NE(bh, nullptr);
    struct folio *folio = bh->b_folio;

    // Never read: dirtying it would write garbage, so it is refused.
    unsigned long warns = host_warn_count();
    mark_buffer_dirty(bh);
    EXPECT_GT(host_warn_count(), warns);
    EXPECT_FALSE(buffer_dirty(bh));
    EXPECT_FALSE(PageDirty(&folio->page));

    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    EXPECT_TRUE(buffer_dirty(bh));
    EXPECT_TRUE(PageDirty(&folio->page));
    EXPECT_TRUE(d.inode.i_state & I_DIRTY_PAGES);

    // Held or dirty buffers stay on their folio.
    SetPageLocked(&folio->page);
    EXPECT_FALSE(try_to_free_buffers(folio));
    clear_buffer_dirty(bh);
    EXPECT_FALSE(try_to_free_buffers(folio));
    invalidate_bh_lrus();
    brelse(bh);
    EXPECT_TRUE(try_to_free_buffers(folio));
    EXPECT_EQ(folio_buffers(folio), nullptr);
    EXPECT_FALSE(PageDirty(&folio->page)); // clean buffers, clean folio
    ClearPageLocked(&folio->page);

    // A release too many is reported and changes nothing.
    bh = __getblk_gfp(&d.bdev, 4, 4096, 0);
    invalidate_bh_lrus();
    brelse(bh);
    host_take_log();
    __brelse(bh);
    EXPECT_NE(host_take_log().find("VFS: brelse: Trying to free free buffer"), std::string::npos);
    EXPECT_EQ(atomic_read(&bh->b_count), 0);
}

TEST(BufferHeads, SyncDirtyBuffer)
{
    bufdev d(1 << 20, 12);
    struct buffer_head *bh = __bread_gfp(&d.bdev, 7, 4096, 0);
    ASSERT_NE(bh, nullptr);
    int bios = d.bios;
    EXPECT_EQ(sync_dirty_buffer(bh), 0); // clean: no I/O
    EXPECT_EQ(d.bios, bios);

    memset(bh_data(bh), 0x5a, 4096);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), 0);
    EXPECT_EQ(d.bios, bios + 1);
    EXPECT_EQ(d.image[7 * 4096 + 100], 0x5a);
    EXPECT_FALSE(buffer_dirty(bh));

    // Dirty but mapped nowhere: -EIO, and it stays clean.
    mark_buffer_dirty(bh);
    clear_buffer_mapped(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
    EXPECT_FALSE(buffer_dirty(bh));
    set_buffer_mapped(bh);
    brelse(bh);
}

namespace {

// A file of 16 blocks of 1 KiB: blocks 0-7 at device block 100 onwards,
// 8-13 at device block 300 onwards, 14-15 a hole.
int split_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    bh->b_bdev = I_BDEV_of(inode);
    if (iblock < 8) {
        bh->b_blocknr = 100 + iblock;
        bh->b_size = std::min<size_t>(bh->b_size, (8 - iblock) << 10);
    } else if (iblock < 14) {
        bh->b_blocknr = 300 + iblock - 8;
        bh->b_size = std::min<size_t>(bh->b_size, (14 - iblock) << 10);
    } else {
        return 0;
    }
    set_buffer_mapped(bh);
    return 0;
}

} // namespace

TEST(MultiPageRead, ContiguousFoliesShareOneBio)
{
    bufdev d(1 << 20, 12);
    bufdev_readahead(d, 10, 4, identity_get_block);
    EXPECT_EQ(d.bios, 1);
    ASSERT_EQ(d.bio_log.size(), 1u);
    EXPECT_EQ(d.bio_log[0].first, 80u);
    EXPECT_EQ(d.bio_log[0].second, 4u * 4096);
    for (pgoff_t i = 10; i < 14; i++) {
        struct folio *folio = d.folio(i);
        EXPECT_TRUE(PageUptodate(&folio->page) && !PageLocked(&folio->page));
        EXPECT_TRUE(folio_matches(folio, i * 4096));
        EXPECT_EQ(folio_buffers(folio), nullptr); // no buffers needed
        folio_put(folio);
    }
}

TEST(MultiPageRead, ExtentsAndHoles)
{
    bufdev d(1 << 20, 10);
    d.inode.i_size = 16 << 10;
    bufdev_readahead(d, 0, 4, split_get_block);
    // Pages 0 and 1 in one bio from block 100; page 2 is not next to
    // them on the disk and starts another at block 300, which page 3
    // continues up to its hole (zeroed, and the bio sent at once).
    ASSERT_EQ(d.bio_log.size(), 2u);
    EXPECT_EQ(d.bio_log[0].first, 200u);
    EXPECT_EQ(d.bio_log[0].second, 2u * 4096);
    EXPECT_EQ(d.bio_log[1].first, 600u);
    EXPECT_EQ(d.bio_log[1].second, 4096u + 2048);
    struct folio *f1 = d.folio(1), *f3 = d.folio(3);
    EXPECT_TRUE(folio_matches(f1, 100 * 1024 + 4096));
    EXPECT_TRUE(PageUptodate(&f3->page));
    EXPECT_TRUE(folio_matches(f3, 304 * 1024, 2048));
    EXPECT_TRUE(all_zero(folio_data(f3) + 2048, 2048));
    folio_put(f1);
    folio_put(f3);
}

// fsync of a buffer-based file: what it writes and waits for, which error
// wins, and when the inode and the device cache are flushed.
namespace {
struct FsyncCalls {
    int write_error, meta_error, file_error;
    int meta_calls, flush_calls;
} fsync_calls;
} // namespace

int file_write_and_wait_range(struct file *, loff_t, loff_t) { return fsync_calls.write_error; }
int sync_inode_metadata(struct inode *, int wait)
{
    EXPECT_EQ(wait, 1);
    fsync_calls.meta_calls++;
    return fsync_calls.meta_error;
}
int file_check_and_advance_wb_err(struct file *) { return fsync_calls.file_error; }
int blkdev_issue_flush(struct block_device *)
{
    fsync_calls.flush_calls++;
    return 0;
}

TEST(BuffersFsync, ErrorsInodeAndFlush)
{
    struct Case {
        const char *what;
        int write_error, meta_error, file_error;
        unsigned long state;
        bool datasync;
        int ret, meta_calls;
    } cases[] = {
        {"clean inode", 0, 0, 0, 0, false, 0, 0},
        {"dirty inode", 0, 0, 0, I_DIRTY_SYNC, false, 0, 1},
        {"data sync skips a time-only change", 0, 0, 0, I_DIRTY_SYNC | I_DIRTY_TIME, true, 0, 0},
        {"data sync writes a size change", 0, 0, 0, I_DIRTY_DATASYNC, true, 0, 1},
        {"write-back error returned at once", -EIO, -ENOSPC, 0, I_DIRTY_SYNC, false, -EIO, 0},
        {"inode error before the file's", 0, -ENOSPC, -EIO, I_DIRTY_SYNC, false, -ENOSPC, 1},
        {"file error", 0, 0, -EIO, I_DIRTY_SYNC, false, -EIO, 1},
    };
    for (const Case &c : cases) {
        bufdev d(1 << 20, 10);
        struct super_block sb{};
        sb.s_bdev = &d.bdev;
        d.inode.i_sb = &sb;
        d.inode.i_state = c.state;
        struct file file{};
        file.f_mapping = d.inode.i_mapping;
        fsync_calls = {c.write_error, c.meta_error, c.file_error, 0, 0};
        EXPECT_EQ(generic_buffers_fsync(&file, 0, LLONG_MAX, c.datasync), c.ret) << c.what;
        EXPECT_EQ(fsync_calls.meta_calls, c.meta_calls) << c.what;
        // The device cache is flushed only after a clean result.
        EXPECT_EQ(fsync_calls.flush_calls, c.ret ? 0 : 1) << c.what;
        fsync_calls = {c.write_error, c.meta_error, c.file_error, 0, 0};
        EXPECT_EQ(generic_buffers_fsync_noflush(&file, 0, LLONG_MAX, c.datasync), c.ret) << c.what;
        EXPECT_EQ(fsync_calls.flush_calls, 0) << c.what;
    }
}
