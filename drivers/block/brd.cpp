// RAM disks "ram%d" (block major 1): contents live in kernel pages that are
// allocated on first write; a page never written reads as zeros. Bios are
// copied in the submitter's context, without a request queue.
#define MODULE_PARAM_PREFIX "brd."
#include "brd_geometry.h"
#include <norix/blkdev.h>
#include <norix/bio.h>
#include <norix/debugfs.h>
#include <norix/highmem.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/list.h>
#include <norix/mm.h>
#include <norix/moduleparam.h>
#include <norix/mutex.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/xarray.h>
#include <norix/genhd.h>
#include <norix/byteorder.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/err.h>

#define RAMDISK_MAJOR 1

struct brd_device {
    int brd_number;
    struct gendisk *brd_disk;
    struct list_head brd_list;
    struct xarray brd_pages; // device page index -> page
    u64 brd_nr_pages;        // pages allocated
};

static LIST_HEAD(brd_devices);
static struct dentry *brd_debugfs_dir;

static int rd_nr = 16;
module_param(rd_nr, int, 0444);
static unsigned long rd_size = 65536; // KiB
module_param(rd_size, ulong, 0444);
static int max_part = 1;
module_param(max_part, int, 0444);

static int __init ramdisk_size(char *str)
{
    unsigned long size;
    if (!kstrtoul(str, 0, &size))
        rd_size = size;
    return 1;
}
__setup("ramdisk_size=", ramdisk_size);

static struct page *brd_lookup_page(struct brd_device *brd, sector_t sector)
{
    return static_cast<struct page *>(xa_load(&brd->brd_pages, brd_page_index(sector)));
}

// Makes sure the device page holding sector exists. Two writers racing for
// one slot keep exactly one page.
static int brd_insert_page(struct brd_device *brd, sector_t sector, gfp_t gfp)
{
    pgoff_t idx = brd_page_index(sector);
    if (brd_lookup_page(brd, sector))
        return 0;

    struct page *page = alloc_page(gfp | __GFP_ZERO | __GFP_HIGHMEM);
    if (!page)
        return -ENOMEM;

    xa_lock(&brd->brd_pages);
    page->index = idx;
    struct page *cur = static_cast<struct page *>(__xa_cmpxchg(&brd->brd_pages, idx, nullptr, page, gfp));
    int ret = 0;
    if (unlikely(cur)) {
        __free_page(page);
        ret = xa_err(cur);
        if (!ret && cur->index != idx)
            ret = -EIO;
    } else {
        brd->brd_nr_pages++;
    }
    xa_unlock(&brd->brd_pages);
    return ret;
}

static int copy_to_brd_setup(struct brd_device *brd, sector_t sector, size_t n, gfp_t gfp)
{
    struct brd_span span = brd_span_of(sector, n);
    int ret = brd_insert_page(brd, sector, gfp);
    if (ret)
        return ret;
    if (span.second)
        ret = brd_insert_page(brd, sector + span.first / SECTOR_SIZE, gfp);
    return ret;
}

static void copy_to_brd(struct brd_device *brd, const void *src, sector_t sector, size_t n)
{
    struct brd_span span = brd_span_of(sector, n);

    struct page *page = brd_lookup_page(brd, sector);
    BUG_ON(!page);
    void *dst = kmap_atomic(page);
    memcpy((char *)dst + span.offset, src, span.first);
    kunmap_atomic(dst);

    if (span.second) {
        page = brd_lookup_page(brd, sector + span.first / SECTOR_SIZE);
        BUG_ON(!page);
        dst = kmap_atomic(page);
        memcpy(dst, (const char *)src + span.first, span.second);
        kunmap_atomic(dst);
    }
}

static void copy_from_brd(void *dst, struct brd_device *brd, sector_t sector, size_t n)
{
    struct brd_span span = brd_span_of(sector, n);

    struct page *page = brd_lookup_page(brd, sector);
    if (page) {
        void *src = kmap_atomic(page);
        memcpy(dst, (char *)src + span.offset, span.first);
        kunmap_atomic(src);
    } else {
        memset(dst, 0, span.first);
    }

    if (span.second) {
        page = brd_lookup_page(brd, sector + span.first / SECTOR_SIZE);
        if (page) {
            void *src = kmap_atomic(page);
            memcpy((char *)dst + span.first, src, span.second);
            kunmap_atomic(src);
        } else {
            memset((char *)dst + span.first, 0, span.second);
        }
    }
}

