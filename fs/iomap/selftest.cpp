// Boot self-check of iomap's write side, run only with "iomap_selftest" on
// the command line: a file of 1 KiB blocks laid out by a table of extents
// on the RAM disk ram1 is written, zeroed, unshared and written back, and
// what reaches the disk, the ioends built on the way, their merging, the
// punching of delayed-allocation reservations and the recording of
// mapping and I/O errors are checked.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/errseq.h>
#include <norix/highmem.h>
#include <norix/uio.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/delay.h>
#include <norix/mm_fault.h>
#include <norix/mm_types.h>

static bool iomap_selftest_enabled;

static int __init early_iomap_selftest(char *arg)
{
    iomap_selftest_enabled = true;
    return 0;
}
early_param("iomap_selftest", early_iomap_selftest);

namespace {

constexpr unsigned RAMDISK_MAJOR = 1;
constexpr unsigned BLOCK = 1024;
constexpr loff_t KiB = 1024;
constexpr u64 DISK = 1 << 20;            // where the file's data starts on ram1
constexpr u64 UNSHARED = DISK + 512 * KiB; // where unsharing moves the shared extent
constexpr u64 PAST_END = 1ull << 40;       // beyond any RAM disk
constexpr loff_t FILE_SIZE = 39 * KiB + 100; // the last folio straddles EOF

struct extent {
    loff_t offset;
    loff_t length;
    u16 type;
    u16 flags;
    u64 addr;
};

// Folios 0-3 contiguous on disk, folio 4 after a gap, folio 5 contiguous
// with it but shared, folio 6 a hole, folios 7-9 contiguous elsewhere.
const extent layout[] = {
    {0, 16 * KiB, IOMAP_MAPPED, 0, DISK},
    {16 * KiB, 4 * KiB, IOMAP_MAPPED, 0, DISK + 64 * KiB},
    {20 * KiB, 4 * KiB, IOMAP_MAPPED, IOMAP_F_SHARED, DISK + 68 * KiB},
    {24 * KiB, 4 * KiB, IOMAP_HOLE, 0, IOMAP_NULL_ADDR},
    {28 * KiB, 12 * KiB, IOMAP_MAPPED, 0, DISK + 100 * KiB},
};

struct fixture {
    struct super_block sb;
    struct inode inode;
    struct backing_dev_info bdi;
    struct file file;
    struct block_device *bdev;
    bool unshared;            // the shared extent has its own copy at UNSHARED
    loff_t fail_map_at;       // map_blocks fails here (-1: never)
    bool bad_disk;            // map_blocks points past the end of the disk
    bool collect;             // ioends complete onto `done` instead of at once
    spinlock_t done_lock;
    struct list_head done;
    struct iomap_ioend *seen[8]; // ioends in submission order
    loff_t seen_offset[8], seen_size[8];
    sector_t seen_sector[8];
    u32 seen_folios[8];
    int nr_seen;
    loff_t discarded_at;
    loff_t punches[8][2];
    int nr_punches;
};

struct fixture *fx;

void map_at(loff_t pos, struct iomap *iomap)
{
    for (const extent &e : layout) {
        if (pos < e.offset || pos >= e.offset + e.length)
            continue;
        *iomap = {};
        iomap->offset = e.offset;
        iomap->length = (u64)e.length;
        iomap->type = e.type;
        iomap->flags = e.flags;
        iomap->addr = e.addr;
        iomap->bdev = fx->bdev;
        if ((e.flags & IOMAP_F_SHARED) && fx->unshared) {
            iomap->flags &= (u16)~IOMAP_F_SHARED;
            iomap->addr = UNSHARED;
        }
        return;
    }
    *iomap = {};
    iomap->offset = pos & ~(loff_t)(PAGE_SIZE - 1);
    iomap->length = PAGE_SIZE;
    iomap->type = IOMAP_HOLE;
    iomap->addr = IOMAP_NULL_ADDR;
}

int st_iomap_begin(struct inode *, loff_t pos, loff_t, unsigned flags, struct iomap *iomap, struct iomap *srcmap)
{
    map_at(pos, iomap);
    // Unsharing reads the old copy and writes the new one.
    if ((flags & IOMAP_UNSHARE) && (iomap->flags & IOMAP_F_SHARED)) {
        *srcmap = *iomap;
        srcmap->flags &= (u16)~IOMAP_F_SHARED;
        iomap->addr = UNSHARED;
    }
    return 0;
}

const struct iomap_ops st_iomap_ops = {.iomap_begin = st_iomap_begin};

int st_map_blocks(struct iomap_writepage_ctx *wpc, struct inode *, loff_t offset)
{
    if (offset == fx->fail_map_at)
        return -EIO;
    map_at(offset, &wpc->iomap);
    if (fx->bad_disk && wpc->iomap.type == IOMAP_MAPPED)
        wpc->iomap.addr = PAST_END;
    return 0;
}

void st_collect_end_io(struct bio *bio)
{
    auto *ioend = static_cast<struct iomap_ioend *>(bio->bi_private);
    unsigned long flags;
    spin_lock_irqsave(&fx->done_lock, flags);
    list_add(&ioend->io_list, &fx->done);
    spin_unlock_irqrestore(&fx->done_lock, flags);
}

int st_prepare_ioend(struct iomap_ioend *ioend, int status)
{
    int n = fx->nr_seen;
    if (n < 8) {
        fx->seen[n] = ioend;
        fx->seen_offset[n] = ioend->io_offset;
        fx->seen_size[n] = (loff_t)ioend->io_size;
        fx->seen_sector[n] = ioend->io_sector;
        fx->seen_folios[n] = ioend->io_folios;
        fx->nr_seen = n + 1;
    }
    if (fx->collect)
        ioend->io_bio->bi_end_io = st_collect_end_io;
    return status;
}

void st_discard_folio(struct folio *, loff_t pos) { fx->discarded_at = pos; }

const struct iomap_writeback_ops st_wb_ops = {
    .map_blocks = st_map_blocks,
    .prepare_ioend = st_prepare_ioend,
    .discard_folio = st_discard_folio,
};

int st_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    struct iomap_writepage_ctx wpc = {};
    return iomap_writepages(mapping, wbc, &wpc, &st_wb_ops);
}

