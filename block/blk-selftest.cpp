// Boot self-check of the request path, run only with "blk_selftest" on the
// command line: a memory-backed blk-mq device private to this check takes
// bios from both CPUs, without and then with mq-deadline, and must split
// them at its limits, merge plugged neighbours, complete them through the
// block softirq, retry a request it once refused, and hand a request it
// never completes to its timeout handler.
#include "blk-mq.h"
#include <norix/completion.h>
#include <norix/cpumask.h>
#include <norix/gfp.h>
#include <norix/highmem.h>
#include <norix/init.h>
#include <norix/kthread.h>
#include <norix/mm.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/log2.h>

static bool blk_selftest_enabled;

static int __init early_blk_selftest(char *arg)
{
    blk_selftest_enabled = true;
    return 0;
}
early_param("blk_selftest", early_blk_selftest);

namespace {

constexpr unsigned int MEMDEV_PAGES = 64; // 256 KiB
constexpr sector_t MEMDEV_SECTORS = MEMDEV_PAGES * (PAGE_SIZE >> SECTOR_SHIFT);
constexpr unsigned int MEMDEV_MAX_SECTORS = 64;
constexpr unsigned int MEMDEV_MAX_SEGMENTS = 8;
// A request starting here is never completed by the device.
constexpr sector_t STUCK_SECTOR = MEMDEV_SECTORS - 8;
// The first request starting here is refused once for want of resources.
constexpr sector_t BUSY_SECTOR = MEMDEV_SECTORS - 16;

struct memdev {
    struct page *pages[MEMDEV_PAGES];
    struct blk_mq_tag_set set;
    struct request_queue *q;
    struct gendisk disk;
    struct block_device bdev;
    atomic_t queued;          // queue_rq calls that took a request
    atomic_t too_big;         // requests beyond the limits
    atomic_t completed_cpu[2]; // completions by CPU
    atomic_t timeouts;
    atomic_t busy_refused;
    atomic_t high_pages;      // request segments in high memory
};

void memdev_copy(struct memdev *dev, struct request *rq)
{
    sector_t sector = blk_rq_pos(rq);
    bool write = op_is_write(rq->cmd_flags);
    struct bio *bio;
    __rq_for_each_bio(bio, rq) {
        struct bio_vec bv;
        struct bvec_iter iter;
        bio_for_each_segment(bv, bio, iter) {
            unsigned int done = 0;
            if (PageHighMem(bv.bv_page))
                atomic_inc(&dev->high_pages);
            while (done < bv.bv_len) {
                size_t off = sector * SECTOR_SIZE + done;
                struct page *dpage = dev->pages[off / PAGE_SIZE];
                unsigned int doff = off % PAGE_SIZE;
                unsigned int n = min(bv.bv_len - done, (unsigned int)(PAGE_SIZE - doff));
                char *d = static_cast<char *>(kmap_local_page(dpage));
                char *b = static_cast<char *>(kmap_local_page(bv.bv_page));
                if (write)
                    memcpy(d + doff, b + bv.bv_offset + done, n);
                else
                    memcpy(b + bv.bv_offset + done, d + doff, n);
                kunmap_local(b);
                kunmap_local(d);
                done += n;
            }
            sector += bv.bv_len >> SECTOR_SHIFT;
        }
    }
}

blk_status_t memdev_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    struct request *rq = bd->rq;
    auto *dev = static_cast<struct memdev *>(hctx->queue->queuedata);
    if (blk_rq_pos(rq) == BUSY_SECTOR && !atomic_xchg(&dev->busy_refused, 1))
        return BLK_STS_RESOURCE;
    blk_mq_start_request(rq);
    atomic_inc(&dev->queued);
    if (blk_rq_sectors(rq) > MEMDEV_MAX_SECTORS || blk_rq_nr_phys_segments(rq) > MEMDEV_MAX_SEGMENTS)
        atomic_inc(&dev->too_big);
    if (blk_rq_pos(rq) == STUCK_SECTOR)
        return BLK_STS_OK;
    memdev_copy(dev, rq);
    blk_mq_complete_request(rq);
    return BLK_STS_OK;
}