static int brd_do_bvec(struct brd_device *brd, struct page *page, unsigned int len, unsigned int off,
                       blk_opf_t opf, sector_t sector)
{
    if (op_is_write(opf)) {
        // Reclaim must not recurse into block I/O from here.
        gfp_t gfp = (opf & REQ_NOWAIT) ? GFP_NOWAIT : GFP_NOIO;
        int err = copy_to_brd_setup(brd, sector, len, gfp);
        if (err)
            return err;
    }

    void *mem = kmap_local_page(page);
    if (!op_is_write(opf)) {
        copy_from_brd((char *)mem + off, brd, sector, len);
        flush_dcache_page(page);
    } else {
        flush_dcache_page(page);
        copy_to_brd(brd, (char *)mem + off, sector, len);
    }
    kunmap_local(mem);
    return 0;
}

static void brd_submit_bio(struct bio *bio)
{
    auto *brd = static_cast<struct brd_device *>(bio->bi_bdev->bd_disk->private_data);
    sector_t sector = bio->bi_iter.bi_sector;
    struct bvec_iter iter;
    struct bio_vec bvec;

    bio_for_each_segment(bvec, bio, iter) {
        unsigned int len = bvec.bv_len;
        // A partial sector cannot be placed: the sector count would drop
        // the remainder and every later segment would land short of its
        // place. Fail the bio instead of corrupting the disk.
        if (!brd_segment_aligned(bvec.bv_offset, len)) {
            WARN_ON_ONCE(true);
            bio_io_error(bio);
            return;
        }

        int err = brd_do_bvec(brd, bvec.bv_page, len, bvec.bv_offset, bio->bi_opf, sector);
        if (err) {
            if (err == -ENOMEM && (bio->bi_opf & REQ_NOWAIT)) {
                bio_wouldblock_error(bio);
                return;
            }
            bio_io_error(bio);
            return;
        }
        sector += len >> SECTOR_SHIFT;
    }
    bio_endio(bio);
}

static const struct block_device_operations brd_fops = {
    .submit_bio = brd_submit_bio,
};

static int brd_alloc(int i)
{
    struct brd_device *brd;
    list_for_each_entry(brd, &brd_devices, brd_list) {
        if (brd->brd_number == i)
            return -EEXIST;
    }
    brd = static_cast<struct brd_device *>(kzalloc(sizeof(*brd), GFP_KERNEL));
    if (!brd)
        return -ENOMEM;
    brd->brd_number = i;
    list_add_tail(&brd->brd_list, &brd_devices);
    xa_init(&brd->brd_pages);

    char buf[DISK_NAME_LEN];
    snprintf(buf, DISK_NAME_LEN, "ram%d", i);
    if (!IS_ERR_OR_NULL(brd_debugfs_dir))
        debugfs_create_u64(buf, 0444, brd_debugfs_dir, &brd->brd_nr_pages);

    struct gendisk *disk = __blk_alloc_disk(NUMA_NO_NODE);
    int err = -ENOMEM;
    if (!disk)
        goto out_free_dev;
    brd->brd_disk = disk;

    disk->major = RAMDISK_MAJOR;
    disk->first_minor = i * max_part;
    disk->minors = max_part;
    disk->fops = &brd_fops;
    disk->private_data = brd;
    strscpy(disk->disk_name, buf, DISK_NAME_LEN);
    set_capacity(disk, (sector_t)rd_size * 2);

    blk_queue_physical_block_size(disk->queue, PAGE_SIZE);
    blk_queue_flag_set(QUEUE_FLAG_NONROT, disk->queue);
    blk_queue_flag_set(QUEUE_FLAG_SYNCHRONOUS, disk->queue);
    blk_queue_flag_set(QUEUE_FLAG_NOWAIT, disk->queue);

    err = add_disk(disk);
    if (err)
        goto out_cleanup_disk;
    return 0;

out_cleanup_disk:
    put_disk(disk);
out_free_dev:
    list_del(&brd->brd_list);
    kfree(brd);
    return err;
}

