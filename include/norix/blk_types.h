#pragma once
// The unit of block I/O: operations and their flag bits, completion codes,
// the position cursor and the bio itself.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/uio.h> // struct bio_vec

typedef u64 sector_t;
struct block_device;
struct bio_set;
struct bio;
struct blkcg_gq;
struct page;

#define SECTOR_SHIFT 9
#define SECTOR_SIZE (1U << SECTOR_SHIFT)

// Completion status: an index into the table of errno values and texts.
typedef u8 blk_status_t;
enum : blk_status_t {
    BLK_STS_OK = 0,
    BLK_STS_NOTSUPP = 1,
    BLK_STS_TIMEOUT = 2,
    BLK_STS_NOSPC = 3,
    BLK_STS_TRANSPORT = 4,
    BLK_STS_TARGET = 5,
    BLK_STS_RESV_CONFLICT = 6,
    BLK_STS_MEDIUM = 7,
    BLK_STS_PROTECTION = 8,
    BLK_STS_RESOURCE = 9,
    BLK_STS_IOERR = 10,
    BLK_STS_DM_REQUEUE = 11,
    BLK_STS_AGAIN = 12,
    BLK_STS_DEV_RESOURCE = 13,
    BLK_STS_ZONE_RESOURCE = 14,
    BLK_STS_ZONE_OPEN_RESOURCE = 15,
    BLK_STS_ZONE_ACTIVE_RESOURCE = 16,
    BLK_STS_OFFLINE = 17,
    BLK_STS_DURATION_LIMIT = 18,
};

// Polling cookie; all ones means none.
typedef u32 blk_qc_t;
#define BLK_QC_T_NONE (~0U)

// Operation in the low 8 bits, flag bits above. Odd operations write.
typedef u32 blk_opf_t;

#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)

enum req_op : u32 {
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_FLUSH = 2,
    REQ_OP_DISCARD = 3,
    REQ_OP_SECURE_ERASE = 5,
    REQ_OP_WRITE_ZEROES = 9,
    REQ_OP_ZONE_OPEN = 10,
    REQ_OP_ZONE_CLOSE = 11,
    REQ_OP_ZONE_FINISH = 12,
    REQ_OP_ZONE_APPEND = 13,
    REQ_OP_ZONE_RESET = 15,
    REQ_OP_ZONE_RESET_ALL = 17,
    REQ_OP_DRV_IN = 34,
    REQ_OP_DRV_OUT = 35,
    REQ_OP_LAST = 36,
};

enum req_flag_bits {
    __REQ_FAILFAST_DEV = REQ_OP_BITS,
    __REQ_FAILFAST_TRANSPORT,
    __REQ_FAILFAST_DRIVER,
    __REQ_SYNC,
    __REQ_META,
    __REQ_PRIO,
    __REQ_NOMERGE,
    __REQ_IDLE,
    __REQ_INTEGRITY,
    __REQ_FUA,
    __REQ_PREFLUSH,
    __REQ_RAHEAD,
    __REQ_BACKGROUND,
    __REQ_NOWAIT,
    __REQ_POLLED,
    __REQ_ALLOC_CACHE,
    __REQ_SWAP,
    __REQ_DRV,
    __REQ_FS_PRIVATE,
    __REQ_NOUNMAP,
    __REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1U << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1U << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1U << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1U << __REQ_SYNC)
#define REQ_META (1U << __REQ_META)
#define REQ_PRIO (1U << __REQ_PRIO)
#define REQ_NOMERGE (1U << __REQ_NOMERGE)
#define REQ_IDLE (1U << __REQ_IDLE)
#define REQ_INTEGRITY (1U << __REQ_INTEGRITY)
#define REQ_FUA (1U << __REQ_FUA)
#define REQ_PREFLUSH (1U << __REQ_PREFLUSH)
#define REQ_RAHEAD (1U << __REQ_RAHEAD)
#define REQ_BACKGROUND (1U << __REQ_BACKGROUND)
#define REQ_NOWAIT (1U << __REQ_NOWAIT)
#define REQ_POLLED (1U << __REQ_POLLED)
#define REQ_ALLOC_CACHE (1U << __REQ_ALLOC_CACHE)
#define REQ_SWAP (1U << __REQ_SWAP)
#define REQ_DRV (1U << __REQ_DRV)
#define REQ_FS_PRIVATE (1U << __REQ_FS_PRIVATE)
#define REQ_NOUNMAP (1U << __REQ_NOUNMAP)

#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)

static inline enum req_op bio_op_of(blk_opf_t opf) { return static_cast<enum req_op>(opf & REQ_OP_MASK); }
static inline bool op_is_write(blk_opf_t op) { return op & 1; }
static inline bool op_is_flush(blk_opf_t op) { return op & (REQ_FUA | REQ_PREFLUSH); }
// Reads, and writes the submitter waits for.
static inline bool op_is_sync(blk_opf_t op)
{
    return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(blk_opf_t op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }
// Operations whose bios carry a size but no memory.
static inline bool op_has_no_data(blk_opf_t op)
{
    enum req_op o = bio_op_of(op);
    return o == REQ_OP_DISCARD || o == REQ_OP_SECURE_ERASE || o == REQ_OP_WRITE_ZEROES;
}
static inline bool blk_op_is_passthrough(blk_opf_t op)
{
    op &= REQ_OP_MASK;
    return op == REQ_OP_DRV_IN || op == REQ_OP_DRV_OUT;
}

// Position inside a bio's data.
struct bvec_iter {
    sector_t bi_sector;
    unsigned int bi_size;
    unsigned int bi_idx;
    unsigned int bi_bvec_done;
};

// Bits 0-50 issue time in ns, 51-62 size in sectors, 63 reserved.
struct bio_issue {
    u64 value;
};

typedef void(bio_end_io_t)(struct bio *);

struct bio {
    struct bio *bi_next;
    struct block_device *bi_bdev;
    blk_opf_t bi_opf;
    unsigned short bi_flags;
    unsigned short bi_ioprio;
    blk_status_t bi_status;
    atomic_t __bi_remaining;
    struct bvec_iter bi_iter;
    blk_qc_t bi_cookie;
    bio_end_io_t *bi_end_io;
    void *bi_private;
    struct blkcg_gq *bi_blkg;
    struct bio_issue bi_issue;
    unsigned short bi_vcnt;
    // Everything from here on survives bio_reset.
    unsigned short bi_max_vecs;
    atomic_t __bi_cnt;
    struct bio_vec *bi_io_vec;
    struct bio_set *bi_pool;
    struct bio_vec bi_inline_vecs[];
};

#define BIO_RESET_BYTES offsetof(struct bio, bi_max_vecs)

enum {
    BIO_PAGE_PINNED,
    BIO_CLONED,
    BIO_BOUNCED,
    BIO_QUIET,
    BIO_CHAIN,
    BIO_REFFED,
    BIO_BPS_THROTTLED,
    BIO_TRACE_COMPLETION,
    BIO_CGROUP_ACCT,
    BIO_QOS_THROTTLED,
    BIO_QOS_MERGED,
    BIO_REMAPPED,
    BIO_ZONE_WRITE_LOCKED,
    BIO_FLAG_LAST,
};

static inline enum req_op bio_op(const struct bio *bio) { return bio_op_of(bio->bi_opf); }
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return bio->bi_flags & (1U << bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= (1U << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= ~(1U << bit); }

const char *blk_op_str(enum req_op op);
int blk_status_to_errno(blk_status_t status);
const char *blk_status_to_str(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);
