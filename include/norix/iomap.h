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
#include <norix/list.h>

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

// Buffered writes, zeroing, unsharing and write faults.
struct kiocb;
struct iov_iter;
struct vm_fault;
struct address_space;
struct folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len);
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops);
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops);

// Address-space hooks of files whose folios carry iomap block state.
bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio);
bool iomap_release_folio(struct folio *folio, gfp_t gfp);
void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len);

// Direct I/O between a kiocb's buffer and a file's blocks, bypassing the
// page cache. Reads only: a write is handed back with -ENOTBLK so that the
// caller does it buffered.
struct bio_set;

// Flags end_io receives.
#define IOMAP_DIO_UNWRITTEN (1u << 0) // the request covered unwritten extents
#define IOMAP_DIO_COW (1u << 1)       // the request covered shared extents

// dio_flags of iomap_dio_rw.
#define IOMAP_DIO_FORCE_WAIT (1u << 0)     // complete before returning, even asynchronous requests
#define IOMAP_DIO_OVERWRITE_ONLY (1u << 1) // writes: pure overwrites inside EOF, else -EAGAIN
#define IOMAP_DIO_PARTIAL (1u << 2)        // a fault after some bytes ends with the partial result

struct iomap_dio_ops {
    // Called once at completion; a nonzero return becomes the result.
    int (*end_io)(struct kiocb *iocb, ssize_t size, int error, unsigned flags);
    // Submits a bio in place of submit_bio.
    void (*submit_io)(const struct iomap_iter *iter, struct bio *bio, loff_t file_offset);
    struct bio_set *bio_set; // bios come from here, else fs_bio_set
};

struct iomap_dio;
// Bytes transferred (plus done_before), 0, -EIOCBQUEUED (the request
// completes through ki_complete) or a negative error.
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                     const struct iomap_dio_ops *dops, unsigned int dio_flags, void *private_, size_t done_before);
// The two halves, for callers that drop locks in between: the dio to
// complete, NULL when there is nothing to do, or an error pointer.
struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                                 const struct iomap_dio_ops *dops, unsigned int dio_flags, void *private_,
                                 size_t done_before);
ssize_t iomap_dio_complete(struct iomap_dio *dio);
void iomap_dio_bio_end_io(struct bio *bio);

// Delayed allocation: after a buffered write, the reservation of the blocks
// the write did not fill is given back, except under cached dirty data.
typedef int (*iomap_punch_t)(struct inode *inode, loff_t offset, loff_t length);
int iomap_file_buffered_write_punch_delalloc(struct inode *inode, struct iomap *iomap, loff_t pos, loff_t length,
                                             ssize_t written, iomap_punch_t punch);

// Writeback. iomap_writepages walks a mapping's dirty folios, asks the file
// system where each dirty block goes, and packs runs of blocks contiguous
// both in the file and on disk into ioends, each carried by a chain of write
// bios. Completion ends writeback on every folio of the ioend; a file system
// that must do work once the data is on disk (unwritten conversion, size
// updates) redirects the completion in prepare_ioend and later finishes the
// ioends itself, sorted and merged, from task context.
struct writeback_control;

struct iomap_ioend {
    struct list_head io_list; // a submission list, or the ioends merged into this one
    u16 io_type;
    u16 io_flags;
    u32 io_folios;             // folios that contributed blocks
    struct inode *io_inode;
    size_t io_size;
    loff_t io_offset;
    sector_t io_sector;        // of the first byte: a submitted bio's sector moves
    struct bio *io_bio;        // the last bio of the chain, the one being filled
    struct bio io_inline_bio;  // the first bio, one allocation with the ioend: must be last
};

struct iomap_writepage_ctx;

struct iomap_writeback_ops {
    // Make wpc->iomap cover the block at the file byte offset. IOMAP_HOLE:
    // nothing to write there; IOMAP_INLINE must not be returned.
    int (*map_blocks)(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset);
    // Optional: just before an ioend is submitted, with the status so far;
    // may redirect the bios' completion; returns the status to use.
    int (*prepare_ioend)(struct iomap_ioend *ioend, int status);
    // Optional: mapping failed at pos; drop the reservations of the rest of
    // the folio.
    void (*discard_folio)(struct folio *folio, loff_t pos);
};

struct iomap_writepage_ctx {
    struct iomap iomap; // the mapping map_blocks last returned; may be reused while valid
    struct iomap_ioend *ioend;
    const struct iomap_writeback_ops *ops;
};

// An ioend takes no more blocks once this many folios gave it some.
#define IOMAP_MAX_IOEND_FOLIOS 4096u

// Bios of ioends come from here (the ioend is their front pad).
extern struct bio_set iomap_ioend_bioset;

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc, struct iomap_writepage_ctx *wpc,
                     const struct iomap_writeback_ops *ops);
// For completions in task context: sort a list of ioends by file offset,
// merge the ones that continue ioend on disk and in the file into its
// io_list, and finish an ioend with everything merged into it.
void iomap_sort_ioends(struct list_head *ioend_list);
void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more_ioends);
void iomap_finish_ioends(struct iomap_ioend *ioend, int error);