void memdev_complete(struct request *rq)
{
    auto *dev = static_cast<struct memdev *>(rq->q->queuedata);
    atomic_inc(&dev->completed_cpu[raw_smp_processor_id() ? 1 : 0]);
    blk_mq_end_request(rq, BLK_STS_OK);
}

enum blk_eh_timer_return memdev_timeout(struct request *rq)
{
    auto *dev = static_cast<struct memdev *>(rq->q->queuedata);
    atomic_inc(&dev->timeouts);
    blk_mq_end_request(rq, BLK_STS_TIMEOUT);
    return BLK_EH_DONE;
}

const struct blk_mq_ops memdev_ops = {
    .queue_rq = memdev_queue_rq,
    .timeout = memdev_timeout,
    .complete = memdev_complete,
};

// Each sector's bytes name the sector and a generation.
u8 pattern(sector_t sector, unsigned int byte, unsigned int gen) { return (u8)(sector * 7 + byte / 64 + gen * 13); }

struct page *alloc_pattern_pages(unsigned int nr, sector_t start, unsigned int gen, gfp_t gfp = GFP_KERNEL)
{
    struct page *pages = alloc_pages(gfp, order_base_2(nr));
    if (!pages)
        return nullptr;
    for (unsigned int i = 0; i < nr; i++) {
        u8 *p = static_cast<u8 *>(kmap_local_page(pages + i));
        for (unsigned int b = 0; b < PAGE_SIZE; b++)
            p[b] = pattern(start + (i * PAGE_SIZE + b) / SECTOR_SIZE, b % SECTOR_SIZE, gen);
        kunmap_local(p);
    }
    return pages;
}

bool check_pattern(struct page *pages, unsigned int nr, sector_t start, unsigned int gen)
{
    bool ok = true;
    for (unsigned int i = 0; i < nr && ok; i++) {
        u8 *p = static_cast<u8 *>(kmap_local_page(pages + i));
        for (unsigned int b = 0; b < PAGE_SIZE; b++) {
            if (p[b] != pattern(start + (i * PAGE_SIZE + b) / SECTOR_SIZE, b % SECTOR_SIZE, gen)) {
                ok = false;
                break;
            }
        }
        kunmap_local(p);
    }
    return ok;
}

// One bio per page, or one bio for all of them.
int rw_pages(struct memdev *dev, blk_opf_t op, struct page *pages, unsigned int nr, sector_t start, bool one_bio,
             bool plug)
{
    struct blk_plug blk_plug;
    struct bio *last = nullptr;
    if (plug)
        blk_start_plug(&blk_plug);
    struct bio *bio = nullptr;
    for (unsigned int i = 0; i < nr; i++) {
        if (!bio) {
            bio = bio_alloc(&dev->bdev, one_bio ? nr : 1, op, GFP_KERNEL);
            bio->bi_iter.bi_sector = start + i * (PAGE_SIZE >> SECTOR_SHIFT);
        }
        if (!bio_add_page(bio, pages + i, PAGE_SIZE, 0))
            return -EIO;
        if (!one_bio || i == nr - 1) {
            if (last) {
                bio_chain(last, bio);
                submit_bio(last);
            }
            last = bio;
            bio = nullptr;
        }
    }
    if (plug)
        blk_finish_plug(&blk_plug);
    int ret = submit_bio_wait(last);
    bio_put(last);
    return ret;
}

struct cpu_job {
    struct memdev *dev;
    unsigned int cpu;
    sector_t start;
    int result;
    struct completion done;
};

int cpu_job_fn(void *data)
{
    auto *job = static_cast<cpu_job *>(data);
    job->result = 0;
    for (unsigned int round = 0; round < 16 && !job->result; round++) {
        struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
        if (!pages) {
            job->result = -ENOMEM;
            break;
        }
        if (rw_pages(job->dev, REQ_OP_READ, pages, 4, job->start, round & 1, !(round & 2)) ||
            !check_pattern(pages, 4, job->start, 1))
            job->result = -EIO;
        __free_pages(pages, 2);
    }
    complete(&job->done);
    return 0;
}

