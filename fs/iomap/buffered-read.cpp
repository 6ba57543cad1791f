// Buffered reads through iomap, and the per-folio block state every
// buffered path shares: which blocks of a folio of several blocks are
// uptodate and which are dirty.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/buffer_head.h>
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/highmem.h>
#include <norix/bitmap.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/bug.h>
#include "internal.h"

static unsigned blocks_per_folio(struct inode *inode, struct folio *folio)
{
    return (unsigned)(folio_size(folio) >> inode->i_blkbits);
}

static size_t offset_in_folio(struct folio *folio, loff_t pos)
{
    return (size_t)(pos & (loff_t)(folio_size(folio) - 1));
}

// ---- per-folio block state ----

bool ifs_is_fully_uptodate(struct folio *folio, struct iomap_folio_state *ifs)
{
    struct inode *inode = folio->mapping->host;
    return bitmap_full(ifs->state, blocks_per_folio(inode, folio));
}

bool ifs_block_is_uptodate(struct iomap_folio_state *ifs, unsigned block) { return test_bit(block, ifs->state); }

bool ifs_block_is_dirty(struct folio *folio, struct iomap_folio_state *ifs, int block)
{
    struct inode *inode = folio->mapping->host;
    return test_bit(blocks_per_folio(inode, folio) + (unsigned)block, ifs->state);
}

void ifs_set_range_uptodate(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len)
{
    struct inode *inode = folio->mapping->host;
    unsigned first = (unsigned)(off >> inode->i_blkbits);
    unsigned last = (unsigned)((off + len - 1) >> inode->i_blkbits);
    unsigned long flags;

    spin_lock_irqsave(&ifs->state_lock, flags);
    bitmap_set(ifs->state, first, last - first + 1);
    if (ifs_is_fully_uptodate(folio, ifs))
        folio_mark_uptodate(folio);
    spin_unlock_irqrestore(&ifs->state_lock, flags);
}

void iomap_set_range_uptodate(struct folio *folio, size_t off, size_t len)
{
    if (PageUptodate(&folio->page))
        return;
    struct iomap_folio_state *ifs = folio_ifs(folio);
    if (ifs)
        ifs_set_range_uptodate(folio, ifs, off, len);
    else
        folio_mark_uptodate(folio);
}

static void ifs_change_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len,
                                   bool dirty)
{
    struct inode *inode = folio->mapping->host;
    unsigned n = blocks_per_folio(inode, folio);
    unsigned first = (unsigned)(off >> inode->i_blkbits);
    unsigned last = (unsigned)((off + len - 1) >> inode->i_blkbits);
    unsigned long flags;

    spin_lock_irqsave(&ifs->state_lock, flags);
    if (dirty)
        bitmap_set(ifs->state, n + first, last - first + 1);
    else
        bitmap_clear(ifs->state, n + first, last - first + 1);
    spin_unlock_irqrestore(&ifs->state_lock, flags);
}

void ifs_set_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len)
{
    ifs_change_range_dirty(folio, ifs, off, len, true);
}

void ifs_clear_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len)
{
    ifs_change_range_dirty(folio, ifs, off, len, false);
}

struct iomap_folio_state *ifs_alloc(struct inode *inode, struct folio *folio, unsigned flags)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    unsigned n = blocks_per_folio(inode, folio);

    if (ifs || n <= 1)
        return ifs;

    gfp_t gfp = (flags & IOMAP_NOWAIT) ? GFP_NOWAIT : (GFP_NOFS | __GFP_NOFAIL);
    size_t words = BITS_TO_LONGS(2 * n);
    ifs = static_cast<struct iomap_folio_state *>(kzalloc(sizeof(*ifs) + words * sizeof(unsigned long), gfp));
    if (!ifs)
        return nullptr;
    spin_lock_init(&ifs->state_lock);
    if (PageUptodate(&folio->page))
        bitmap_set(ifs->state, 0, n);
    if (PageDirty(&folio->page))
        bitmap_set(ifs->state, n, n);

    folio_get(folio);
    folio->private_ = ifs;
    SetPagePrivate(&folio->page);
    return ifs;
}

void ifs_free(struct folio *folio)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    if (!PagePrivate(&folio->page) || !ifs)
        return;
    folio->private_ = nullptr;
    ClearPagePrivate(&folio->page);
    folio_put(folio);

    WARN_ON_ONCE(atomic_read(&ifs->read_bytes_pending));
    WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending));
    WARN_ON_ONCE(ifs_is_fully_uptodate(folio, ifs) != PageUptodate(&folio->page));
    kfree(ifs);
}

// ---- reads ----