int st_read_folio(struct file *, struct folio *folio) { return iomap_read_folio(folio, &st_iomap_ops); }

const struct address_space_operations st_aops = {
    .read_folio = st_read_folio,
    .writepages = st_writepages,
    .dirty_folio = iomap_dirty_folio,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
};

const struct super_operations st_sops = {};

int st_punch(struct inode *, loff_t offset, loff_t length)
{
    if (fx->nr_punches < 8) {
        fx->punches[fx->nr_punches][0] = offset;
        fx->punches[fx->nr_punches][1] = length;
    }
    fx->nr_punches++;
    return 0;
}

u8 pattern(loff_t pos, int seed) { return (u8)((pos * 7 + (pos >> 10) + seed * 53) ^ 0x3C); }

// Writes [pos, pos + len) of the file with the pattern of seed.
bool write_file(loff_t pos, size_t len, int seed)
{
    auto *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return false;
    for (size_t i = 0; i < len; i++)
        buf[i] = pattern(pos + (loff_t)i, seed);
    struct kvec kv = {buf, len};
    struct iov_iter from;
    iov_iter_kvec(&from, ITER_SOURCE, &kv, 1, len);
    struct kiocb iocb;
    init_sync_kiocb(&iocb, &fx->file);
    iocb.ki_pos = pos;
    ssize_t ret = iomap_file_buffered_write(&iocb, &from, &st_iomap_ops);
    kfree(buf);
    return ret == (ssize_t)len;
}