static void brd_probe(dev_t dev) { (void)brd_alloc((int)(MINOR(dev) / (unsigned int)max_part)); }

static void brd_free_pages(struct brd_device *brd)
{
    unsigned long idx;
    void *entry;
    xa_for_each(&brd->brd_pages, idx, entry) {
        __free_page(static_cast<struct page *>(entry));
    }
    xa_destroy(&brd->brd_pages);
}

static void brd_cleanup(void)
{
    struct brd_device *brd, *next;

    debugfs_remove(brd_debugfs_dir);
    list_for_each_entry_safe(brd, next, &brd_devices, brd_list) {
        del_gendisk(brd->brd_disk);
        put_disk(brd->brd_disk);
        brd_free_pages(brd);
        list_del(&brd->brd_list);
        kfree(brd);
    }
}

static int __init brd_init(void)
{
    bool capped;
    max_part = brd_fix_max_part(max_part, &capped);
    if (capped)
        pr_info("brd: max_part can't be larger than %d, reset max_part = %d.\n", BRD_MAX_PART, BRD_MAX_PART);

    brd_debugfs_dir = debugfs_create_dir("ramdisk_pages", nullptr);

    int err;
    for (int i = 0; i < rd_nr; i++) {
        err = brd_alloc(i);
        if (err)
            goto out_free;
    }

    // Creation on open runs under the major table's lock, so the table
    // must not know the major before the start-up devices exist.
    if (__register_blkdev(RAMDISK_MAJOR, "ramdisk", brd_probe)) {
        err = -EIO;
        goto out_free;
    }

    pr_info("brd: module loaded\n");
    return 0;

out_free:
    brd_cleanup();
    pr_info("brd: module NOT loaded !!!\n");
    return err;
}
device_initcall(brd_init);

// ---- boot self-check ("brd_selftest") ----
//
// Bios straight to ram0: what user space cannot make, a segment that is
// not whole sectors, and the page accounting behind the debug files.

static bool brd_selftest_enabled;

static int __init early_brd_selftest(char *arg)
{
    brd_selftest_enabled = true;
    return 0;
}
early_param("brd_selftest", early_brd_selftest);