struct iomap_readpage_ctx {
    struct folio *cur_folio;
    bool cur_folio_in_bio; // its bio completion unlocks it
    struct bio *bio;
    struct readahead_control *rac;
};

static void iomap_finish_folio_read(struct folio *folio, size_t off, size_t len, int error)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    bool finished = true;

    if (unlikely(error)) {
        ClearPageUptodate(&folio->page);
        SetPageError(&folio->page);
    } else {
        iomap_set_range_uptodate(folio, off, len);
    }
    if (ifs)
        finished = atomic_sub_return((int)len, &ifs->read_bytes_pending) == 0;
    if (finished)
        folio_unlock(folio);
}

static void finish_range_read(struct folio *folio, size_t off, size_t len, void *error)
{
    iomap_finish_folio_read(folio, off, len, *static_cast<int *>(error));
}

static void iomap_read_end_io(struct bio *bio)
{
    int error = blk_status_to_errno(bio->bi_status);
    bio_for_each_folio_range(bio, finish_range_read, &error);
    bio_put(bio);
}

// Of length bytes of the folio from *pos, the part still to read: leading
// uptodate blocks are skipped, the run stops before the next uptodate block
// and before blocks wholly past the end of the file.
void iomap_adjust_read_range(struct inode *inode, struct folio *folio, loff_t *pos, loff_t length, size_t *offp,
                             size_t *lenp)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    loff_t orig_pos = *pos;
    loff_t isize = i_size_read(inode);
    unsigned block_bits = inode->i_blkbits;
    unsigned block_size = 1u << block_bits;
    size_t poff = (size_t)(*pos & (loff_t)(folio_size(folio) - 1));
    size_t plen = min((loff_t)(folio_size(folio) - poff), length);
    unsigned first = (unsigned)(poff >> block_bits);
    unsigned last = (unsigned)((poff + plen - 1) >> block_bits);

    if (ifs) {
        for (unsigned i = first; i <= last; i++) {
            if (!ifs_block_is_uptodate(ifs, i))
                break;
            *pos += block_size;
            poff += block_size;
            plen -= block_size;
            first++;
        }
        for (unsigned i = first; i <= last; i++) {
            if (ifs_block_is_uptodate(ifs, i)) {
                plen -= (last - i + 1) * block_size;
                last = i - 1;
                break;
            }
        }
    }

    // Blocks wholly past the end of the file are zeroed by a later step.
    if (orig_pos <= isize && orig_pos + length > isize) {
        unsigned end = (unsigned)(((isize - 1) & (loff_t)(folio_size(folio) - 1)) >> block_bits);
        if (first <= end && last > end)
            plen -= (last - end) * block_size;
    }
    *offp = poff;
    *lenp = plen;
}

bool iomap_block_needs_zeroing(const struct iomap_iter *iter, loff_t pos)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= i_size_read(iter->inode);
}

// The file's tail held in memory: copied into the folio's page, the rest
// of that page zeroed.
int iomap_read_inline_data(const struct iomap_iter *iter, struct folio *folio)
{
    const struct iomap *iomap = iomap_iter_srcmap(iter);
    size_t size = (size_t)(i_size_read(iter->inode) - iomap->offset);
    size_t poff = (size_t)(iomap->offset & (PAGE_SIZE - 1));
    size_t offset = (size_t)(iomap->offset & (loff_t)(folio_size(folio) - 1));

    if (PageUptodate(&folio->page))
        return 0;
    if (WARN_ON_ONCE(size > PAGE_SIZE - poff))
        return -EIO;
    if (WARN_ON_ONCE(size > PAGE_SIZE - ((unsigned long)iomap->inline_data & (PAGE_SIZE - 1))))
        return -EIO;
    if (WARN_ON_ONCE(size > iomap->length))
        return -EIO;
    if (offset > 0)
        ifs_alloc(iter->inode, folio, iter->flags);

    char *addr = static_cast<char *>(kmap_local_folio(folio, offset));
    memcpy(addr, iomap->inline_data, size);
    memset(addr + size, 0, PAGE_SIZE - poff - size);
    kunmap_local(addr);
    iomap_set_range_uptodate(folio, offset, PAGE_SIZE - poff);
    return 0;
}

