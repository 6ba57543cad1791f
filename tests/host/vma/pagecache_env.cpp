// The test file's operations and large folios for the index tests.
#include "pagecache_env.h"
#include <norix/highmem.h>
#include <norix/writeback.h>
#include <norix/uio.h>
#include <cstring>
#include <cstdlib>

static TestFile *owner_of(struct address_space *mapping)
{
    return *reinterpret_cast<TestFile **>(&mapping->i_private_data);
}

static void fill(struct folio *folio)
{
    for (long i = 0; i < folio_nr_pages(folio); i++)
        memset(page_address(folio_page(folio, i)), TestFile::pattern(folio->index + i), PAGE_SIZE);
    SetPageUptodate(&folio->page);
}

static int test_read_folio(struct file *file, struct folio *folio)
{
    owner_of(folio->mapping)->reads.push_back(folio->index);
    fill(folio);
    folio_unlock(folio);
    return 0;
}

static void test_readahead(struct readahead_control *rac)
{
    struct folio *folio;
    while ((folio = readahead_folio(rac)) != nullptr) {
        owner_of(folio->mapping)->reads.push_back(folio->index);
        fill(folio);
        folio_unlock(folio);
    }
}

static int test_writepage(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    TestFile *f = owner_of(folio->mapping);
    f->writes.push_back(folio->index);
    if (f->fail_writepage) {
        folio_unlock(folio);
        return f->fail_writepage;
    }
    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    if (f->next_write_error) {
        mapping_set_error(folio->mapping, f->next_write_error);
        f->next_write_error = 0;
    }
    folio_end_writeback(folio);
    return 0;
}

// The page at pos is locked; a partial write to a page beyond the end of
// the file zeroes the rest of it, one inside the file reads it first and
// zeroes what lies beyond the end.
static int test_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                            struct page **pagep, void **fsdata)
{
    struct folio *folio =
        __filemap_get_folio(mapping, (pgoff_t)(pos >> PAGE_SHIFT), FGF_WRITE_BEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(folio))
        return (int)PTR_ERR(folio);
    *pagep = &folio->page;
    if (PageUptodate(&folio->page) || len == PAGE_SIZE)
        return 0;
    size_t from = (size_t)(pos & (PAGE_SIZE - 1));
    loff_t size = i_size_read(mapping->host);
    if (folio_pos(folio) >= size) {
        folio_zero_range(folio, 0, from);
        folio_zero_range(folio, from + len, PAGE_SIZE - from - len);
        return 0;
    }
    owner_of(mapping)->reads.push_back(folio->index);
    fill(folio);
    if (size - folio_pos(folio) < (loff_t)PAGE_SIZE)
        folio_zero_range(folio, (size_t)(size - folio_pos(folio)), PAGE_SIZE - (size_t)(size - folio_pos(folio)));
    return 0;
}

// A short copy into a page that is not up to date is refused (0): the
// caller retries with what it can copy.
static int test_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned copied, struct page *page, void *fsdata)
{
    struct folio *folio = page_folio(page);
    if (!PageUptodate(&folio->page)) {
        if (copied < len)
            copied = 0;
        else
            SetPageUptodate(&folio->page);
    }
    if (copied && pos + copied > i_size_read(mapping->host))
        i_size_write(mapping->host, pos + copied);
    if (copied)
        folio_mark_dirty(folio);
    folio_unlock(folio);
    folio_put(folio);
    return (int)copied;
}

static ssize_t test_direct_io(struct kiocb *iocb, struct iov_iter *iter)
{
    TestFile *f = owner_of(iocb->ki_filp->f_mapping);
    size_t n = iov_iter_count(iter);
    if (iov_iter_rw(iter) == ITER_SOURCE) {
        f->direct_writes.push_back(iocb->ki_pos);
        iov_iter_advance(iter, n);
        return (ssize_t)n;
    }
    if (f->direct_read_limit && n > f->direct_read_limit)
        n = f->direct_read_limit;
    for (size_t done = 0; done < n; done++) {
        unsigned char c = TestFile::pattern((pgoff_t)((iocb->ki_pos + (loff_t)done) >> PAGE_SHIFT));
        if (copy_to_iter(&c, 1, iter) != 1)
            return done ? (ssize_t)done : -EFAULT;
    }
    return (ssize_t)n;
}