const char *run_checks(struct memdev *dev, const char *label)
{
    static char msg[96];
    // Plugged single-page writes to neighbouring sectors merge.
    struct page *pages = alloc_pattern_pages(16, 0, 1);
    if (!pages)
        return "no memory";
    atomic_set(&dev->queued, 0);
    int ret = rw_pages(dev, REQ_OP_WRITE, pages, 16, 0, false, true);
    unsigned int queued = atomic_read(&dev->queued);
    __free_pages(pages, 4);
    if (ret)
        return "plugged writes failed";
    if (queued >= 16) {
        snprintf(msg, sizeof(msg), "%s: 16 plugged writes were not merged (%u requests)", label, queued);
        return msg;
    }
    // One 64 KiB bio is split at the device's 32 KiB and 8 segments.
    pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 4);
    if (!pages)
        return "no memory";
    atomic_set(&dev->queued, 0);
    ret = rw_pages(dev, REQ_OP_READ, pages, 16, 0, true, false);
    queued = atomic_read(&dev->queued);
    bool same = check_pattern(pages, 16, 0, 1);
    __free_pages(pages, 4);
    if (ret || !same)
        return "split read returned wrong data";
    if (queued < 2 || atomic_read(&dev->too_big)) {
        snprintf(msg, sizeof(msg), "%s: 64 KiB read not split to the limits (%u requests)", label, queued);
        return msg;
    }
    // Both CPUs submit at once.
    cpu_job jobs[2];
    unsigned int n = 0;
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        if (!cpu_online(cpu))
            continue;
        jobs[n] = {dev, cpu, (sector_t)(cpu * 32), 0, {}};
        init_completion(&jobs[n].done);
        struct task_struct *t = kthread_create(cpu_job_fn, &jobs[n], "blk_selftest/%u", cpu);
        if (IS_ERR(t))
            return "no thread";
        kthread_bind(t, cpu);
        wake_up_process(t);
        n++;
    }
    for (unsigned int i = 0; i < n; i++) {
        wait_for_completion(&jobs[i].done);
        if (jobs[i].result) {
            snprintf(msg, sizeof(msg), "%s: reads on CPU %u failed (%d)", label, jobs[i].cpu, jobs[i].result);
            return msg;
        }
    }
    // A request refused once for resources is issued again.
    pages = alloc_pattern_pages(1, BUSY_SECTOR, 2);
    atomic_set(&dev->busy_refused, 0);
    ret = rw_pages(dev, REQ_OP_WRITE, pages, 1, BUSY_SECTOR, true, false);
    __free_pages(pages, 0);
    if (ret || !atomic_read(&dev->busy_refused))
        return "refused request not retried";
    // A bio past the end fails without reaching the device.
    pages = alloc_page(GFP_KERNEL);
    ret = rw_pages(dev, REQ_OP_READ, pages, 1, MEMDEV_SECTORS - 4, true, false);
    if (ret != -EIO) {
        __free_page(pages);
        return "bio past the end not refused";
    }
    // A request the device never completes times out.
    atomic_set(&dev->timeouts, 0);
    ret = rw_pages(dev, REQ_OP_READ, pages, 1, STUCK_SECTOR, true, false);
    __free_page(pages);
    if (ret != -ETIMEDOUT || atomic_read(&dev->timeouts) != 1) {
        snprintf(msg, sizeof(msg), "%s: stuck request ended with %d after %d timeouts", label, ret,
                 atomic_read(&dev->timeouts));
        return msg;
    }
    return nullptr;
}

// A queue limited to low memory: bios from high pages reach the device on
// pages of the bounce pool, written data copied there first and read data
// copied back. Without high memory nothing bounces and this is skipped.
const char *check_bounce(struct memdev *dev)
{
    static char msg[96];
    if (max_pfn <= max_low_pfn)
        return nullptr;
    blk_queue_bounce_limit(dev->q, BLK_BOUNCE_HIGH);
    struct page *src = alloc_pattern_pages(4, 64, 3, GFP_HIGHUSER);
    struct page *dst = alloc_pages(GFP_HIGHUSER | __GFP_ZERO, 2);
    const char *err = nullptr;
    if (!src || !dst) {
        err = "no memory";
    } else if (!PageHighMem(src) || !PageHighMem(dst)) {
        err = "no high pages to bounce";
    } else {
        atomic_set(&dev->high_pages, 0);
        int wr = rw_pages(dev, REQ_OP_WRITE, src, 4, 64, true, false);
        int rd = rw_pages(dev, REQ_OP_READ, dst, 4, 64, true, false);
        if (wr || rd || !check_pattern(dst, 4, 64, 3)) {
            snprintf(msg, sizeof(msg), "bounced I/O returned wrong data (write %d, read %d)", wr, rd);
            err = msg;
        } else if (atomic_read(&dev->high_pages)) {
            snprintf(msg, sizeof(msg), "%d high pages reached a device limited to low memory",
                     atomic_read(&dev->high_pages));
            err = msg;
        } else {
            pr_info("blk_selftest: high pages bounced\n");
        }
    }
    if (src)
        __free_pages(src, 2);
    if (dst)
        __free_pages(dst, 2);
    blk_queue_bounce_limit(dev->q, BLK_BOUNCE_NONE);
    return err;
}