// One bio of the given segments at sector; returns its completion status.
static int brd_selftest_bio(struct block_device *bdev, blk_opf_t op, sector_t sector, struct page *page,
                            const unsigned int *lens, int nr)
{
    struct bio *bio = bio_alloc(bdev, (unsigned short)nr, op, GFP_KERNEL);
    bio->bi_iter.bi_sector = sector;
    unsigned int off = 0;
    for (int i = 0; i < nr; i++) {
        __bio_add_page(bio, page, lens[i], off);
        off += lens[i];
    }
    int ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

// Zones cannot be split by partitions: a table on a host-managed device is
// ignored and no partition can be added; a host-aware device gives up its
// zones when one is. The device is told it is zoned by hand, as no driver
// here makes a zoned disk.
static int brd_selftest_zoned(struct block_device *bdev, struct page *page)
{
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = disk->queue;
    const unsigned int whole[] = {PAGE_SIZE};
    u8 *mbr = static_cast<u8 *>(page_address(page));
    int fail = 0;

    // One partition at sector 2048, 2048 sectors long.
    memset(mbr, 0, PAGE_SIZE);
    mbr[446 + 4] = 0x83;
    const __le32 sectors = cpu_to_le32(2048);
    memcpy(mbr + 446 + 8, &sectors, 4);  // start
    memcpy(mbr + 446 + 12, &sectors, 4); // length
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    if (brd_selftest_bio(bdev, REQ_OP_WRITE, 0, page, whole, 1))
        return 7;

    mutex_lock(&disk->open_mutex);
    q->limits.zoned = BLK_ZONED_HM;
    if (bdev_disk_changed(disk, false) || xa_load(&disk->part_tbl, 1))
        fail = 8;
    mutex_unlock(&disk->open_mutex);
    if (!fail && bdev_add_partition(disk, 1, 2048, 2048) != -ENXIO)
        fail = 9;
    mutex_lock(&disk->open_mutex);
    q->limits.zoned = BLK_ZONED_HA;
    if (!fail && (bdev_disk_changed(disk, false) || !xa_load(&disk->part_tbl, 1) ||
                  q->limits.zoned != BLK_ZONED_NONE))
        fail = 10;
    q->limits.zoned = BLK_ZONED_NONE;
    mutex_unlock(&disk->open_mutex);

    // The table goes again, and with it the partition.
    memset(mbr, 0, PAGE_SIZE);
    if (brd_selftest_bio(bdev, REQ_OP_WRITE, 0, page, whole, 1) && !fail)
        fail = 11;
    mutex_lock(&disk->open_mutex);
    if ((bdev_disk_changed(disk, false) || xa_load(&disk->part_tbl, 1)) && !fail)
        fail = 12;
    mutex_unlock(&disk->open_mutex);
    return fail;
}

static int brd_selftest_run(void)
{
    struct block_device *bdev = blkdev_get_by_dev(MKDEV(RAMDISK_MAJOR, 0), BLK_MODE_READ | BLK_MODE_WRITE,
                                                  nullptr, nullptr);
    if (IS_ERR(bdev))
        return 1;
    auto *brd = static_cast<struct brd_device *>(bdev->bd_disk->private_data);
    struct page *page = alloc_page(GFP_KERNEL);
    char *buf = static_cast<char *>(page_address(page));
    int fail = 0;
    const unsigned int whole[] = {PAGE_SIZE};

    // A fresh device reads zeros and allocates nothing.
    memset(buf, 0xAA, PAGE_SIZE);
    if (brd_selftest_bio(bdev, REQ_OP_READ, 0, page, whole, 1) || memchr_inv(buf, 0, PAGE_SIZE) ||
        brd->brd_nr_pages != 0)
        fail = 2;

    // A page written at sector 4 straddles device pages 0 and 1.
    memset(buf, 0x5A, PAGE_SIZE);
    if (!fail && (brd_selftest_bio(bdev, REQ_OP_WRITE, 4, page, whole, 1) || brd->brd_nr_pages != 2 ||
                  !xa_load(&brd->brd_pages, 0) || !xa_load(&brd->brd_pages, 1)))
        fail = 3;
    memset(buf, 0, PAGE_SIZE);
    if (!fail && (brd_selftest_bio(bdev, REQ_OP_READ, 0, page, whole, 1) || memchr_inv(buf, 0, 4 * SECTOR_SIZE) ||
                  memchr_inv(buf + 4 * SECTOR_SIZE, 0x5A, PAGE_SIZE - 4 * SECTOR_SIZE)))
        fail = 4;

    // A whole sector then a half one at sector 800: the bio fails with an
    // I/O error, the first segment stays written, nothing lands beyond it.
    const unsigned int ragged[] = {SECTOR_SIZE, 256};
    memset(buf, 0x33, PAGE_SIZE);
    if (!fail && brd_selftest_bio(bdev, REQ_OP_WRITE, 800, page, ragged, 2) != -EIO)
        fail = 5;
    memset(buf, 0, PAGE_SIZE);
    if (!fail && (brd_selftest_bio(bdev, REQ_OP_READ, 800, page, whole, 1) || memchr_inv(buf, 0x33, SECTOR_SIZE) ||
                  memchr_inv(buf + SECTOR_SIZE, 0, PAGE_SIZE - SECTOR_SIZE) || brd->brd_nr_pages != 3))
        fail = 6;

    if (!fail)
        fail = brd_selftest_zoned(bdev, page);

    __free_page(page);
    blkdev_put(bdev, nullptr);
    return fail;
}

static int __init brd_selftest(void)
{
    if (!brd_selftest_enabled)
        return 0;
    int fail = brd_selftest_run();
    if (fail)
        pr_err("brd_selftest: check %d failed\n", fail);
    else
        pr_info("brd_selftest: passed\n");
    return 0;
}
late_initcall(brd_selftest);
