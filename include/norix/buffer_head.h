#pragma once
// Buffer heads: one block of a device inside a page-cache folio, with its
// state, the device block it maps and its I/O completion.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/bitops.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/mm_types.h>
#include <norix/page-flags.h>
#include <norix/fs.h>
#include <norix/wait_bit.h>
#include <norix/blk_types.h>

enum bh_state_bits {
    BH_Uptodate,
    BH_Dirty,
    BH_Lock,
    BH_Req,
    BH_Mapped,
    BH_New,
    BH_Async_Read,
    BH_Async_Write,
    BH_Delay,
    BH_Boundary,
    BH_Write_EIO,
    BH_Unwritten,
    BH_Quiet,
    BH_Meta,
    BH_Prio,
    BH_Defer_Completion,
    BH_PrivateStart,
};

struct buffer_head;
struct block_device;
struct writeback_control;
struct readahead_control;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
    unsigned long b_state;
    struct buffer_head *b_this_page; // circular ring of the folio's buffers
    union {
        struct page *b_page;
        struct folio *b_folio;
    };
    sector_t b_blocknr; // in units of b_size; -1 until mapped
    size_t b_size;
    char *b_data;
    struct block_device *b_bdev;
    bh_end_io_t *b_end_io;
    void *b_private;
    struct list_head b_assoc_buffers;
    struct address_space *b_assoc_map;
    atomic_t b_count;
    spinlock_t b_uptodate_lock; // first buffer of a folio only
};

#define BUFFER_FNS(bit, name)                                                                                   \
    static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); }           \
    static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); }       \
    static inline int buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                                                                 \
    static inline int test_set_buffer_##name(struct buffer_head *bh) { return test_and_set_bit(BH_##bit, &bh->b_state); } \
    static inline int test_clear_buffer_##name(struct buffer_head *bh) { return test_and_clear_bit(BH_##bit, &bh->b_state); }

BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

static inline void set_buffer_uptodate(struct buffer_head *bh)
{
    // Whoever sees the bit set sees the data that made it valid.
    if (test_bit(BH_Uptodate, &bh->b_state))
        return;
    smp_mb__before_atomic();
    set_bit(BH_Uptodate, &bh->b_state);
}
static inline void clear_buffer_uptodate(struct buffer_head *bh) { clear_bit(BH_Uptodate, &bh->b_state); }
static inline int buffer_uptodate(const struct buffer_head *bh)
{
    int ret = test_bit(BH_Uptodate, &bh->b_state);
    smp_rmb();
    return ret;
}

// The data is in place before anyone can see the folio as valid.
static inline void folio_mark_uptodate(struct folio *folio)
{
    smp_wmb();
    SetPageUptodate(&folio->page);
}

static inline struct buffer_head *folio_buffers(struct folio *folio)
{
    return static_cast<struct buffer_head *>(folio->private_);
}
static inline bool folio_has_buffers(struct folio *folio) { return PagePrivate(&folio->page); }
static inline struct buffer_head *page_buffers(struct page *page) { return folio_buffers(page_folio(page)); }

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh)
{
    smp_mb__before_atomic();
    atomic_dec(&bh->b_count);
}

#define bh_offset(bh) ((unsigned long)(bh)->b_data & (PAGE_SIZE - 1))

// Allocation and attachment.
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, bool retry);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry);
void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset);
struct buffer_head *folio_create_empty_buffers(struct folio *folio, unsigned long blocksize,
                                               unsigned long b_state);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
struct buffer_head *folio_create_buffers(struct folio *folio, struct inode *inode, unsigned int b_state);

// Device blocks.
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
int bh_uptodate_or_lock(struct buffer_head *bh);
int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait);
void __bh_read_batch(int nr, struct buffer_head *bhs[], blk_opf_t op_flags, bool force_lock);

// I/O.
void submit_bh(blk_opf_t opf, struct buffer_head *bh);
void submit_bh_wbc(blk_opf_t opf, struct buffer_head *bh, struct writeback_control *wbc);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void mark_buffer_async_write(struct buffer_head *bh);
void mark_buffer_write_io_error(struct buffer_head *bh);

// Locking and references.
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void touch_buffer(struct buffer_head *bh);

static inline int trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit_lock(BH_Lock, &bh->b_state); }
static inline void lock_buffer(struct buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
static inline void brelse(struct buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
    if (bh)
        __bforget(bh);
}

// Dirtying and writing.
void mark_buffer_dirty(struct buffer_head *bh);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
void write_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags);
int __sync_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags);
int sync_dirty_buffer(struct buffer_head *bh);

// Associated metadata buffers.
int sync_mapping_buffers(struct address_space *mapping);
// fsync of a file whose metadata lives in buffers of its super block's
// device; the second also flushes the device's write cache.
int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, bool datasync);
int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, bool datasync);
bool inode_has_buffers(struct inode *inode);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);

// Release and housekeeping.
bool try_to_free_buffers(struct folio *folio);
void buffer_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback);
void invalidate_bh_lrus(void);
void invalidate_bh_lrus_cpu(void);
void buffer_init(void);
extern int buffer_heads_over_limit;

// Folio operations through buffers.
typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
int block_read_full_folio(struct folio *folio, get_block_t *get_block);
bool block_dirty_folio(struct address_space *mapping, struct folio *folio);
void block_invalidate_folio(struct folio *folio, size_t offset, size_t length);

// Writing folios through buffers.
struct writeback_control;
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
// With no get_block, the buffers are mapped from the iomap mapping.
struct iomap;
int __block_write_begin_int(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block,
                            const struct iomap *iomap);
int block_commit_write(struct page *page, unsigned from, unsigned to);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, struct page **pagep,
                      get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *fsdata);
int __block_write_full_folio(struct inode *inode, struct folio *folio, get_block_t *get_block,
                             struct writeback_control *wbc);
int block_write_full_folio(struct folio *folio, struct writeback_control *wbc, void *get_block);
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
