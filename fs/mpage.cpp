// Multi-page reads: consecutive folios whose blocks follow each other on
// the disk share one bio; anything else (holes before data, blocks out of
// order, folios that already have buffers) goes through buffer heads.
#include <norix/mpage.h>
#include <norix/blkdev.h>
#include <norix/bio.h>
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/mm.h>
#include <norix/highmem.h>
#include <norix/gfp.h>

#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

struct mpage_readpage_args {
    struct bio *bio;
    struct folio *folio;
    unsigned int nr_pages;
    bool is_readahead;
    sector_t last_block_in_bio;
    struct buffer_head map_bh;
    unsigned long first_logical_block;
    get_block_t *get_block;
};

static void finish_folio_read(struct folio *folio, size_t off, size_t len, void *error)
{
    if (*static_cast<int *>(error))
        SetPageError(&folio->page);
    else
        folio_mark_uptodate(folio);
    folio_unlock(folio);
}

// Contiguous folios share a bio vector: every folio of it is finished.
static void mpage_read_end_io(struct bio *bio)
{
    int err = blk_status_to_errno(bio->bi_status);
    bio_for_each_folio_range(bio, finish_folio_read, &err);
    bio_put(bio);
}

static struct bio *mpage_bio_submit_read(struct bio *bio)
{
    bio->bi_end_io = mpage_read_end_io;
    guard_bio_eod(bio);
    submit_bio(bio);
    return nullptr;
}

// A folio whose blocks the file system already filled: its buffer for the
// block takes over the mapping.
static void map_buffer_to_folio(struct folio *folio, struct buffer_head *bh, int page_block)
{
    struct inode *inode = folio->mapping->host;
    struct buffer_head *page_bh, *head;
    int block = 0;

    if (!folio_buffers(folio)) {
        // Only one block in the folio: it is valid as a whole.
        if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            folio_mark_uptodate(folio);
            return;
        }
        folio_create_empty_buffers(folio, 1ul << inode->i_blkbits, 0);
    }
    head = folio_buffers(folio);
    page_bh = head;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

static struct bio *do_mpage_readpage(struct mpage_readpage_args *args)
{
    struct folio *folio = args->folio;
    struct inode *inode = folio->mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    struct buffer_head *map_bh = &args->map_bh;
    sector_t block_in_file, last_block, last_block_in_file;
    sector_t blocks[MAX_BUF_PER_PAGE];
    unsigned page_block;
    unsigned first_hole = blocks_per_page;
    struct block_device *bdev = nullptr;
    int length;
    bool fully_mapped = true;
    blk_opf_t opf = REQ_OP_READ;
    unsigned nblocks, relative_block;
    gfp_t gfp = mapping_gfp_mask(folio->mapping) & GFP_KERNEL;

    if (args->is_readahead) {
        opf |= REQ_RAHEAD;
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    }

    if (folio_buffers(folio))
        goto confused;

    block_in_file = (sector_t)folio->index << (PAGE_SHIFT - blkbits);
    last_block = block_in_file + args->nr_pages * blocks_per_page;
    last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
    if (last_block > last_block_in_file)
        last_block = last_block_in_file;
    page_block = 0;

    // The previous mapping may still cover this folio's first blocks.
    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
        block_in_file < (args->first_logical_block + nblocks)) {
        unsigned map_offset = (unsigned)(block_in_file - args->first_logical_block);
        unsigned last = nblocks - map_offset;

        for (relative_block = 0;; relative_block++) {
            if (relative_block == last) {
                clear_buffer_mapped(map_bh);
                break;
            }
            if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    map_bh->b_folio = folio;
    while (page_block < blocks_per_page) {
        map_bh->b_state = 0;
        map_bh->b_size = 0;

        if (block_in_file < last_block) {
            map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
            if (args->get_block(inode, block_in_file, map_bh, 0))
                goto confused;
            args->first_logical_block = (unsigned long)block_in_file;
        }

        if (!buffer_mapped(map_bh)) {
            fully_mapped = false;
            if (first_hole == blocks_per_page)
                first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }

        // The file system read the block itself: buffer heads take over.
        if (buffer_uptodate(map_bh)) {
            map_buffer_to_folio(folio, map_bh, (int)page_block);
            goto confused;
        }

        // Data after a hole, or a block out of line on the disk.
        if (first_hole != blocks_per_page)
            goto confused;
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
            goto confused;
        nblocks = (unsigned)(map_bh->b_size >> blkbits);
        for (relative_block = 0;; relative_block++) {
            if (relative_block == nblocks) {
                clear_buffer_mapped(map_bh);
                break;
            } else if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    if (first_hole != blocks_per_page) {
        folio_zero_range(folio, first_hole << blkbits, PAGE_SIZE - (first_hole << blkbits));
        if (first_hole == 0) {
            folio_mark_uptodate(folio);
            folio_unlock(folio);
            goto out;
        }
    } else if (fully_mapped) {
        SetPageMappedToDisk(&folio->page);
    }

    if (args->bio && (args->last_block_in_bio != blocks[0] - 1))
        args->bio = mpage_bio_submit_read(args->bio);

alloc_new:
    if (args->bio == nullptr) {
        unsigned nr = args->nr_pages < BIO_MAX_VECS ? args->nr_pages : BIO_MAX_VECS;
        args->bio = bio_alloc(bdev, (unsigned short)nr, opf, gfp);
        if (args->bio == nullptr)
            goto confused;
        args->bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
    }

    length = (int)(first_hole << blkbits);
    if (!bio_add_folio(args->bio, folio, (size_t)length, 0)) {
        args->bio = mpage_bio_submit_read(args->bio);
        goto alloc_new;
    }

    relative_block = (unsigned)(block_in_file - args->first_logical_block);
    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    if ((buffer_boundary(map_bh) && relative_block == nblocks) || (first_hole != blocks_per_page))
        args->bio = mpage_bio_submit_read(args->bio);
    else
        args->last_block_in_bio = blocks[blocks_per_page - 1];
out:
    return args->bio;

confused:
    if (args->bio)
        args->bio = mpage_bio_submit_read(args->bio);
    if (!PageUptodate(&folio->page))
        block_read_full_folio(folio, args->get_block);
    else
        folio_unlock(folio);
    goto out;
}

int mpage_read_folio(struct folio *folio, get_block_t get_block)
{
    struct mpage_readpage_args args = {};
    args.folio = folio;
    args.nr_pages = 1;
    args.get_block = get_block;

    struct bio *bio = do_mpage_readpage(&args);
    if (bio)
        mpage_bio_submit_read(bio);
    return 0;
}

void mpage_readahead(struct readahead_control *rac, get_block_t get_block)
{
    struct folio *folio;
    struct mpage_readpage_args args = {};
    args.get_block = get_block;
    args.is_readahead = true;

    while ((folio = readahead_folio(rac))) {
        args.folio = folio;
        args.nr_pages = readahead_count(rac);
        args.bio = do_mpage_readpage(&args);
    }
    if (args.bio)
        mpage_bio_submit_read(args.bio);
}