static loff_t iomap_readpage_iter(const struct iomap_iter *iter, struct iomap_readpage_ctx *ctx, loff_t offset)
{
    const struct iomap *iomap = &iter->iomap;
    loff_t pos = iter->pos + offset;
    loff_t length = (loff_t)iomap_length(iter) - offset;
    struct folio *folio = ctx->cur_folio;
    size_t poff, plen;

    if (iomap->type == IOMAP_INLINE)
        return iomap_read_inline_data(iter, folio);

    // Several blocks: partial uptodate and dirty state is tracked from now.
    struct iomap_folio_state *ifs = ifs_alloc(iter->inode, folio, iter->flags);
    iomap_adjust_read_range(iter->inode, folio, &pos, length, &poff, &plen);
    if (plen == 0)
        goto done;

    if (iomap_block_needs_zeroing(iter, pos)) {
        folio_zero_range(folio, poff, plen);
        iomap_set_range_uptodate(folio, poff, plen);
        goto done;
    }

    ctx->cur_folio_in_bio = true;
    if (ifs)
        atomic_add((int)plen, &ifs->read_bytes_pending);

    {
        sector_t sector = iomap_sector(iomap, pos);
        if (!ctx->bio || bio_end_sector(ctx->bio) != sector || !bio_add_folio(ctx->bio, folio, plen, poff)) {
            gfp_t gfp = mapping_gfp_mask(folio->mapping) & GFP_KERNEL;
            gfp_t orig_gfp = gfp;
            unsigned nr_vecs = (unsigned)min<loff_t>(DIV_ROUND_UP(length, PAGE_SIZE), BIO_MAX_VECS);

            if (ctx->bio)
                submit_bio(ctx->bio);
            if (ctx->rac)
                gfp |= __GFP_NORETRY | __GFP_NOWARN;
            ctx->bio = bio_alloc(iomap->bdev, (unsigned short)nr_vecs, REQ_OP_READ, gfp);
            // Readahead may fail cheaply; a single vector under the plain
            // mask still gets the read done.
            if (!ctx->bio)
                ctx->bio = bio_alloc(iomap->bdev, 1, REQ_OP_READ, orig_gfp);
            if (ctx->rac)
                ctx->bio->bi_opf |= REQ_RAHEAD;
            ctx->bio->bi_iter.bi_sector = sector;
            ctx->bio->bi_end_io = iomap_read_end_io;
            bio_add_folio_nofail(ctx->bio, folio, plen, poff);
        }
    }

done:
    // Leading uptodate blocks count as consumed; trailing ones are left to
    // the next step.
    return pos - iter->pos + (loff_t)plen;
}

int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {};
    iter.inode = folio->mapping->host;
    iter.pos = folio_pos(folio);
    iter.len = folio_size(folio);
    struct iomap_readpage_ctx ctx = {};
    ctx.cur_folio = folio;
    int ret;

    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_readpage_iter(&iter, &ctx, 0);
    if (ret < 0)
        SetPageError(&folio->page);

    if (ctx.bio) {
        submit_bio(ctx.bio);
        WARN_ON_ONCE(!ctx.cur_folio_in_bio);
    } else {
        WARN_ON_ONCE(ctx.cur_folio_in_bio);
        folio_unlock(folio);
    }
    return 0;
}

static loff_t iomap_readahead_iter(const struct iomap_iter *iter, struct iomap_readpage_ctx *ctx)
{
    loff_t length = (loff_t)iomap_length(iter);
    loff_t done = 0;

    while (done < length) {
        if (ctx->cur_folio && offset_in_folio(ctx->cur_folio, iter->pos + done) == 0) {
            if (!ctx->cur_folio_in_bio)
                folio_unlock(ctx->cur_folio);
            ctx->cur_folio = nullptr;
        }
        if (!ctx->cur_folio) {
            ctx->cur_folio = readahead_folio(ctx->rac);
            ctx->cur_folio_in_bio = false;
        }
        loff_t ret = iomap_readpage_iter(iter, ctx, done);
        if (ret <= 0)
            return ret;
        done += ret;
    }
    return done;
}

void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {};
    iter.inode = rac->mapping->host;
    iter.pos = readahead_pos(rac);
    iter.len = (u64)readahead_count(rac) * PAGE_SIZE;
    struct iomap_readpage_ctx ctx = {};
    ctx.rac = rac;

    while (iomap_iter(&iter, ops) > 0)
        iter.processed = iomap_readahead_iter(&iter, &ctx);

    if (ctx.bio)
        submit_bio(ctx.bio);
    if (ctx.cur_folio && !ctx.cur_folio_in_bio)
        folio_unlock(ctx.cur_folio);
}

bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    struct inode *inode = folio->mapping->host;

    if (!ifs)
        return false;
    count = min(folio_size(folio) - from, count);
    unsigned first = (unsigned)(from >> inode->i_blkbits);
    unsigned last = (unsigned)((from + count - 1) >> inode->i_blkbits);
    for (unsigned i = first; i <= last; i++)
        if (!ifs_block_is_uptodate(ifs, i))
            return false;
    return true;
}
