// Boot self-check of the page cache, run only with "pagecache_selftest" on
// the command line: a file whose pages read back as a pattern of their
// index, driven through readahead, buffered reads and writes, faults of a
// shared mapping of it, truncation, writeback with an error and the folio
// lock's hand-off.
#include <norix/fcntl.h>
#include <norix/pagemap.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/pagevec.h>
#include <norix/readahead.h>
#include <norix/writeback.h>
#include <norix/swap.h>
#include <norix/slab.h>
#include <norix/highmem.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/gup.h>
#include <norix/mman.h>
#include <norix/mmap_lock.h>
#include <norix/kthread.h>
#include <norix/completion.h>
#include <norix/delay.h>
#include <norix/sched.h>
#include "../fs/mount.h"

static bool pagecache_selftest_enabled;

static int __init early_pagecache_selftest(char *arg)
{
    pagecache_selftest_enabled = true;
    return 0;
}
early_param("pagecache_selftest", early_pagecache_selftest);

struct selftest_file {
    struct super_block sb;
    // A real mount of its own, with no flags, for the checks made on the
    // path: write access counts live in the mount around the vfsmount.
    struct mount *mount;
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

// A partial write to a page past the end of the file zeroes the rest of
// the page; one inside the file reads the page first.
static int selftest_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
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
    if (folio_pos(folio) >= i_size_read(mapping->host)) {
        folio_zero_range(folio, 0, from);
        folio_zero_range(folio, from + len, PAGE_SIZE - from - len);
    } else {
        file_of(mapping)->reads++;
        fill(folio);
    }
    return 0;
}

static int selftest_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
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

static const struct address_space_operations selftest_aops = {
    .writepage = selftest_writepage,
    .read_folio = selftest_read_folio,
    .readahead = selftest_readahead,
    .write_begin = selftest_write_begin,
    .write_end = selftest_write_end,
};
static const struct file_operations selftest_fops = {
    .mmap = generic_file_mmap,
};

