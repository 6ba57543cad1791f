#pragma once
// Block mapping by extents. A file system describes its layout one mapping
// at a time through struct iomap_ops; every operation walks its byte range
// with iomap_iter:
//
//     struct iomap_iter iter = {.inode = inode, .pos = pos, .len = len, .flags = flags};
//     while ((ret = iomap_iter(&iter, ops)) > 0)
//         iter.processed = step(&iter);   // bytes done, or a negative error
//
// Each step sees one mapping (iter.iomap, and iter.srcmap when the data is
// read from elsewhere than it is written) and reports what it consumed.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/spinlock.h>
#include <norix/blk_types.h>
#include <norix/mm_types.h>

struct inode;
struct folio;
struct bio;
struct block_device;
struct readahead_control;

// Mapping types.
#define IOMAP_HOLE 0      // no storage; reads return zeroes
#define IOMAP_DELALLOC 1  // space reserved, blocks not yet allocated
#define IOMAP_MAPPED 2    // written blocks at addr
#define IOMAP_UNWRITTEN 3 // allocated, not written; reads as zeroes
#define IOMAP_INLINE 4    // data in memory at inline_data

// Mapping flags: the low bits are the file system's, the high ones the
// library's.
#define IOMAP_F_NEW (1u << 0)         // just allocated: zero, never read
#define IOMAP_F_DIRTY (1u << 1)       // metadata for the range not yet stable
#define IOMAP_F_SHARED (1u << 2)      // shared with another file
#define IOMAP_F_MERGED (1u << 3)      // several on-disk extents merged
#define IOMAP_F_BUFFER_HEAD (1u << 4) // block state lives in buffer heads
#define IOMAP_F_SIZE_CHANGED (1u << 8)
#define IOMAP_F_STALE (1u << 9) // map the same position again

// Iteration flags, passed to both callbacks.
#define IOMAP_WRITE (1u << 0)
#define IOMAP_ZERO (1u << 1)
#define IOMAP_REPORT (1u << 2)
#define IOMAP_FAULT (1u << 3)
#define IOMAP_DIRECT (1u << 4)
#define IOMAP_NOWAIT (1u << 5)
#define IOMAP_OVERWRITE_ONLY (1u << 6)
#define IOMAP_UNSHARE (1u << 7)

#define IOMAP_NULL_ADDR ((u64)-1)

struct iomap_folio_ops;

struct iomap {
    u64 addr; // device byte address of the byte at offset
    loff_t offset;
    u64 length;
    u16 type;
    u16 flags;
    struct block_device *bdev;
    void *dax_dev;
    void *inline_data;
    void *private_;
    const struct iomap_folio_ops *folio_ops;
    u64 validity_cookie;
};

struct iomap_iter;

struct iomap_folio_ops {
    struct folio *(*get_folio)(struct iomap_iter *iter, loff_t pos, unsigned len);
    void (*put_folio)(struct inode *inode, loff_t pos, unsigned copied, struct folio *folio);
    bool (*iomap_valid)(struct inode *inode, const struct iomap *iomap);
};

struct iomap_ops {
    // Fill iomap for the range from pos (at most length bytes wanted);
    // srcmap only for copy-on-write and unshare.
    int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap,
                       struct iomap *srcmap);
    // Optional: after a mapping was consumed, written bytes of it done.
    int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
                     struct iomap *iomap);
};

struct iomap_iter {
    struct inode *inode;
    loff_t pos;
    u64 len;
    s64 processed; // the last step's bytes, or a negative error
    unsigned flags;
    struct iomap iomap;
    struct iomap srcmap;
    void *private_;
};

int iomap_iter(struct iomap_iter *iter, const struct iomap_ops *ops);

// The mapping data is read from.
static inline const struct iomap *iomap_iter_srcmap(const struct iomap_iter *i)
{
    if (i->srcmap.type != IOMAP_HOLE)
        return &i->srcmap;
    return &i->iomap;
}

// Bytes of the current step: up to the end of the mapping (and of the
// source mapping when one is in use), at most what is left.
static inline u64 iomap_length(const struct iomap_iter *iter)
{
    u64 end = (u64)iter->iomap.offset + iter->iomap.length;
    if (iter->srcmap.type != IOMAP_HOLE) {
        u64 src_end = (u64)iter->srcmap.offset + iter->srcmap.length;
        if (src_end < end)
            end = src_end;
    }
    u64 left = end - (u64)iter->pos;
    return iter->len < left ? iter->len : left;
}

static inline sector_t iomap_sector(const struct iomap *iomap, loff_t pos)
{
    return (sector_t)((iomap->addr + (u64)(pos - iomap->offset)) >> SECTOR_SHIFT);
}

static inline void *iomap_inline_data(const struct iomap *iomap, loff_t pos)
{
    return (char *)iomap->inline_data + (pos - iomap->offset);
}

// Inline data must not cross its page.
static inline bool iomap_inline_data_valid(const struct iomap *iomap)
{
    return iomap->length <= 4096 - ((unsigned long)iomap->inline_data & 4095);
}

// Block state of a page-cache folio of several blocks: bits 0..N-1 say
// block i is uptodate, bits N..2N-1 that it is dirty.
struct iomap_folio_state {
    atomic_t read_bytes_pending;
    atomic_t write_bytes_pending;
    spinlock_t state_lock; // irqsave: completions run in interrupt context
    unsigned long state[];
};

struct iomap_folio_state *ifs_alloc(struct inode *inode, struct folio *folio, unsigned flags);
void ifs_free(struct folio *folio);
bool ifs_block_is_uptodate(struct iomap_folio_state *ifs, unsigned block);
bool ifs_block_is_dirty(struct folio *folio, struct iomap_folio_state *ifs, int block);
bool ifs_is_fully_uptodate(struct folio *folio, struct iomap_folio_state *ifs);
void ifs_set_range_uptodate(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len);
void iomap_set_range_uptodate(struct folio *folio, size_t off, size_t len);
void ifs_set_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len);
void ifs_clear_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len);

// The folio's block state, if it has one (folios of one block have none).
static inline struct iomap_folio_state *folio_ifs(struct folio *folio)
{
    return static_cast<struct iomap_folio_state *>(folio->private_);
}

// SEEK_HOLE and SEEK_DATA from the file system's report: the offset, or
// -ENXIO at or past the end (and, for data, when none follows).
loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops);

// Buffered reads.
int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops);
void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops);
bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count);
