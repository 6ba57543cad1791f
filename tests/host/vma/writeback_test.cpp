// Writeback of ranges and the reporting of write-back errors: once per
// opener through the error sequence, once in all through the flags.
#include "vma_env.h"
#include "pagecache_env.h"
#include <norix/writeback.h>
#include <gtest/gtest.h>

namespace {

void dirty_pages(TestFile &f, pgoff_t first, pgoff_t last)
{
    for (pgoff_t i = first; i <= last; i++) {
        struct folio *folio = f.read_page(i);
        ASSERT_NE(folio, nullptr);
        folio_mark_dirty(folio);
        folio_put(folio);
    }
}


// The counters move only on transitions that happen: dirtying twice counts
// once; a redirtied folio is dirty again but not dirtied again; writeback
// moves the page from dirty to written and the mapping in and out of the
// context's count of mappings under writeback.
TEST(Writeback, DirtyAndWritebackCounters)
{
    TestFile f(16 * PAGE_SIZE, 0);
    struct bdi_writeback *wb = &f.inode()->i_bdi->wb;
    struct folio *folio = f.read_page(1);
    ASSERT_NE(folio, nullptr);
    long dirty0 = node_item(NR_FILE_DIRTY), dirtied0 = node_item(NR_DIRTIED);
    long written0 = node_item(NR_WRITTEN), wbpages0 = node_item(NR_WRITEBACK);
    u64 write_bytes0 = current->ioac.write_bytes, cancelled0 = current->ioac.cancelled_write_bytes;
    auto wbstat = [&](enum wb_stat_item i) { return percpu_counter_sum(&wb->stat[i]); };

    EXPECT_TRUE(folio_mark_dirty(folio));
    EXPECT_FALSE(folio_mark_dirty(folio));
    EXPECT_EQ(node_item(NR_FILE_DIRTY), dirty0 + 1);
    EXPECT_EQ(node_item(NR_DIRTIED), dirtied0 + 1);
    EXPECT_EQ(wbstat(WB_RECLAIMABLE), 1);
    EXPECT_EQ(wbstat(WB_DIRTIED), 1);
    EXPECT_EQ(current->ioac.write_bytes, write_bytes0 + PAGE_SIZE);

    folio_lock(folio);
    EXPECT_TRUE(folio_clear_dirty_for_io(folio));
    EXPECT_EQ(node_item(NR_FILE_DIRTY), dirty0);
    EXPECT_EQ(wbstat(WB_RECLAIMABLE), 0);
    struct writeback_control wbc = {};
    EXPECT_TRUE(folio_redirty_for_writepage(&wbc, folio));
    EXPECT_EQ(wbc.pages_skipped, 1);
    EXPECT_EQ(node_item(NR_FILE_DIRTY), dirty0 + 1);
    EXPECT_EQ(node_item(NR_DIRTIED), dirtied0 + 1);
    EXPECT_EQ(wbstat(WB_DIRTIED), 1);
    EXPECT_TRUE(folio_clear_dirty_for_io(folio));

    EXPECT_FALSE(__folio_start_writeback(folio, false));
    EXPECT_TRUE(__folio_start_writeback(folio, false));
    EXPECT_EQ(node_item(NR_WRITEBACK), wbpages0 + 1);
    EXPECT_EQ(wbstat(WB_WRITEBACK), 1);
    EXPECT_EQ(atomic_read(&wb->writeback_inodes), 1);
    folio_unlock(folio);
    folio_end_writeback(folio);
    EXPECT_EQ(node_item(NR_WRITEBACK), wbpages0);
    EXPECT_EQ(node_item(NR_WRITTEN), written0 + 1);
    EXPECT_EQ(wbstat(WB_WRITEBACK), 0);
    EXPECT_EQ(wbstat(WB_WRITTEN), 1);
    EXPECT_EQ(atomic_read(&wb->writeback_inodes), 0);
    EXPECT_EQ(folio_wait_writeback_killable(folio), 0);

    // Cancelling a dirty folio gives the bytes back as cancelled.
    EXPECT_TRUE(folio_mark_dirty(folio));
    __folio_cancel_dirty(folio);
    EXPECT_EQ(node_item(NR_FILE_DIRTY), dirty0);
    EXPECT_EQ(wbstat(WB_RECLAIMABLE), 0);
    EXPECT_EQ(current->ioac.cancelled_write_bytes, cancelled0 + PAGE_SIZE);
    wb_writeout_inc(wb);
    EXPECT_EQ(wbstat(WB_WRITTEN), 2);
    folio_put(folio);
}

TEST(Writeback, RangeWritesOnlyDirtyPagesInIt)
{
    TestFile f(16 * PAGE_SIZE, 0);
    dirty_pages(f, 2, 6);
    EXPECT_EQ(filemap_write_and_wait_range(f.mapping(), 3 * PAGE_SIZE, 5 * PAGE_SIZE - 1), 0);
    EXPECT_EQ(f.writes, (std::vector<pgoff_t>{3, 4}));
    EXPECT_TRUE(xa_marked(&f.mapping()->i_pages, PAGECACHE_TAG_DIRTY));
    EXPECT_EQ(filemap_fdatawrite(f.mapping()), 0);
    EXPECT_EQ(f.writes, (std::vector<pgoff_t>{3, 4, 2, 5, 6}));
    EXPECT_FALSE(xa_marked(&f.mapping()->i_pages, PAGECACHE_TAG_DIRTY));
    EXPECT_FALSE(xa_marked(&f.mapping()->i_pages, PAGECACHE_TAG_WRITEBACK));
}

TEST(Writeback, CyclicPassesResumeWhereTheLastStopped)
{
    TestFile f(16 * PAGE_SIZE, 0);
    dirty_pages(f, 2, 9);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.range_cyclic = 1;
    wbc.nr_to_write = 3;
    EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
    EXPECT_EQ(f.writes, (std::vector<pgoff_t>{2, 3, 4}));
    EXPECT_EQ(f.mapping()->writeback_index, 4UL);
    // The next pass starts at the cursor and, reaching the end, rewinds it.
    wbc.nr_to_write = 100;
    EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
    EXPECT_EQ(f.writes, (std::vector<pgoff_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(f.mapping()->writeback_index, 0UL);
    EXPECT_FALSE(xa_marked(&f.mapping()->i_pages, PAGECACHE_TAG_TOWRITE));
}

TEST(Writeback, AnErrorStopsABackgroundPassButNotAnIntegrityOne)
{
    TestFile f(16 * PAGE_SIZE, 0);
    dirty_pages(f, 0, 3);
    f.fail_writepage = -ENOSPC;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 100;
    wbc.range_end = 0x7fffffffffffffffLL;
    EXPECT_EQ(do_writepages(f.mapping(), &wbc), -ENOSPC);
    EXPECT_EQ(f.writes, std::vector<pgoff_t>{0});
    EXPECT_EQ(f.mapping()->writeback_index, 1UL); // past the failed folio
    wbc.sync_mode = WB_SYNC_ALL;
    EXPECT_EQ(do_writepages(f.mapping(), &wbc), -ENOSPC);
    EXPECT_EQ(f.writes, (std::vector<pgoff_t>{0, 1, 2, 3}));
    // The failures are kept for fsync.
    EXPECT_EQ(filemap_check_errors(f.mapping()), -ENOSPC);
    f.fail_writepage = 0;
}

TEST(Writeback, EachOpenerSeesAnErrorOnce)
{
    TestFile f(16 * PAGE_SIZE, 0);
    struct file second;
    f.open_another(&second);
    dirty_pages(f, 0, 1);
    f.next_write_error = -EIO;
    // The first fsync reports the error; a second one does not.
    EXPECT_EQ(file_write_and_wait_range(f.file(), 0, 16 * PAGE_SIZE), -EIO);
    EXPECT_EQ(file_write_and_wait_range(f.file(), 0, 16 * PAGE_SIZE), 0);
    // The other opener sees it once too.
    EXPECT_EQ(file_write_and_wait_range(&second, 0, 16 * PAGE_SIZE), -EIO);
    EXPECT_EQ(file_write_and_wait_range(&second, 0, 16 * PAGE_SIZE), 0);
    // Two errors before anyone looks are reported once.
    mapping_set_error(f.mapping(), -EIO);
    mapping_set_error(f.mapping(), -ENOSPC);
    EXPECT_EQ(file_check_and_advance_wb_err(f.file()), -ENOSPC);
    EXPECT_EQ(file_check_and_advance_wb_err(f.file()), 0);
}

TEST(Writeback, LegacyFlags)
{
    TestFile f(16 * PAGE_SIZE, 0);
    struct address_space *m = f.mapping();
    mapping_set_error(m, -ENOSPC);
    mapping_set_error(m, -EIO);
    // Keep-errors variants report without consuming; -EIO wins.
    EXPECT_EQ(filemap_fdatawait_keep_errors(m), -EIO);
    EXPECT_EQ(filemap_fdatawait_keep_errors(m), -EIO);
    // An empty range consumes nothing.
    EXPECT_EQ(filemap_write_and_wait_range(m, 10, 5), 0);
    // An empty mapping still reports and clears.
    EXPECT_EQ(filemap_write_and_wait_range(m, 0, 100), -EIO);
    EXPECT_EQ(filemap_check_errors(m), 0);
    // A device that does not write back: nothing is written.
    dirty_pages(f, 0, 0);
    f.inode()->i_bdi = nullptr;
    EXPECT_EQ(filemap_fdatawrite(m), 0);
    EXPECT_TRUE(f.writes.empty());
    struct folio *folio = filemap_get_folio(m, 0);
    ClearPageDirty(&folio->page);
    folio_put(folio);
}

} // namespace