// One bio of a page at the disk byte address addr.
int disk_io(blk_opf_t op, u64 addr, struct page *page)
{
    struct bio *bio = bio_alloc(fx->bdev, 1, op, GFP_KERNEL);
    bio->bi_iter.bi_sector = (sector_t)(addr >> SECTOR_SHIFT);
    __bio_add_page(bio, page, PAGE_SIZE, 0);
    int ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

// The disk from addr holds the file's bytes [pos, pos + len) of seed,
// or zeroes (seed < 0).
bool disk_holds(u64 addr, loff_t pos, size_t len, int seed)
{
    struct page *page = alloc_page(GFP_KERNEL);
    bool ok = page != nullptr;
    const u8 *d = page ? static_cast<const u8 *>(page_address(page)) : nullptr;
    u64 loaded = ~0ull;
    for (size_t i = 0; ok && i < len; i++) {
        u64 at = addr + i;
        if ((at & ~(u64)(PAGE_SIZE - 1)) != loaded) {
            loaded = at & ~(u64)(PAGE_SIZE - 1);
            ok = disk_io(REQ_OP_READ, loaded, page) == 0;
        }
        ok = ok && d[at & (PAGE_SIZE - 1)] == (seed < 0 ? 0 : pattern(pos + (loff_t)i, seed));
    }
    if (page)
        __free_page(page);
    return ok;
}

int sync_file(void) { return filemap_write_and_wait_range(&fx->inode.i_data, 0, LLONG_MAX); }

bool folio_bytes_are(loff_t pos, size_t len, int seed)
{
    struct folio *folio = filemap_get_folio(&fx->inode.i_data, (pgoff_t)(pos >> PAGE_SHIFT));
    if (IS_ERR_OR_NULL(folio))
        return false;
    const u8 *d = static_cast<const u8 *>(kmap_local_page(&folio->page));
    bool ok = true;
    for (size_t i = 0; ok && i < len; i++)
        ok = d[(pos & (PAGE_SIZE - 1)) + i] == (seed < 0 ? 0 : pattern(pos + (loff_t)i, seed));
    kunmap_local(d);
    folio_put(folio);
    return ok;
}

void forget_seen(void)
{
    fx->nr_seen = 0;
    fx->nr_punches = 0;
}

#define CHECK(n, cond)                                                                                             \
    do {                                                                                                           \
        if (!(cond))                                                                                               \
            return n;                                                                                              \
    } while (0)

// Everything written back: ioends split where the disk or the sharing
// changes, holes skipped, the tail past EOF zeroed on disk.
int check_writeback(void)
{
    CHECK(10, write_file(0, (size_t)FILE_SIZE, 1));
    forget_seen();
    CHECK(11, sync_file() == 0);
    CHECK(12, fx->nr_seen == 4);
    const loff_t want[4][3] = {{0, 16 * KiB, 4}, {16 * KiB, 4 * KiB, 1}, {20 * KiB, 4 * KiB, 1}, {28 * KiB, 12 * KiB, 3}};
    for (int i = 0; i < 4; i++) {
        CHECK(13, fx->seen_offset[i] == want[i][0] && fx->seen_size[i] == want[i][1]);
        CHECK(14, fx->seen_folios[i] == (u32)want[i][2]);
    }
    CHECK(15, fx->seen_sector[1] == (DISK + 64 * KiB) >> SECTOR_SHIFT);
    CHECK(16, disk_holds(DISK, 0, 16 * KiB, 1) && disk_holds(DISK + 64 * KiB, 16 * KiB, 8 * KiB, 1));
    CHECK(17, disk_holds(DISK + 100 * KiB, 28 * KiB, (size_t)(FILE_SIZE - 28 * KiB), 1));
    // The block holding EOF went out whole, its tail as zeroes.
    CHECK(18, disk_holds(DISK + 100 * KiB + (FILE_SIZE - 28 * KiB), 0, 40 * KiB - FILE_SIZE, -1));
    // The hole's folio passed through writeback and is clean.
    struct folio *hole = filemap_get_folio(&fx->inode.i_data, 6);
    CHECK(19, !IS_ERR_OR_NULL(hole));
    bool clean = !PageDirty(&hole->page) && !PageWriteback(&hole->page);
    folio_put(hole);
    CHECK(20, clean);

    // One rewritten block writes only that block.
    CHECK(21, write_file(5 * KiB + 10, 20, 2));
    forget_seen();
    CHECK(22, sync_file() == 0);
    CHECK(23, fx->nr_seen == 1 && fx->seen_offset[0] == 5 * KiB && fx->seen_size[0] == BLOCK);
    return 0;
}

// Ioends that complete onto a list are sorted, merged where they continue
// each other in the file and on disk, and finished together.
int check_merge(void)
{
    CHECK(30, write_file(0, 8 * KiB, 3) && write_file(20 * KiB, 4 * KiB, 3));
    fx->collect = true;
    forget_seen();
    // Three passes: the second half first, so that sorting has work.
    CHECK(31, filemap_fdatawrite_range(&fx->inode.i_data, 4 * KiB, 8 * KiB - 1) == 0);
    CHECK(32, filemap_fdatawrite_range(&fx->inode.i_data, 0, 4 * KiB - 1) == 0);
    CHECK(33, filemap_fdatawrite_range(&fx->inode.i_data, 20 * KiB, 24 * KiB - 1) == 0);
    fx->collect = false;
    CHECK(34, fx->nr_seen == 3);
    // The completions are in interrupt context: wait for the list to fill.
    for (int tries = 0; tries < 500; tries++) {
        unsigned long flags;
        int n = 0;
        struct list_head *p;
        spin_lock_irqsave(&fx->done_lock, flags);
        list_for_each(p, &fx->done) n++;
        spin_unlock_irqrestore(&fx->done_lock, flags);
        if (n == 3)
            break;
        msleep(10);
    }
    LIST_HEAD(list);
    list_splice_init(&fx->done, &list);
    iomap_sort_ioends(&list);
    struct iomap_ioend *first = list_first_entry(&list, struct iomap_ioend, io_list);
    CHECK(35, first->io_offset == 0);
    list_del_init(&first->io_list);
    iomap_ioend_try_merge(first, &list);
    CHECK(36, first->io_size == 8 * KiB && !list_empty(&first->io_list));
    // The shared block continues nothing on disk.
    CHECK(37, !list_empty(&list));
    struct iomap_ioend *shared = list_first_entry(&list, struct iomap_ioend, io_list);
    list_del_init(&shared->io_list);
    CHECK(38, list_empty(&list) && shared->io_offset == 20 * KiB);
    iomap_finish_ioends(first, 0);
    iomap_finish_ioends(shared, 0);
    CHECK(39, filemap_fdatawait_range(&fx->inode.i_data, 0, LLONG_MAX) == 0);
    CHECK(40, disk_holds(DISK, 0, 8 * KiB, 3) && disk_holds(DISK + 68 * KiB, 20 * KiB, 4 * KiB, 3));
    return 0;
}

// A mapping error half-way through a folio, and a write the device fails:
// both reach fsync through the mapping and the super block.
int check_errors(void)
{
    errseq_t sb_since = errseq_sample(&fx->sb.s_wb_err);
    errseq_t map_since = errseq_sample(&fx->inode.i_data.wb_err);
    CHECK(50, write_file(0, 4 * KiB, 4));
    fx->fail_map_at = 2 * KiB;
    forget_seen();
    CHECK(51, sync_file() == -EIO);
    fx->fail_map_at = -1;
    CHECK(52, fx->discarded_at == 2 * KiB);
    // The two blocks before the failure went out, submitted with the error.
    CHECK(53, fx->nr_seen == 1 && fx->seen_size[0] == 2 * KiB);
    CHECK(54, errseq_check(&fx->sb.s_wb_err, sb_since) == -EIO);
    CHECK(55, errseq_check(&fx->inode.i_data.wb_err, map_since) == -EIO);

    // A block the device refuses: the folio is marked and the error kept.
    sb_since = errseq_sample(&fx->sb.s_wb_err);
    map_since = errseq_sample(&fx->inode.i_data.wb_err);
    CHECK(56, write_file(29 * KiB, 100, 4));
    fx->bad_disk = true;
    int ret = sync_file();
    fx->bad_disk = false;
    CHECK(57, ret == -EIO);
    CHECK(58, errseq_check(&fx->sb.s_wb_err, sb_since) == -EIO);
    CHECK(59, errseq_check(&fx->inode.i_data.wb_err, map_since) == -EIO);
    struct folio *folio = filemap_get_folio(&fx->inode.i_data, 7);
    CHECK(60, !IS_ERR_OR_NULL(folio));
    bool marked = PageError(&folio->page) && !PageWriteback(&folio->page);
    folio_put(folio);
    CHECK(61, marked);
    return 0;
}

// Unsharing reads the shared copy and writes it to the new place.
int check_unshare(void)
{
    CHECK(62, write_file(20 * KiB, 4 * KiB, 5));
    CHECK(63, sync_file() == 0);
    truncate_inode_pages_range(&fx->inode.i_data, 20 * KiB, 24 * KiB - 1);
    CHECK(64, iomap_file_unshare(&fx->inode, 20 * KiB, 4 * KiB, &st_iomap_ops) == 0);
    fx->unshared = true;
    CHECK(65, sync_file() == 0);
    CHECK(66, disk_holds(UNSHARED, 20 * KiB, 4 * KiB, 5));
    return 0;
}

// Zeroing: nothing over a hole, the block's rest from a truncation point.
int check_zeroing(void)
{
    bool did_zero = false;
    CHECK(70, iomap_zero_range(&fx->inode, 24 * KiB, 4 * KiB, &did_zero, &st_iomap_ops) == 0 && !did_zero);
    CHECK(71, iomap_truncate_page(&fx->inode, 3 * KiB, &did_zero, &st_iomap_ops) == 0 && !did_zero);
    CHECK(72, write_file(0, 4 * KiB, 6) && sync_file() == 0);
    CHECK(73, iomap_truncate_page(&fx->inode, 1 * KiB + 1, &did_zero, &st_iomap_ops) == 0 && did_zero);
    CHECK(74, folio_bytes_are(1 * KiB, 1, 6) && folio_bytes_are(1 * KiB + 1, BLOCK - 1, -1));
    CHECK(75, folio_bytes_are(2 * KiB, BLOCK, 6));
    CHECK(76, sync_file() == 0 && disk_holds(DISK, 0, BLOCK + 1, 6) && disk_holds(DISK + BLOCK + 1, 0, BLOCK - 1, -1));
    return 0;
}

// A short delayed-allocation write gives back the reservation of the
// blocks it did not fill, except under dirty cached blocks.
int check_punch(void)
{
    struct iomap delalloc = {};
    delalloc.type = IOMAP_DELALLOC;
    delalloc.flags = IOMAP_F_NEW;
    // Folio 0 uptodate and clean, then 1 byte of block 0 dirtied.
    CHECK(80, write_file(0, 4 * KiB, 7) && sync_file() == 0 && write_file(0, 1, 8));
    forget_seen();
    CHECK(81, iomap_file_buffered_write_punch_delalloc(&fx->inode, &delalloc, 0, 3 * KiB, 1, st_punch) == 0);
    CHECK(82, fx->nr_punches == 2 && fx->punches[0][0] == 1 * KiB && fx->punches[0][1] == BLOCK &&
                  fx->punches[1][0] == 2 * KiB && fx->punches[1][1] == BLOCK);
    // Nothing written over clean cache: the whole range, from its first
    // block.
    forget_seen();
    CHECK(83, iomap_file_buffered_write_punch_delalloc(&fx->inode, &delalloc, 8 * KiB + 10, 4 * KiB, 0, st_punch) ==
                  0);
    CHECK(84, fx->nr_punches == 1 && fx->punches[0][0] == 8 * KiB && fx->punches[0][1] == 5 * KiB);
    // Not this write's reservation.
    forget_seen();
    delalloc.flags = 0;
    CHECK(85, iomap_file_buffered_write_punch_delalloc(&fx->inode, &delalloc, 0, 3 * KiB, 0, st_punch) == 0);
    CHECK(86, fx->nr_punches == 0);
    CHECK(87, sync_file() == 0);
    return 0;
}

// A write fault on a shared mapping dirties the folio up to EOF; a folio
// wholly past EOF is refused.
int check_mkwrite(void)
{
    struct vm_area_struct vma = {};
    vma.vm_file = &fx->file;
    struct vm_fault vmf = {};
    vmf.vma = &vma;

    struct folio *last = filemap_get_folio(&fx->inode.i_data, 9);
    CHECK(90, !IS_ERR_OR_NULL(last) && !PageDirty(&last->page));
    vmf.page = &last->page;
    vm_fault_t ret = iomap_page_mkwrite(&vmf, &st_iomap_ops);
    bool dirty = PageDirty(&last->page);
    if (ret == VM_FAULT_LOCKED)
        folio_unlock(last);
    folio_put(last);
    CHECK(91, ret == VM_FAULT_LOCKED && dirty);
    forget_seen();
    CHECK(92, sync_file() == 0);
    // Dirtied as a whole, written up to the block holding EOF.
    CHECK(93, fx->nr_seen == 1 && fx->seen_offset[0] == 36 * KiB && fx->seen_size[0] == 4 * KiB);

    struct folio *past = __filemap_get_folio(&fx->inode.i_data, 10, FGF_LOCK | FGF_CREATE, GFP_KERNEL);
    CHECK(94, !IS_ERR_OR_NULL(past));
    folio_unlock(past);
    vmf.page = &past->page;
    ret = iomap_page_mkwrite(&vmf, &st_iomap_ops);
    dirty = PageDirty(&past->page);
    folio_put(past);
    truncate_inode_pages_range(&fx->inode.i_data, 40 * KiB, LLONG_MAX);
    CHECK(95, ret == VM_FAULT_NOPAGE && !dirty);
    return 0;
}

int iomap_selftest_run(void)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return 1;
    // Marks the file's disk area so that bytes never written show.
    memset(page_address(page), 0xEE, PAGE_SIZE);
    for (u64 off = 0; off < 1024 * KiB; off += PAGE_SIZE)
        if (disk_io(REQ_OP_WRITE, DISK + off, page)) {
            __free_page(page);
            return 2;
        }
    __free_page(page);

    int fail = check_writeback();
    if (!fail)
        fail = check_merge();
    if (!fail)
        fail = check_zeroing();
    if (!fail)
        fail = check_punch();
    if (!fail)
        fail = check_unshare();
    if (!fail)
        fail = check_mkwrite();
    if (!fail)
        fail = check_errors();
    return fail;
}

} // namespace

