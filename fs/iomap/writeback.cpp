// Writeback through iomap: the dirty folios of a mapping are asked block
// by block where their data goes, and runs of blocks that continue each
// other both in the file and on disk are packed into ioends. An ioend is
// carried by a chain of write bios, allocated together with its first one;
// when the chain completes, writeback ends on every folio it covered.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/errseq.h>
#include <norix/list_sort.h>
#include <norix/ratelimit.h>
#include <norix/sched.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/bug.h>

struct bio_set iomap_ioend_bioset;

static struct iomap_ioend *iomap_ioend_of(struct bio *inline_bio)
{
    return container_of(inline_bio, struct iomap_ioend, io_inline_bio);
}

static unsigned blocks_per_folio(struct inode *inode, struct folio *folio)
{
    return (unsigned)(folio_size(folio) >> inode->i_blkbits);
}

// A write error is kept where fsync and syncfs find it: the mapping's error
// sequence and flags, and the super block's sequence.
static void iomap_record_wb_error(struct inode *inode, int error)
{
    mapping_set_error(inode->i_mapping, error);
    if (inode->i_sb)
        errseq_set(&inode->i_sb->s_wb_err, error);
}

// ---- completion ----

static void iomap_finish_folio_write(struct inode *inode, struct folio *folio, size_t len, int error)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);

    if (error) {
        SetPageError(&folio->page);
        iomap_record_wb_error(inode, error);
    }
    WARN_ON_ONCE(blocks_per_folio(inode, folio) > 1 && !ifs);
    WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) <= 0);
    if (!ifs || atomic_sub_and_test((int)len, &ifs->write_bytes_pending))
        folio_end_writeback(folio);
}

namespace {
struct finish_args {
    struct inode *inode;
    int error;
};
} // namespace

static void iomap_finish_range(struct folio *folio, size_t off, size_t len, void *data)
{
    (void)off;
    auto *args = static_cast<finish_args *>(data);
    iomap_finish_folio_write(args->inode, folio, len, args->error);
}

static DEFINE_RATELIMIT_STATE(iomap_wb_error_rs, 5 * HZ, 10);

// Ends writeback on every folio range of the chain, first bio to last, and
// drops the bios; dropping the first frees the ioend.
static void iomap_finish_ioend(struct iomap_ioend *ioend, int error)
{
    struct inode *inode = ioend->io_inode;
    struct bio *last = ioend->io_bio;
    bool quiet = bio_flagged(&ioend->io_inline_bio, BIO_QUIET);
    loff_t offset = ioend->io_offset;
    sector_t sector = ioend->io_sector;
    finish_args args = {inode, error};
    struct bio *next;

    for (struct bio *bio = &ioend->io_inline_bio; bio; bio = next) {
        // Every bio but the last points at the one it was chained to.
        next = bio == last ? nullptr : static_cast<struct bio *>(bio->bi_private);
        bio_for_each_folio_range(bio, iomap_finish_range, &args);
        bio_put(bio);
    }
    if (unlikely(error && !quiet) && __ratelimit(&iomap_wb_error_rs))
        pr_err("%s: writeback error on inode %lu, offset %lld, sector %llu\n", inode->i_sb ? inode->i_sb->s_id : "?",
               inode->i_ino, (long long)offset, (unsigned long long)sector);
}

void iomap_finish_ioends(struct iomap_ioend *ioend, int error)
{
    struct list_head tmp;
    list_replace_init(&ioend->io_list, &tmp);
    iomap_finish_ioend(ioend, error);
    while (!list_empty(&tmp)) {
        ioend = list_first_entry(&tmp, struct iomap_ioend, io_list);
        list_del_init(&ioend->io_list);
        iomap_finish_ioend(ioend, error);
    }
}

static void iomap_writepage_end_bio(struct bio *bio)
{
    auto *ioend = static_cast<struct iomap_ioend *>(bio->bi_private);
    iomap_finish_ioend(ioend, blk_status_to_errno(bio->bi_status));
}

// ---- merging, for completions in task context ----

static bool iomap_ioend_can_merge(struct iomap_ioend *ioend, struct iomap_ioend *next)
{
    if (ioend->io_bio->bi_status != next->io_bio->bi_status)
        return false;
    if ((ioend->io_flags & IOMAP_F_SHARED) != (next->io_flags & IOMAP_F_SHARED))
        return false;
    if ((ioend->io_type == IOMAP_UNWRITTEN) != (next->io_type == IOMAP_UNWRITTEN))
        return false;
    if (ioend->io_offset + (loff_t)ioend->io_size != next->io_offset)
        return false;
    // The sector kept in the ioend, not the bio's: a submitted bio's moves.
    return ioend->io_sector + (ioend->io_size >> SECTOR_SHIFT) == next->io_sector;
}

