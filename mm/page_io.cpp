// Swap I/O: a swap-cache folio written to or read from its slot, on the
// device through the area's extents; and the extents of a plain swap file
// mapped from its blocks at swapon.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/vmstat.h>
#include <norix/ratelimit.h>
#include <norix/kdev_t.h>
#include <norix/printk.h>
#include <norix/bio.h>
#include <norix/sched/task.h>
#include <norix/mempool.h>
#include <norix/file.h>
#include <norix/uio.h>
#include "swap_internal.h"

sector_t swap_page_sector(struct page *page)
{
    struct swap_info_struct *si = page_swap_info(page);
    pgoff_t offset = __page_file_index(page);
    struct swap_extent *se = offset_to_swap_extent(si, offset);
    sector_t sector = se->start_block + (offset - se->start_page);
    return sector << (PAGE_SHIFT - 9);
}

static blk_opf_t wbc_to_write_flags(struct writeback_control *wbc)
{
    if (wbc->sync_mode == WB_SYNC_ALL)
        return REQ_SYNC;
    if (wbc->for_kupdate || wbc->for_background)
        return REQ_BACKGROUND;
    return 0;
}

static DEFINE_RATELIMIT_STATE(write_error_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(read_error_rs, 5 * HZ, 10);

// I/O through the file system's own operation (below).
static void swap_writepage_fs(struct page *page, struct writeback_control *wbc);
static void swap_readpage_fs(struct page *page, struct swap_iocb **plug);

void __end_swap_bio_write(struct folio *folio, int error, unsigned int major, unsigned int minor, sector_t sector)
{
    if (error) {
        // Kept dirty in the swap cache: reclaim will try again, and not
        // rotate it as if it had been written.
        folio_mark_dirty(folio);
        if (__ratelimit(&write_error_rs))
            pr_alert("Write-error on swap-device (%u:%u:%llu)\n", major, minor, (unsigned long long)sector);
        ClearPageReclaim(&folio->page);
    }
    folio_end_writeback(folio);
}

void __end_swap_bio_read(struct folio *folio, int error, unsigned int major, unsigned int minor, sector_t sector)
{
    if (!error) {
        SetPageUptodate(&folio->page);
    } else if (__ratelimit(&read_error_rs)) {
        pr_alert("Read-error on swap-device (%u:%u:%llu)\n", major, minor, (unsigned long long)sector);
    }
    // Waiters take a folio unlocked without being up to date as an error.
    folio_unlock(folio);
}

// The slot a failed bio was aimed at, for its message: by completion the
// driver has moved the bio's own position past the data.
static sector_t failed_sector(struct bio *bio, struct folio *folio)
{
    return bio->bi_status ? swap_page_sector(&folio->page) : 0;
}

void end_swap_bio_write(struct bio *bio)
{
    struct folio *folio = page_folio(bio->bi_io_vec[0].bv_page);
    dev_t dev = bio->bi_bdev->bd_dev;
    __end_swap_bio_write(folio, blk_status_to_errno(bio->bi_status), MAJOR(dev), MINOR(dev),
                         failed_sector(bio, folio));
    bio_put(bio);
}

void end_swap_bio_read(struct bio *bio)
{
    struct folio *folio = page_folio(bio->bi_io_vec[0].bv_page);
    dev_t dev = bio->bi_bdev->bd_dev;
    __end_swap_bio_read(folio, blk_status_to_errno(bio->bi_status), MAJOR(dev), MINOR(dev),
                        failed_sector(bio, folio));
    bio_put(bio);
}

// A one-segment bio on the stack, submitted and waited for; the caller
// runs the completion.
static void swap_bio_sync(struct swap_info_struct *si, struct folio *folio, sector_t sector, blk_opf_t opf,
                          void (*done)(struct folio *, int, unsigned int, unsigned int, sector_t))
{
    struct bio_vec bv;
    struct bio bio;
    bio_init(&bio, si->bdev, &bv, 1, opf);
    bio.bi_iter.bi_sector = sector;
    bio_add_folio_nofail(&bio, folio, folio_size(folio), 0);
    int error = submit_bio_wait(&bio);
    dev_t dev = si->bdev->bd_dev;
    done(folio, error, MAJOR(dev), MINOR(dev), sector);
    bio_uninit(&bio);
}

static void swap_bio_async(struct swap_info_struct *si, struct folio *folio, sector_t sector, blk_opf_t opf,
                           gfp_t gfp, bio_end_io_t *end_io)
{
    struct bio *bio = bio_alloc(si->bdev, 1, opf, gfp);
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = end_io;
    bio_add_folio_nofail(bio, folio, folio_size(folio), 0);
    submit_bio(bio);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    struct swap_info_struct *si = page_swap_info(page);
    if (si->flags & SWP_FS_OPS) {
        swap_writepage_fs(page, wbc);
        return 0;
    }
    sector_t sector = swap_page_sector(page);
    blk_opf_t opf = REQ_OP_WRITE | REQ_SWAP | wbc_to_write_flags(wbc);

    count_vm_events(PSWPOUT, folio_nr_pages(folio));
    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    if (si->flags & SWP_SYNCHRONOUS_IO)
        swap_bio_sync(si, folio, sector, opf, __end_swap_bio_write);
    else
        swap_bio_async(si, folio, sector, opf, GFP_NOIO, end_swap_bio_write);
    return 0;
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    // Nobody refers to the slot any more: the folio stays in memory only.
    if (folio_free_swap(folio)) {
        folio_unlock(folio);
        return 0;
    }
    return __swap_writepage(page, wbc);
}

void swap_readpage(struct page *page, bool synchronous, struct swap_iocb **plug)
{
    struct folio *folio = page_folio(page);
    struct swap_info_struct *si = page_swap_info(page);

    BUG_ON(!folio_test_locked(folio));
    BUG_ON(PageUptodate(&folio->page));
    if (si->flags & SWP_FS_OPS) {
        swap_readpage_fs(page, plug);
        return;
    }
    sector_t sector = swap_page_sector(page);
    count_vm_events(PSWPIN, folio_nr_pages(folio));
    if (synchronous || (si->flags & SWP_SYNCHRONOUS_IO)) {
        // The OOM killer may look at the waiting task.
        struct task_struct *task = current;
        get_task_struct(task);
        swap_bio_sync(si, folio, sector, REQ_OP_READ | REQ_SWAP, __end_swap_bio_read);
        put_task_struct(task);
    } else {
        swap_bio_async(si, folio, sector, REQ_OP_READ | REQ_SWAP, GFP_KERNEL, end_swap_bio_read);
    }
}

// ---------------------------------------------------------------------------
// Areas whose file system does the I/O itself: pages of contiguous slots go
// to its swap_rw operation in batches of up to 32.

#define SWAP_IOCB_PAGES 32

struct swap_iocb {
    struct kiocb iocb;
    struct bio_vec bvec[SWAP_IOCB_PAGES];
    int pages;
    int len;
};

static mempool_t *sio_pool;

int sio_pool_init(void)
{
    if (!READ_ONCE(sio_pool)) {
        mempool_t *pool = mempool_create_kmalloc_pool(SWAP_IOCB_PAGES, sizeof(struct swap_iocb));
        if (pool && cmpxchg(&sio_pool, nullptr, pool))
            mempool_destroy(pool); // another swapon made one first
    }
    return READ_ONCE(sio_pool) ? 0 : -ENOMEM;
}

static loff_t swap_page_pos(struct page *page) { return (loff_t)__page_file_index(page) << PAGE_SHIFT; }

static void sio_write_complete(struct kiocb *iocb, long ret)
{
    struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);
    if (ret != sio->len) {
        // A network file system may fail while memory is short: the pages
        // stay dirty in the swap cache for reclaim to try again.
        if (__ratelimit(&write_error_rs))
            pr_err("Write error %ld on dio swapfile (%llu)\n", ret,
                   (unsigned long long)swap_page_pos(sio->bvec[0].bv_page));
        for (int i = 0; i < sio->pages; i++) {
            struct folio *folio = page_folio(sio->bvec[i].bv_page);
            folio_mark_dirty(folio);
            ClearPageReclaim(&folio->page);
        }
    } else {
        for (int i = 0; i < sio->pages; i++)
            count_vm_events(PSWPOUT, folio_nr_pages(page_folio(sio->bvec[i].bv_page)));
    }
    for (int i = 0; i < sio->pages; i++)
        folio_end_writeback(page_folio(sio->bvec[i].bv_page));
    mempool_free(sio, sio_pool);
}