static int __init iomap_selftest(void)
{
    if (!iomap_selftest_enabled)
        return 0;
    fx = static_cast<struct fixture *>(kzalloc(sizeof(*fx), GFP_KERNEL));
    if (!fx)
        return -ENOMEM;
    fx->bdev = blkdev_get_by_dev(MKDEV(RAMDISK_MAJOR, 1), BLK_MODE_READ | BLK_MODE_WRITE, nullptr, nullptr);
    if (IS_ERR(fx->bdev)) {
        pr_err("iomap_selftest: no ram1\n");
        kfree(fx);
        return 0;
    }
    fx->fail_map_at = -1;
    spin_lock_init(&fx->done_lock);
    INIT_LIST_HEAD(&fx->done);
    fx->sb.s_op = &st_sops;
    fx->sb.s_maxbytes = 0x7fffffffffffffffLL;
    strscpy(fx->sb.s_id, "iomaptest", sizeof(fx->sb.s_id));
    INIT_LIST_HEAD(&fx->sb.s_inodes_wb);
    spin_lock_init(&fx->sb.s_inode_wblist_lock);
    struct inode *inode = &fx->inode;
    inode_init_once(inode);
    inode->i_sb = &fx->sb;
    inode->i_ino = 12;
    inode->i_blkbits = 10;
    inode->i_mode = S_IFREG;
    inode->i_flags |= S_NOSEC;
    inode->i_size = FILE_SIZE;
    init_rwsem(&inode->i_rwsem);
    spin_lock_init(&inode->i_lock);
    inode->i_mapping = &inode->i_data;
    inode->i_data.host = inode;
    inode->i_data.a_ops = &st_aops;
    inode->i_data.gfp_mask = GFP_HIGHUSER_MOVABLE;
    // Never registered: no flusher writes the file behind the checks' backs.
    if (bdi_init(&fx->bdi)) {
        blkdev_put(fx->bdev, nullptr);
        kfree(fx);
        return -ENOMEM;
    }
    fx->bdi.capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    inode->i_bdi = &fx->bdi;
    fx->file.f_inode = inode;
    fx->file.f_mapping = &inode->i_data;
    fx->file.f_mode = FMODE_READ | FMODE_WRITE;

    int fail = iomap_selftest_run();

    truncate_inode_pages(&inode->i_data, 0);
    inode_io_list_del(inode);
    wb_exit(&fx->bdi.wb);
    blkdev_put(fx->bdev, nullptr);
    kfree(fx);
    if (fail)
        pr_err("iomap_selftest: check %d failed\n", fail);
    else
        pr_info("iomap_selftest: passed\n");
    return 0;
}
late_initcall_sync(iomap_selftest);