void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more_ioends)
{
    INIT_LIST_HEAD(&ioend->io_list);
    while (!list_empty(more_ioends)) {
        struct iomap_ioend *next = list_first_entry(more_ioends, struct iomap_ioend, io_list);
        if (!iomap_ioend_can_merge(ioend, next))
            break;
        list_move_tail(&next->io_list, &ioend->io_list);
        ioend->io_size += next->io_size;
    }
}

static int iomap_ioend_compare(void *, const struct list_head *a, const struct list_head *b)
{
    const auto *ia = list_entry(a, struct iomap_ioend, io_list);
    const auto *ib = list_entry(b, struct iomap_ioend, io_list);
    if (ia->io_offset < ib->io_offset)
        return -1;
    return ia->io_offset > ib->io_offset ? 1 : 0;
}

void iomap_sort_ioends(struct list_head *ioend_list) { list_sort(nullptr, ioend_list, iomap_ioend_compare); }

// ---- building ioends ----

// Submits the ioend's last bio; with a failed status the chain completes
// at once with it instead.
static int iomap_submit_ioend(struct iomap_writepage_ctx *wpc, struct iomap_ioend *ioend, int status)
{
    ioend->io_bio->bi_private = ioend;
    ioend->io_bio->bi_end_io = iomap_writepage_end_bio;
    if (wpc->ops->prepare_ioend)
        status = wpc->ops->prepare_ioend(ioend, status);
    if (status) {
        ioend->io_bio->bi_status = errno_to_blk_status(status);
        bio_endio(ioend->io_bio);
        return status;
    }
    submit_bio(ioend->io_bio);
    return 0;
}

static blk_opf_t iomap_wbc_write_flags(const struct writeback_control *wbc)
{
    blk_opf_t opf = REQ_OP_WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        opf |= REQ_SYNC;
    else if (wbc->for_kupdate || wbc->for_background)
        opf |= REQ_BACKGROUND;
    return opf;
}

static struct iomap_ioend *iomap_alloc_ioend(struct inode *inode, struct iomap_writepage_ctx *wpc,
                                             struct writeback_control *wbc, loff_t pos, sector_t sector)
{
    struct bio *bio =
        bio_alloc_bioset(wpc->iomap.bdev, BIO_MAX_VECS, iomap_wbc_write_flags(wbc), GFP_NOFS, &iomap_ioend_bioset);
    bio->bi_iter.bi_sector = sector;

    struct iomap_ioend *ioend = iomap_ioend_of(bio);
    INIT_LIST_HEAD(&ioend->io_list);
    ioend->io_type = wpc->iomap.type;
    ioend->io_flags = wpc->iomap.flags;
    ioend->io_folios = 0;
    ioend->io_inode = inode;
    ioend->io_size = 0;
    ioend->io_offset = pos;
    ioend->io_sector = sector;
    ioend->io_bio = bio;
    return ioend;
}

// The ioend's bio is full: submit it and go on in a new one chained after
// it, so that the ioend completes only when every bio has.
static struct bio *iomap_chain_bio(struct bio *prev)
{
    struct bio *next = bio_alloc(prev->bi_bdev, BIO_MAX_VECS, prev->bi_opf, GFP_NOFS);
    next->bi_iter.bi_sector = bio_end_sector(prev);
    bio_chain(prev, next);
    // The completion walks every bio of the chain: keep this one until then.
    bio_get(prev);
    submit_bio(prev);
    return next;
}

static bool iomap_can_add_to_ioend(struct iomap_writepage_ctx *wpc, loff_t pos, sector_t sector)
{
    struct iomap_ioend *ioend = wpc->ioend;
    if ((wpc->iomap.flags & IOMAP_F_SHARED) != (ioend->io_flags & IOMAP_F_SHARED))
        return false;
    if (wpc->iomap.type != ioend->io_type)
        return false;
    if (pos != ioend->io_offset + (loff_t)ioend->io_size)
        return false;
    if (sector != bio_end_sector(ioend->io_bio))
        return false;
    return ioend->io_folios < IOMAP_MAX_IOEND_FOLIOS;
}

static void iomap_add_to_ioend(struct inode *inode, loff_t pos, struct folio *folio, struct iomap_folio_state *ifs,
                               struct iomap_writepage_ctx *wpc, struct writeback_control *wbc,
                               struct list_head *submit_list)
{
    sector_t sector = iomap_sector(&wpc->iomap, pos);
    unsigned len = 1u << inode->i_blkbits;
    size_t poff = (size_t)(pos & (loff_t)(folio_size(folio) - 1));

    if (!wpc->ioend || !iomap_can_add_to_ioend(wpc, pos, sector)) {
        if (wpc->ioend)
            list_add(&wpc->ioend->io_list, submit_list);
        wpc->ioend = iomap_alloc_ioend(inode, wpc, wbc, pos, sector);
    }
    if (!bio_add_folio(wpc->ioend->io_bio, folio, len, poff)) {
        wpc->ioend->io_bio = iomap_chain_bio(wpc->ioend->io_bio);
        bio_add_folio_nofail(wpc->ioend->io_bio, folio, len, poff);
    }
    if (ifs)
        atomic_add((int)len, &ifs->write_bytes_pending);
    wpc->ioend->io_size += len;
}

