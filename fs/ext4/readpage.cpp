// File pages from disk: pages whose blocks follow each other on the disk
// share one read bio; holes and unwritten blocks are zeroed without I/O.
#include "ext4.h"
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/highmem.h>
#include <norix/mm.h>

#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

static void finish_folio_read(struct folio *folio, size_t off, size_t len, void *ok)
{
    if (*static_cast<bool *>(ok)) {
        folio_mark_uptodate(folio);
    } else {
        ClearPageUptodate(&folio->page);
        SetPageError(&folio->page);
    }
    folio_unlock(folio);
}

// Contiguous folios share a bio vector: every folio of it is finished.
static void __read_end_io(struct bio *bio)
{
    bool ok = !bio->bi_status;
    bio_for_each_folio_range(bio, finish_folio_read, &ok);
    bio_put(bio);
}

// No encryption or verity here: every read completes directly.
static void mpage_end_io(struct bio *bio) { __read_end_io(bio); }

static struct bio *submit_read(struct bio *bio)
{
    bio->bi_end_io = mpage_end_io;
    guard_bio_eod(bio);
    submit_bio(bio);
    return nullptr;
}

int ext4_mpage_readpages(struct inode *inode, struct readahead_control *rac, struct folio *folio)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    sector_t blocks[MAX_BUF_PER_PAGE];
    struct ext4_map_blocks map;
    unsigned nr_pages = rac ? readahead_count(rac) : 1;

    map.m_pblk = 0;
    map.m_lblk = 0;
    map.m_len = 0;
    map.m_flags = 0;

    for (; nr_pages; nr_pages--) {
        unsigned first_hole = blocks_per_page;
        unsigned page_block = 0;
        bool fully_mapped = true;

        if (rac)
            folio = readahead_folio(rac);
        if (folio_buffers(folio))
            goto confused;

        {
            sector_t block_in_file = (sector_t)folio->index << (PAGE_SHIFT - blkbits);
            sector_t last_block = block_in_file + nr_pages * blocks_per_page;
            sector_t last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
            if (last_block > last_block_in_file)
                last_block = last_block_in_file;

            // The previous answer may still cover this page's first blocks.
            if ((map.m_flags & EXT4_MAP_MAPPED) && block_in_file > map.m_lblk &&
                block_in_file < (map.m_lblk + map.m_len)) {
                unsigned map_offset = (unsigned)(block_in_file - map.m_lblk);
                unsigned last = map.m_len - map_offset;
                for (unsigned relative_block = 0;; relative_block++) {
                    if (relative_block == last) {
                        map.m_flags &= ~EXT4_MAP_MAPPED;
                        break;
                    }
                    if (page_block == blocks_per_page)
                        break;
                    blocks[page_block] = map.m_pblk + map_offset + relative_block;
                    page_block++;
                    block_in_file++;
                }
            }

            while (page_block < blocks_per_page) {
                if (block_in_file < last_block) {
                    map.m_lblk = (ext4_lblk_t)block_in_file;
                    map.m_len = (unsigned)(last_block - block_in_file);
                    if (ext4_map_blocks(nullptr, inode, &map, 0) < 0) {
                        SetPageError(&folio->page);
                        folio_zero_range(folio, 0, folio_size(folio));
                        folio_unlock(folio);
                        goto next_page;
                    }
                }
                if ((map.m_flags & EXT4_MAP_MAPPED) == 0 || block_in_file >= last_block) {
                    fully_mapped = false;
                    if (first_hole == blocks_per_page)
                        first_hole = page_block;
                    page_block++;
                    block_in_file++;
                    map.m_flags = 0;
                    continue;
                }
                // Data after a hole, or a block out of line on the disk.
                if (first_hole != blocks_per_page)
                    goto confused;
                if (page_block && blocks[page_block - 1] != map.m_pblk - 1)
                    goto confused;
                for (unsigned relative_block = 0;; relative_block++) {
                    if (relative_block == map.m_len) {
                        map.m_flags &= ~EXT4_MAP_MAPPED;
                        break;
                    } else if (page_block == blocks_per_page) {
                        break;
                    }
                    blocks[page_block] = map.m_pblk + relative_block;
                    page_block++;
                    block_in_file++;
                }
            }

            if (first_hole != blocks_per_page) {
                folio_zero_range(folio, first_hole << blkbits, PAGE_SIZE - (first_hole << blkbits));
                if (first_hole == 0) {
                    folio_mark_uptodate(folio);
                    folio_unlock(folio);
                    continue;
                }
            } else if (fully_mapped) {
                SetPageMappedToDisk(&folio->page);
            }

            if (bio && (last_block_in_bio != blocks[0] - 1))
                bio = submit_read(bio);
            if (bio == nullptr) {
                unsigned nr = nr_pages < BIO_MAX_VECS ? nr_pages : BIO_MAX_VECS;
                bio = bio_alloc(inode->i_sb->s_bdev, (unsigned short)nr, REQ_OP_READ | (rac ? REQ_RAHEAD : 0),
                                GFP_KERNEL);
                bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
            }
            size_t length = (size_t)first_hole << blkbits;
            if (!bio_add_folio(bio, folio, length, 0)) {
                bio = submit_read(bio);
                bio = bio_alloc(inode->i_sb->s_bdev, (unsigned short)(nr_pages < BIO_MAX_VECS ? nr_pages : BIO_MAX_VECS),
                                REQ_OP_READ | (rac ? REQ_RAHEAD : 0), GFP_KERNEL);
                bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
                bio_add_folio(bio, folio, length, 0);
            }
            if (((map.m_flags & EXT4_MAP_BOUNDARY) && (map.m_lblk + map.m_len == block_in_file)) ||
                first_hole != blocks_per_page)
                bio = submit_read(bio);
            else
                last_block_in_bio = blocks[blocks_per_page - 1];
            continue;
        }
    confused:
        if (bio)
            bio = submit_read(bio);
        if (!PageUptodate(&folio->page))
            block_read_full_folio(folio, ext4_get_block);
        else
            folio_unlock(folio);
    next_page:;
    }
    if (bio)
        submit_read(bio);
    return 0;
}

int ext4_read_folio(struct file *file, struct folio *folio)
{
    struct inode *inode = folio->mapping->host;
    int ret = -EAGAIN;
    if (ext4_has_inline_data(inode))
        ret = ext4_readpage_inline(inode, folio);
    if (ret == -EAGAIN)
        return ext4_mpage_readpages(inode, nullptr, folio);
    return ret;
}

void ext4_readahead(struct readahead_control *rac)
{
    struct inode *inode = rac->mapping->host;
    if (ext4_has_inline_data(inode))
        return;
    ext4_mpage_readpages(inode, rac, nullptr);
}