void swap_write_unplug(struct swap_iocb *sio)
{
    struct iov_iter from;
    struct address_space *mapping = sio->iocb.ki_filp->f_mapping;
    iov_iter_bvec(&from, ITER_SOURCE, sio->bvec, sio->pages, sio->len);
    int ret = mapping->a_ops->swap_rw(&sio->iocb, &from);
    if (ret != -EIOCBQUEUED)
        sio_write_complete(&sio->iocb, ret);
}

// A batch continues while the pages are the next bytes of the same file.
static struct swap_iocb *sio_continue(struct swap_iocb *sio, struct file *file, loff_t pos,
                                      void (*submit)(struct swap_iocb *))
{
    if (sio && (sio->iocb.ki_filp != file || sio->iocb.ki_pos + sio->len != pos)) {
        submit(sio);
        sio = nullptr;
    }
    return sio;
}

static struct swap_iocb *sio_start(struct file *file, loff_t pos, gfp_t gfp, void (*done)(struct kiocb *, long))
{
    auto *sio = (struct swap_iocb *)mempool_alloc(sio_pool, gfp);
    init_sync_kiocb(&sio->iocb, file);
    sio->iocb.ki_complete = done;
    sio->iocb.ki_pos = pos;
    sio->pages = 0;
    sio->len = 0;
    return sio;
}