static const struct address_space_operations test_aops = {
    .writepage = test_writepage,
    .read_folio = test_read_folio,
    .readahead = test_readahead,
    .write_begin = test_write_begin,
    .write_end = test_write_end,
    .direct_IO = test_direct_io,
};
static const struct file_operations test_fops = {};

long free_frame_count();

TestFile::TestFile(loff_t size, unsigned int ra_pages)
{
    free_frame_count(); // sets the test memory up on first use
    memset(&inode_, 0, sizeof(inode_));
    memset(&file_, 0, sizeof(file_));
    address_space_init_once(&inode_.i_data);
    memset(&sb_, 0, sizeof(sb_));
    sb_.s_maxbytes = 0x7fffffffffffffffLL;
    inode_.i_sb = &sb_;
    init_rwsem(&inode_.i_rwsem);
    inode_.i_mode = S_IFREG;
    inode_.i_size = size;
    spin_lock_init(&inode_.i_lock);
    inode_.i_mapping = &inode_.i_data;
    bdi_ = {};
    bdi_.ra_pages = ra_pages;
    bdi_.io_pages = 32;
    bdi_.capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    // The context's counters, as bdi_init sets them up; it is never registered.
    EXPECT_EQ(percpu_counter_init_many(bdi_.wb.stat, 0, GFP_KERNEL, NR_WB_STAT_ITEMS), 0);
    // And what dirty throttling reads: the context's device, estimates
    // and share of writeouts, and the global domain they count in.
    bdi_.wb.bdi = &bdi_;
    INIT_LIST_HEAD(&bdi_.wb.b_dirty);
    INIT_LIST_HEAD(&bdi_.wb.b_io);
    INIT_LIST_HEAD(&bdi_.wb.b_more_io);
    INIT_LIST_HEAD(&bdi_.wb.b_dirty_time);
    spin_lock_init(&bdi_.wb.list_lock);
    spin_lock_init(&bdi_.wb.work_lock);
    bdi_.wb.bw_time_stamp = jiffies;
    bdi_.wb.write_bandwidth = bdi_.wb.avg_write_bandwidth = INIT_BW;
    bdi_.wb.dirty_ratelimit = bdi_.wb.balanced_dirty_ratelimit = INIT_BW;
    bdi_.max_ratio = 100 * BDI_RATIO_SCALE;
    bdi_.max_prop_frac = FPROP_FRAC_BASE;
    EXPECT_EQ(fprop_local_init_percpu(&bdi_.wb.completions, GFP_KERNEL), 0);
    static const bool domain_ready = wb_domain_init(&global_wb_domain, GFP_KERNEL) == 0;
    EXPECT_TRUE(domain_ready);
    inode_.i_bdi = &bdi_;
    inode_.i_data.host = &inode_;
    inode_.i_data.a_ops = &test_aops;
    inode_.i_data.gfp_mask = GFP_KERNEL;
    *reinterpret_cast<TestFile **>(&inode_.i_data.i_private_data) = this;
    open_another(&file_);
    file_.f_ra.ra_pages = ra_pages;
}

void TestFile::open_another(struct file *f)
{
    memset(f, 0, sizeof(*f));
    atomic_long_set(&f->f_count, 1);
    spin_lock_init(&f->f_lock);
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_inode = &inode_;
    f->f_mapping = &inode_.i_data;
    f->f_op = &test_fops;
    f->f_wb_err = errseq_sample(&inode_.i_data.wb_err);
    file_ra_state_init(&f->f_ra, &inode_.i_data);
}

TestFile::~TestFile()
{
    truncate_inode_pages(&inode_.i_data, 0);
    percpu_counter_destroy_many(bdi_.wb.stat, NR_WB_STAT_ITEMS);
    fprop_local_destroy_percpu(&bdi_.wb.completions);
}

struct folio *TestFile::read_page(pgoff_t index)
{
    struct address_space *m = mapping();
    struct folio *folio = filemap_get_folio(m, index);
    if (IS_ERR(folio)) {
        page_cache_sync_readahead(m, &file_.f_ra, &file_, index, 1);
        folio = filemap_get_folio(m, index);
        if (IS_ERR(folio))
            return nullptr;
    }
    if (folio_test_readahead(folio))
        page_cache_async_readahead(m, &file_.f_ra, &file_, folio, index, 1);
    file_.f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
    return folio;
}


// The test files have no place in a tree: their warnings print no path.
char *file_path(struct file *file, char *buf, int buflen) { return (char *)ERR_PTR(-ENOENT); }