static int iomap_writepage_map(struct iomap_writepage_ctx *wpc, struct writeback_control *wbc, struct inode *inode,
                               struct folio *folio, loff_t end_pos)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    unsigned block = 1u << inode->i_blkbits;
    unsigned nblocks = blocks_per_folio(inode, folio);
    loff_t pos = folio_pos(folio);
    unsigned count = 0;
    int error = 0;
    LIST_HEAD(submit_list);

    WARN_ON_ONCE(end_pos <= pos);

    // Dirtied as a whole (no block state yet): every block below EOF is
    // dirty.
    if (!ifs && nblocks > 1) {
        ifs = ifs_alloc(inode, folio, 0);
        ifs_set_range_dirty(folio, ifs, 0, (size_t)(end_pos - pos));
    }
    WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) != 0);

    for (unsigned i = 0; i < nblocks && pos < end_pos; i++, pos += block) {
        if (ifs && !ifs_block_is_dirty(folio, ifs, (int)i))
            continue;
        error = wpc->ops->map_blocks(wpc, inode, pos);
        if (error)
            break;
        if (WARN_ON_ONCE(wpc->iomap.type == IOMAP_INLINE))
            continue;
        if (wpc->iomap.type == IOMAP_HOLE)
            continue;
        iomap_add_to_ioend(inode, pos, folio, ifs, wpc, wbc, &submit_list);
        count++;
    }
    if (count)
        wpc->ioend->io_folios++;

    WARN_ON_ONCE(!wpc->ioend && !list_empty(&submit_list));
    WARN_ON_ONCE(!folio_test_locked(folio));
    WARN_ON_ONCE(PageWriteback(&folio->page));
    WARN_ON_ONCE(PageDirty(&folio->page));

    if (unlikely(error)) {
        if (wpc->ops->discard_folio)
            wpc->ops->discard_folio(folio, pos);
        // Nothing of the folio reached an ioend: it keeps its dirty bits
        // and starts no writeback.
        if (!count) {
            folio_unlock(folio);
            goto done;
        }
    }

    // Past EOF a write fault may have dirtied blocks too: none stay dirty.
    if (ifs)
        ifs_clear_range_dirty(folio, ifs, 0, folio_size(folio));
    __folio_start_writeback(folio, false);
    folio_unlock(folio);

    while (!list_empty(&submit_list)) {
        struct iomap_ioend *ioend = list_first_entry(&submit_list, struct iomap_ioend, io_list);
        list_del_init(&ioend->io_list);
        int err2 = iomap_submit_ioend(wpc, ioend, error);
        if (err2 && !error)
            error = err2;
    }
    // Only holes: the folio's writeback is over as soon as it began.
    if (!count)
        folio_end_writeback(folio);
done:
    if (error)
        iomap_record_wb_error(inode, error);
    return error;
}

static int iomap_do_writepage(struct folio *folio, struct writeback_control *wbc, void *data)
{
    auto *wpc = static_cast<struct iomap_writepage_ctx *>(data);
    struct inode *inode = folio->mapping->host;

    // Direct reclaim writes from a deep stack: leave the folio to the
    // flusher.
    if (WARN_ON_ONCE((current->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC)) {
        folio_redirty_for_writepage(wbc, folio);
        folio_unlock(folio);
        return 0;
    }

    loff_t isize = i_size_read(inode);
    loff_t end_pos = folio_pos(folio) + (loff_t)folio_size(folio);
    if (end_pos > isize) {
        size_t poff = (size_t)(isize & (loff_t)(folio_size(folio) - 1));
        pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
        // Wholly past EOF: truncation is about to remove it.
        if (folio->index > end_index || (folio->index == end_index && poff == 0)) {
            folio_unlock(folio);
            return 0;
        }
        // The tail past EOF may hold data of a write fault: it must not
        // reach the disk.
        folio_zero_range(folio, poff, folio_size(folio) - poff);
        end_pos = isize;
    }
    return iomap_writepage_map(wpc, wbc, inode, folio, end_pos);
}

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc, struct iomap_writepage_ctx *wpc,
                     const struct iomap_writeback_ops *ops)
{
    wpc->ops = ops;
    int ret = write_cache_pages(mapping, wbc, iomap_do_writepage, wpc);
    if (!wpc->ioend)
        return ret;
    struct iomap_ioend *ioend = wpc->ioend;
    wpc->ioend = nullptr;
    return iomap_submit_ioend(wpc, ioend, ret);
}

static int __init iomap_init(void)
{
    return bioset_init(&iomap_ioend_bioset, 32, offsetof(struct iomap_ioend, io_inline_bio),
                       BIOSET_NEED_BVECS);
}
fs_initcall(iomap_init);
