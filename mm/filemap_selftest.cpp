// Boot self-check of the page cache, run only with "pagecache_selftest" on
// the command line: a file whose pages read back as a pattern of their
// index, driven through readahead, truncation and writeback with an error.
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/readahead.h>
#include <norix/writeback.h>
#include <norix/swap.h>
#include <norix/slab.h>
#include <norix/highmem.h>
#include <norix/printk.h>
#include <norix/init.h>

static bool pagecache_selftest_enabled;

static int __init early_pagecache_selftest(char *arg)
{
    pagecache_selftest_enabled = true;
    return 0;
}
early_param("pagecache_selftest", early_pagecache_selftest);

struct selftest_file {
    struct inode inode;
    struct file file;
    struct file second;
    struct backing_dev_info bdi;
    unsigned int reads;
    int next_write_error;
};

static struct selftest_file *file_of(struct address_space *mapping)
{
    return container_of(mapping, struct selftest_file, inode.i_data);
}

static unsigned char pattern(pgoff_t index) { return (unsigned char)(0x40 + index); }

static void fill(struct folio *folio)
{
    void *kaddr = kmap_local_page(&folio->page);
    memset(kaddr, pattern(folio->index), PAGE_SIZE);
    kunmap_local(kaddr);
    SetPageUptodate(&folio->page);
}

static int selftest_read_folio(struct file *file, struct folio *folio)
{
    file_of(folio->mapping)->reads++;
    fill(folio);
    folio_unlock(folio);
    return 0;
}

static void selftest_readahead(struct readahead_control *rac)
{
    struct folio *folio;
    while ((folio = readahead_folio(rac)) != nullptr) {
        file_of(folio->mapping)->reads++;
        fill(folio);
        folio_unlock(folio);
    }
}

static int selftest_writepage(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    struct selftest_file *f = file_of(folio->mapping);
    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    if (f->next_write_error) {
        mapping_set_error(folio->mapping, f->next_write_error);
        f->next_write_error = 0;
    }
    folio_end_writeback(folio);
    return 0;
}

static const struct address_space_operations selftest_aops = {
    .writepage = selftest_writepage,
    .read_folio = selftest_read_folio,
    .readahead = selftest_readahead,
};
static const struct file_operations selftest_fops = {};

static void open_file(struct selftest_file *f, struct file *file)
{
    memset(file, 0, sizeof(*file));
    atomic_long_set(&file->f_count, 1);
    spin_lock_init(&file->f_lock);
    file->f_mode = FMODE_READ | FMODE_WRITE;
    file->f_inode = &f->inode;
    file->f_mapping = &f->inode.i_data;
    file->f_op = &selftest_fops;
    file->f_wb_err = errseq_sample(&f->inode.i_data.wb_err);
    file_ra_state_init(&file->f_ra, &f->inode.i_data);
}

static struct folio *read_page(struct selftest_file *f, pgoff_t index)
{
    struct address_space *m = &f->inode.i_data;
    struct folio *folio = filemap_get_folio(m, index);
    if (IS_ERR(folio)) {
        page_cache_sync_readahead(m, &f->file.f_ra, &f->file, index, 1);
        folio = filemap_get_folio(m, index);
        if (IS_ERR(folio))
            return nullptr;
    }
    if (folio_test_readahead(folio))
        page_cache_async_readahead(m, &f->file.f_ra, &f->file, folio, index, 1);
    f->file.f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
    return folio;
}

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            pr_err("pagecache selftest: %s failed at line %d\n", #cond, __LINE__);        \
            failures++;                                                                   \
        }                                                                                 \
    } while (0)

static int run_selftest(struct selftest_file *f)
{
    struct address_space *m = &f->inode.i_data;
    int failures = 0;

    // A sequential stream ramps its window up to the device's maximum.
    static const struct {
        pgoff_t start;
        unsigned int size, async;
    } windows[] = {{0, 4, 3}, {4, 8, 8}, {12, 16, 16}, {28, 32, 32}};
    unsigned int w = 0;
    for (pgoff_t i = 0; i < 40; i++) {
        struct folio *folio = read_page(f, i);
        CHECK(folio);
        if (!folio)
            return failures;
        unsigned char *p = (unsigned char *)kmap_local_page(&folio->page);
        CHECK(p[0] == pattern(i) && p[PAGE_SIZE - 1] == pattern(i));
        kunmap_local(p);
        folio_put(folio);
        struct file_ra_state *ra = &f->file.f_ra;
        if (w < ARRAY_SIZE(windows) && ra->start == windows[w].start) {
            CHECK(ra->size == windows[w].size && ra->async_size == windows[w].async);
            w++;
        }
    }
    CHECK(w == ARRAY_SIZE(windows));
    // Readahead stops at the end of the 64-page file.
    CHECK(f->reads == 64);

    // Truncation inside a page zeroes its tail and drops what follows.
    truncate_setsize(&f->inode, 5 * PAGE_SIZE + 100);
    CHECK(m->nrpages == 6);
    struct folio *folio = filemap_get_folio(m, 5);
    CHECK(!IS_ERR(folio));
    if (!IS_ERR(folio)) {
        unsigned char *p = (unsigned char *)kmap_local_page(&folio->page);
        CHECK(p[99] == pattern(5) && p[100] == 0 && p[PAGE_SIZE - 1] == 0);
        kunmap_local(p);
        folio_put(folio);
    }

    // A write-back error is reported once to each opener.
    for (pgoff_t i = 0; i < 2; i++) {
        folio = filemap_get_folio(m, i);
        if (!IS_ERR(folio)) {
            folio_mark_dirty(folio);
            folio_put(folio);
        }
    }
    f->next_write_error = -EIO;
    CHECK(file_write_and_wait_range(&f->file, 0, 0x7fffffffffffffffLL) == -EIO);
    CHECK(file_write_and_wait_range(&f->file, 0, 0x7fffffffffffffffLL) == 0);
    CHECK(file_write_and_wait_range(&f->second, 0, 0x7fffffffffffffffLL) == -EIO);
    CHECK(file_write_and_wait_range(&f->second, 0, 0x7fffffffffffffffLL) == 0);

    truncate_inode_pages_final(m);
    CHECK(m->nrpages == 0);
    return failures;
}

static int __init pagecache_selftest(void)
{
    if (!pagecache_selftest_enabled)
        return 0;

    auto *f = (struct selftest_file *)kzalloc(sizeof(struct selftest_file), GFP_KERNEL);
    if (!f) {
        pr_err("pagecache selftest: no memory\n");
        return -ENOMEM;
    }
    address_space_init_once(&f->inode.i_data);
    f->inode.i_mode = S_IFREG;
    f->inode.i_size = 64 * PAGE_SIZE;
    spin_lock_init(&f->inode.i_lock);
    f->inode.i_mapping = &f->inode.i_data;
    f->inode.i_data.host = &f->inode;
    f->inode.i_data.a_ops = &selftest_aops;
    f->inode.i_data.gfp_mask = GFP_HIGHUSER_MOVABLE;
    f->bdi = {32, 32, BDI_CAP_WRITEBACK};
    f->inode.i_bdi = &f->bdi;
    open_file(f, &f->file);
    open_file(f, &f->second);

    int failures = run_selftest(f);
    lru_add_drain();
    kfree(f);
    if (failures)
        pr_err("pagecache selftest: %d failures\n", failures);
    else
        pr_info("pagecache selftest: passed\n");
    return 0;
}
late_initcall(pagecache_selftest);
