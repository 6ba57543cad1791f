// Boot self-check of polled I/O, run only with "blk_poll_selftest" on the
// command line, on vda booted with a poll queue: reads submitted with
// REQ_POLLED land on the poll context, complete only when the submitter
// polls for them (in its own context, not from an interrupt), and read the
// same bytes as ordinary reads.
#include "blk-mq.h"
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/gfp.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/mm.h>
#include <norix/hardirq.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/xarray.h>

static bool blk_poll_selftest_enabled;

static int __init early_blk_poll_selftest(char *arg)
{
    blk_poll_selftest_enabled = true;
    return 0;
}
early_param("blk_poll_selftest", early_blk_poll_selftest);

namespace {

constexpr unsigned int PAGES = 16; // 64 KiB a read

struct polled {
    bool done;
    bool in_irq;
};

void polled_end_io(struct bio *bio)
{
    auto *p = static_cast<struct polled *>(bio->bi_private);
    p->in_irq = in_hardirq();
    WRITE_ONCE(p->done, true);
}

struct bio *read_bio(struct block_device *bdev, struct page *pages, sector_t sector, blk_opf_t flags)
{
    struct bio *bio = bio_alloc(bdev, PAGES, REQ_OP_READ | flags, GFP_KERNEL);
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < PAGES; i++)
        __bio_add_page(bio, pages + i, PAGE_SIZE, 0);
    return bio;
}

int run(struct block_device *bdev, struct page *plain, struct page *poll)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (!blk_queue_flag(q, QUEUE_FLAG_POLL))
        return 1;

    for (sector_t sector = 0; sector < 4 * PAGES * 8; sector += PAGES * 8) {
        struct bio *bio = read_bio(bdev, plain, sector, 0);
        int ret = submit_bio_wait(bio);
        bio_put(bio);
        if (ret)
            return 2;

        memset(page_address(poll), 0x5a, PAGES * PAGE_SIZE);
        struct polled p = {};
        bio = read_bio(bdev, poll, sector, REQ_POLLED);
        bio->bi_private = &p;
        bio->bi_end_io = polled_end_io;
        // Kept past its completion, for the cookie.
        bio_get(bio);
        submit_bio(bio);
        int found = 0;
        unsigned long deadline = jiffies + 10 * HZ;
        while (!READ_ONCE(p.done) && time_before(jiffies, deadline))
            found += bio_poll(bio, nullptr, 0) > 0;
        bool done = READ_ONCE(p.done);
        auto *hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, bio->bi_cookie));
        bool on_poll_context = hctx && hctx->type == HCTX_TYPE_POLL;
        blk_status_t status = bio->bi_status;
        bio_put(bio);
        if (!done)
            return 3;
        if (!on_poll_context)
            return 4;
        if (!found || p.in_irq)
            return 5;
        if (status)
            return 6;
        if (memcmp(page_address(plain), page_address(poll), PAGES * PAGE_SIZE))
            return 7;
    }
    return 0;
}

} // namespace

static int __init blk_poll_selftest(void)
{
    if (!blk_poll_selftest_enabled)
        return 0;
    dev_t devt;
    struct block_device *bdev = nullptr;
    int fail = 0;
    if (early_lookup_bdev("/dev/vda", &devt))
        fail = 100;
    if (!fail) {
        bdev = blkdev_get_by_dev(devt, BLK_MODE_READ, nullptr, nullptr);
        if (IS_ERR(bdev))
            fail = 101;
    }
    struct page *plain = nullptr, *poll = nullptr;
    if (!fail) {
        // Low memory: compared through the linear map.
        plain = alloc_pages(GFP_KERNEL, 4);
        poll = alloc_pages(GFP_KERNEL, 4);
        if (!plain || !poll)
            fail = 102;
    }
    if (!fail)
        fail = run(bdev, plain, poll);
    if (plain)
        __free_pages(plain, 4);
    if (poll)
        __free_pages(poll, 4);
    if (bdev && !IS_ERR(bdev))
        blkdev_put(bdev, nullptr);
    if (fail)
        pr_err("blk_poll_selftest: check %d failed\n", fail);
    else
        pr_info("blk_poll_selftest: passed\n");
    return 0;
}
late_initcall_sync(blk_poll_selftest);