static void open_file(struct selftest_file *f, struct file *file)
{
    memset(file, 0, sizeof(*file));
    atomic_long_set(&file->f_count, 1);
    spin_lock_init(&file->f_lock);
    file->f_mode = FMODE_READ | FMODE_WRITE;
    // No dentry to keep access times on.
    file->f_flags = O_NOATIME;
    file->f_path.mnt = &f->mount->mnt;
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

static ssize_t kernel_rw(struct selftest_file *f, loff_t pos, void *buf, size_t len, bool write)
{
    struct kiocb iocb = {};
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iocb.ki_filp = &f->file;
    iocb.ki_pos = pos;
    iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
    return write ? generic_file_write_iter(&iocb, &it) : generic_file_read_iter(&iocb, &it);
}

// Buffered reads and writes through the cache, across pages and the end.
static int check_buffered(struct selftest_file *f)
{
    int failures = 0;
    static unsigned char buf[3 * PAGE_SIZE];

    // A read across a page edge sees both pages' patterns.
    CHECK(kernel_rw(f, 3 * PAGE_SIZE - 2, buf, 4, false) == 4);
    CHECK(buf[1] == pattern(2) && buf[2] == pattern(3));
    // A small write inside a page keeps the rest of it.
    static const unsigned char x[3] = {1, 2, 3};
    CHECK(kernel_rw(f, PAGE_SIZE + 10, (void *)x, 3, true) == 3);
    CHECK(kernel_rw(f, PAGE_SIZE + 9, buf, 5, false) == 5);
    CHECK(buf[0] == pattern(1) && buf[1] == 1 && buf[3] == 3 && buf[4] == pattern(1));
    // Writing past the end grows the file; the new last page is zero
    // beyond the data, and a read stops at the end.
    loff_t end = i_size_read(&f->inode);
    memset(buf, 0x99, sizeof(buf));
    CHECK(kernel_rw(f, end + 100, buf, PAGE_SIZE, true) == (ssize_t)PAGE_SIZE);
    CHECK(i_size_read(&f->inode) == end + 100 + (loff_t)PAGE_SIZE);
    memset(buf, 0xee, sizeof(buf));
    CHECK(kernel_rw(f, end, buf, sizeof(buf), false) == 100 + (ssize_t)PAGE_SIZE);
    CHECK(buf[0] == 0 && buf[99] == 0 && buf[100] == 0x99 && buf[PAGE_SIZE + 99] == 0x99);
    CHECK(buf[PAGE_SIZE + 100] == 0xee);
    struct folio *folio = filemap_get_folio(&f->inode.i_data, (pgoff_t)(end >> PAGE_SHIFT) + 1);
    CHECK(!IS_ERR(folio));
    if (!IS_ERR(folio)) {
        unsigned char *p = (unsigned char *)kmap_local_page(&folio->page);
        CHECK(p[99] == 0x99 && p[100] == 0 && p[PAGE_SIZE - 1] == 0);
        kunmap_local(p);
        CHECK(PageDirty(&folio->page));
        folio_put(folio);
    }
    // Back to the old size for what follows.
    truncate_setsize(&f->inode, end);
    return failures;
}

static bool page_mapped_at(struct mm_struct *mm, unsigned long addr)
{
    mmap_read_lock(mm);
    struct vm_area_struct *vma = find_vma(mm, addr);
    struct page *page = vma ? follow_page(vma, addr, FOLL_GET) : nullptr;
    mmap_read_unlock(mm);
    if (IS_ERR_OR_NULL(page))
        return false;
    put_page(page);
    return true;
}

#define MAP_BASE 0x20000000UL

// A shared mapping of the file: a read fault maps its cached neighbours,
// a write dirties the folio, truncation unmaps what it removes.
static int check_mapped(struct selftest_file *f)
{
    struct mm_struct *mm = current->mm;
    int failures = 0;
    unsigned char c = 0;

    unsigned long addr = vm_mmap_pgoff(&f->file, MAP_BASE, 64 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                       MAP_SHARED | MAP_FIXED, 0);
    CHECK(addr == MAP_BASE);
    if (addr != MAP_BASE)
        return failures;

    CHECK(get_user(c, (unsigned char *)(MAP_BASE + 5 * PAGE_SIZE)) == 0 && c == pattern(5));
    CHECK(page_mapped_at(mm, MAP_BASE) && page_mapped_at(mm, MAP_BASE + 15 * PAGE_SIZE));
    CHECK(!page_mapped_at(mm, MAP_BASE + 16 * PAGE_SIZE));

    struct folio *folio = filemap_get_folio(&f->inode.i_data, 2);
    CHECK(!IS_ERR(folio) && !PageDirty(&folio->page));
    CHECK(put_user((unsigned char)0x5c, (unsigned char *)(MAP_BASE + 2 * PAGE_SIZE + 7)) == 0);
    if (!IS_ERR(folio)) {
        CHECK(PageDirty(&folio->page));
        unsigned char *p = (unsigned char *)kmap_local_page(&folio->page);
        CHECK(p[7] == 0x5c);
        p[7] = pattern(2);
        kunmap_local(p);
        folio_put(folio);
    }

    // Truncation inside a page zeroes its tail, drops what follows and
    // unmaps it: an access there now fails.
    CHECK(get_user(c, (unsigned char *)(MAP_BASE + 12 * PAGE_SIZE)) == 0);
    truncate_setsize(&f->inode, 5 * PAGE_SIZE + 100);
    CHECK(!page_mapped_at(mm, MAP_BASE + 12 * PAGE_SIZE));
    CHECK(get_user(c, (unsigned char *)(MAP_BASE + 12 * PAGE_SIZE)) == -EFAULT);
    CHECK(get_user(c, (unsigned char *)(MAP_BASE + 5 * PAGE_SIZE + 99)) == 0 && c == pattern(5));
    CHECK(get_user(c, (unsigned char *)(MAP_BASE + 5 * PAGE_SIZE + 100)) == 0 && c == 0);

    CHECK(vm_munmap(MAP_BASE, 64 * PAGE_SIZE) == 0);
    return failures;
}

struct handoff {
    struct folio *folio;
    struct completion locked;
    // The waiter keeps the lock until told: on another CPU it could
    // otherwise take, use and release it between the unlock and the check.
    struct completion release;
};

static int handoff_waiter(void *arg)
{
    auto *h = (struct handoff *)arg;
    folio_lock(h->folio);
    complete(&h->locked);
    wait_for_completion(&h->release);
    folio_unlock(h->folio);
    return 0;
}

// With no unfairness allowed, an unlock hands the lock to the waiter: the
// unlocker cannot take it back at once.
static int check_lock_handoff(struct selftest_file *f)
{
    int failures = 0;
    struct handoff h;
    h.folio = filemap_get_folio(&f->inode.i_data, 0);
    CHECK(!IS_ERR(h.folio));
    if (IS_ERR(h.folio))
        return failures;
    init_completion(&h.locked);
    init_completion(&h.release);
    unsigned int saved = sysctl_page_lock_unfairness;
    sysctl_page_lock_unfairness = 0;

    folio_lock(h.folio);
    // A waiter that took the lock without sleeping leaves the mark set, so
    // an old mark would say nothing of this waiter. Nobody else waits on
    // this file's folios: drop it, and a mark seen below is the waiter's,
    // set under the queue lock together with its queueing.
    clear_page_flag(&h.folio->page, PG_waiters);
    struct task_struct *t = kthread_run(handoff_waiter, &h, "pagecache_lock");
    CHECK(!IS_ERR(t));
    if (!IS_ERR(t)) {
        for (int i = 0; i < 5000 && !test_page_flag(&h.folio->page, PG_waiters); i++)
            msleep(1);
        CHECK(test_page_flag(&h.folio->page, PG_waiters));
        folio_unlock(h.folio);
        bool taken_back = folio_trylock(h.folio);
        CHECK(!taken_back);
        if (taken_back)
            folio_unlock(h.folio);
        wait_for_completion(&h.locked);
        complete(&h.release);
    } else {
        folio_unlock(h.folio);
    }
    folio_lock(h.folio);
    folio_unlock(h.folio);
    sysctl_page_lock_unfairness = saved;
    folio_put(h.folio);
    return failures;
}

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

    failures += check_buffered(f);
    failures += check_lock_handoff(f);
    failures += check_mapped(f);
    CHECK(m->nrpages == 6);
    struct folio *folio;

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

struct selftest_run {
    struct selftest_file *f;
    int failures;
    struct completion done;
};

// The checks run in a thread of their own with an address space to map
// the file into.
static int selftest_thread(void *arg)
{
    auto *run = (struct selftest_run *)arg;
    struct mm_struct *mm = mm_alloc();
    if (!mm) {
        run->failures = 1;
        complete(&run->done);
        return 0;
    }
    kthread_use_mm(mm);
    run->failures = run_selftest(run->f);
    kthread_unuse_mm(mm);
    mmput(mm);
    lru_add_drain();
    complete(&run->done);
    return 0;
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
    f->sb.s_maxbytes = 0x7fffffffffffffffLL;
    // Times as a real superblock keeps them: whole seconds, any year.
    f->sb.s_time_gran = 1000000000;
    f->sb.s_time_min = -TIME64_MAX - 1;
    f->sb.s_time_max = TIME64_MAX;
    // Where sync finds the inodes under writeback.
    INIT_LIST_HEAD(&f->sb.s_inodes_wb);
    spin_lock_init(&f->sb.s_inode_wblist_lock);
    f->inode.i_sb = &f->sb;
    f->mount = alloc_vfsmnt("pagecache_test");
    if (!f->mount) {
        kfree(f);
        pr_err("pagecache selftest: no memory\n");
        return -ENOMEM;
    }
    f->mount->mnt.mnt_sb = &f->sb;
    init_rwsem(&f->inode.i_rwsem);
    address_space_init_once(&f->inode.i_data);
    f->inode.i_mode = S_IFREG;
    // A write past a second's boundary updates the times through these.
    f->inode.i_op = &empty_iops;
    // No set-id bits or security attributes: writes have nothing to strip.
    f->inode.i_flags |= S_NOSEC;
    f->inode.i_size = 64 * PAGE_SIZE;
    spin_lock_init(&f->inode.i_lock);
    INIT_LIST_HEAD(&f->inode.i_wb_list);
    f->inode.i_mapping = &f->inode.i_data;
    f->inode.i_data.host = &f->inode;
    f->inode.i_data.a_ops = &selftest_aops;
    f->inode.i_data.gfp_mask = GFP_HIGHUSER_MOVABLE;
    if (bdi_init(&f->bdi)) {
        free_vfsmnt(f->mount);
        kfree(f);
        pr_err("pagecache selftest: no memory\n");
        return 0;
    }
    f->bdi.ra_pages = 32;
    f->bdi.io_pages = 32;
    f->bdi.capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    f->inode.i_bdi = &f->bdi;
    open_file(f, &f->file);
    open_file(f, &f->second);

    struct selftest_run run = {f, 0, {}};
    init_completion(&run.done);
    struct task_struct *t = kthread_run(selftest_thread, &run, "pagecache_test");
    if (IS_ERR(t))
        run.failures = 1;
    else
        wait_for_completion(&run.done);
    wb_exit(&f->bdi.wb);
    free_vfsmnt(f->mount);
    kfree(f);
    if (run.failures)
        pr_err("pagecache selftest: %d failures\n", run.failures);
    else
        pr_info("pagecache selftest: passed\n");
    return 0;
}
late_initcall(pagecache_selftest);
