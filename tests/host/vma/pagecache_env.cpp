// The test file's operations and large folios for the index tests.
#include "pagecache_env.h"
#include <norix/highmem.h>
#include <norix/writeback.h>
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
    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    if (f->next_write_error) {
        mapping_set_error(folio->mapping, f->next_write_error);
        f->next_write_error = 0;
    }
    folio_end_writeback(folio);
    return 0;
}

static const struct address_space_operations test_aops = {
    .writepage = test_writepage,
    .read_folio = test_read_folio,
    .readahead = test_readahead,
};
static const struct file_operations test_fops = {};

long free_frame_count();

TestFile::TestFile(loff_t size, unsigned int ra_pages)
{
    free_frame_count(); // sets the test memory up on first use
    memset(&inode_, 0, sizeof(inode_));
    memset(&file_, 0, sizeof(file_));
    address_space_init_once(&inode_.i_data);
    inode_.i_mode = S_IFREG;
    inode_.i_size = size;
    spin_lock_init(&inode_.i_lock);
    inode_.i_mapping = &inode_.i_data;
    bdi_ = {ra_pages, 32, BDI_CAP_WRITEBACK};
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

TestFile::~TestFile() { truncate_inode_pages(&inode_.i_data, 0); }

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