const char *memdev_setup(struct memdev *dev)
{
    for (auto &p : dev->pages) {
        p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!p)
            return "no memory";
    }
    dev->set.ops = &memdev_ops;
    dev->set.nr_hw_queues = 1;
    dev->set.queue_depth = 16;
    dev->set.numa_node = NUMA_NO_NODE;
    dev->set.flags = BLK_MQ_F_SHOULD_MERGE;
    dev->set.timeout = HZ / 10;
    if (blk_mq_alloc_tag_set(&dev->set))
        return "tag set not allocated";
    dev->q = blk_mq_init_queue(&dev->set);
    if (IS_ERR(dev->q))
        return "queue not allocated";
    dev->q->queuedata = dev;
    blk_queue_max_hw_sectors(dev->q, MEMDEV_MAX_SECTORS);
    blk_queue_max_segments(dev->q, MEMDEV_MAX_SEGMENTS);
    strscpy(dev->disk.disk_name, "blkselftest", sizeof(dev->disk.disk_name));
    dev->disk.queue = dev->q;
    dev->disk.part0 = &dev->bdev;
    dev->bdev.bd_disk = &dev->disk;
    dev->bdev.bd_queue = dev->q;
    dev->bdev.bd_nr_sectors = MEMDEV_SECTORS;
    dev->bdev.bd_stats = alloc_percpu(struct disk_stats);
    if (!dev->bdev.bd_stats || bioset_init(&dev->disk.bio_split, 2, 0, 0))
        return "no memory";
    dev->q->disk = &dev->disk;
    return nullptr;
}

void memdev_teardown(struct memdev *dev)
{
    if (!IS_ERR_OR_NULL(dev->q)) {
        // As a switch to "none" does it: quiesced, and the queue's pointer
        // cleared, or a delayed run still queued would dispatch through
        // the freed scheduler before the queue is destroyed.
        if (dev->q->elevator)
            elevator_disable(dev->q);
        dev->q->disk = nullptr;
        blk_mq_destroy_queue(dev->q);
        blk_put_queue(dev->q);
    }
    if (dev->set.tags)
        blk_mq_free_tag_set(&dev->set);
    free_percpu(dev->bdev.bd_stats);
    bioset_exit(&dev->disk.bio_split);
    for (auto p : dev->pages)
        if (p)
            __free_page(p);
}

} // namespace

static int __init blk_selftest(void)
{
    if (!blk_selftest_enabled)
        return 0;
    auto *dev = static_cast<struct memdev *>(kzalloc(sizeof(struct memdev), GFP_KERNEL));
    const char *err = dev ? memdev_setup(dev) : "no memory";
    if (!err)
        err = run_checks(dev, "none");
    if (!err) {
        elevator_init_mq(dev->q);
        if (!dev->q->elevator)
            err = "mq-deadline not attached";
    }
    if (!err)
        err = run_checks(dev, "mq-deadline");
    if (!err)
        err = check_bounce(dev);
    if (dev && !err)
        pr_info("blk_selftest: completions on CPU 0: %d, CPU 1: %d\n", atomic_read(&dev->completed_cpu[0]),
                atomic_read(&dev->completed_cpu[1]));
    if (dev) {
        memdev_teardown(dev);
        kfree(dev);
    }
    if (err)
        pr_err("blk_selftest: FAILED: %s\n", err);
    else
        pr_info("blk_selftest: passed\n");
    return 0;
}
late_initcall(blk_selftest);
