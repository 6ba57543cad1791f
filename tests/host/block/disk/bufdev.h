#pragma once
// A block device in memory for the buffer-head and multi-page read code:
// its page cache is a map of folios, and every bio is served at once from
// (or into) a byte vector, so completions run inside submit_bio.
#include <norix/blkdev.h>
#include <norix/buffer_head.h>
#include <norix/readahead.h>
#include <map>
#include <string>
#include <vector>

struct bufdev {
    struct gendisk disk{};
    struct block_device bdev{};
    struct request_queue queue{};
    struct inode inode{};
    std::vector<unsigned char> image;
    long long fail_sector = -1; // a bio covering it fails
    int bios = 0;               // bios submitted
    int lookups = 0;            // page-cache lookups
    std::vector<std::pair<sector_t, unsigned>> bio_log; // start sector, bytes

    bufdev(size_t bytes, unsigned blkbits);
    ~bufdev();
    // The device's folio at index, created empty (not uptodate) if absent.
    struct folio *folio(pgoff_t index);
    bool cached(pgoff_t index);
    // The byte the pattern puts at a device offset.
    static unsigned char pattern(size_t off) { return (unsigned char)(off * 7 + off / 4096); }
};

// The folio's bytes; a buffer's (its folio is in high memory, so b_data
// holds only the offset).
unsigned char *folio_data(struct folio *folio);
static inline unsigned char *bh_data(struct buffer_head *bh) { return folio_data(bh->b_folio) + bh_offset(bh); }
// The device whose page cache the inode's mapping is.
struct block_device *I_BDEV_of(struct inode *inode);
// Reads the pages [index, index + n) through mpage_readahead.
void bufdev_readahead(bufdev &d, pgoff_t index, unsigned n, get_block_t *get_block);