static void sio_add(struct swap_iocb *sio, struct page *page)
{
    unsigned int size = (unsigned int)folio_size(page_folio(page));
    sio->bvec[sio->pages] = {page, size, 0};
    sio->len += (int)size;
    sio->pages++;
}

static void swap_writepage_fs(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    struct file *swap_file = page_swap_info(page)->swap_file;
    loff_t pos = swap_page_pos(page);
    struct swap_iocb *sio = wbc->swap_plug ? *wbc->swap_plug : nullptr;

    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    sio = sio_continue(sio, swap_file, pos, swap_write_unplug);
    if (!sio)
        sio = sio_start(swap_file, pos, GFP_NOIO, sio_write_complete);
    sio_add(sio, page);
    if (sio->pages == SWAP_IOCB_PAGES || !wbc->swap_plug) {
        swap_write_unplug(sio);
        sio = nullptr;
    }
    if (wbc->swap_plug)
        *wbc->swap_plug = sio;
}

static void sio_read_complete(struct kiocb *iocb, long ret)
{
    struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);
    if (ret == sio->len) {
        for (int i = 0; i < sio->pages; i++) {
            struct folio *folio = page_folio(sio->bvec[i].bv_page);
            SetPageUptodate(&folio->page);
            folio_unlock(folio);
        }
        count_vm_events(PSWPIN, sio->pages);
    } else {
        for (int i = 0; i < sio->pages; i++)
            folio_unlock(page_folio(sio->bvec[i].bv_page));
        if (__ratelimit(&read_error_rs))
            pr_alert("Read-error on swap-device\n");
    }
    mempool_free(sio, sio_pool);
}

void __swap_read_unplug(struct swap_iocb *sio)
{
    struct iov_iter into;
    struct address_space *mapping = sio->iocb.ki_filp->f_mapping;
    iov_iter_bvec(&into, ITER_DEST, sio->bvec, sio->pages, sio->len);
    int ret = mapping->a_ops->swap_rw(&sio->iocb, &into);
    if (ret != -EIOCBQUEUED)
        sio_read_complete(&sio->iocb, ret);
}

static void swap_readpage_fs(struct page *page, struct swap_iocb **plug)
{
    struct file *swap_file = page_swap_info(page)->swap_file;
    loff_t pos = swap_page_pos(page);
    struct swap_iocb *sio = plug ? *plug : nullptr;

    sio = sio_continue(sio, swap_file, pos, __swap_read_unplug);
    if (!sio)
        sio = sio_start(swap_file, pos, GFP_KERNEL, sio_read_complete);
    sio_add(sio, page);
    if (sio->pages == SWAP_IOCB_PAGES || !plug) {
        __swap_read_unplug(sio);
        sio = nullptr;
    }
    if (plug)
        *plug = sio;
}

int generic_swapfile_activate(struct swap_info_struct *si, struct file *swap_file, sector_t *span)
{
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;
    unsigned int blkbits = inode->i_blkbits;
    unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t probe_block = 0, last_block, lowest_block = ~(sector_t)0, highest_block = 0;
    unsigned long page_no = 0;
    int nr_extents = 0;
    int ret;

    last_block = i_size_read(inode) >> blkbits;
    while ((probe_block + blocks_per_page) <= last_block && page_no < si->max) {
        sector_t first_block = probe_block;
        ret = bmap(inode, &first_block);
        if (ret || !first_block)
            goto bad_bmap;
        // The device block must start a page of the device.
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            goto reprobe;
        }
        for (unsigned block_in_page = 1; block_in_page < blocks_per_page; block_in_page++) {
            sector_t block = probe_block + block_in_page;
            ret = bmap(inode, &block);
            if (ret || !block)
                goto bad_bmap;
            if (block != first_block + block_in_page) {
                probe_block++;
                goto reprobe;
            }
        }
        {
            sector_t first_page = first_block >> (PAGE_SHIFT - blkbits);
            if (page_no) {
                if (first_page < lowest_block)
                    lowest_block = first_page;
                if (first_page > highest_block)
                    highest_block = first_page;
            }
            ret = add_swap_extent(si, page_no, 1, first_page);
            if (ret < 0)
                return ret;
            nr_extents += ret;
            page_no++;
            probe_block += blocks_per_page;
        }
    reprobe:
        continue;
    }
    ret = nr_extents;
    *span = lowest_block <= highest_block ? 1 + highest_block - lowest_block : 0;
    if (page_no == 0)
        page_no = 1; // reported as an empty area
    si->max = page_no;
    si->pages = page_no - 1;
    si->highest_bit = page_no - 1;
    return ret;

bad_bmap:
    pr_err("swapon: swapfile has holes\n");
    return -EINVAL;
}
