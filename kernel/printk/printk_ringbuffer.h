#pragma once
// The lock-less log ring: a descriptor ring (state word, text position and
// metadata per record) and a byte ring holding the text blocks. Writers on
// any CPU and in any context reserve, fill and commit records without a
// lock; readers copy records by sequence number and re-check afterwards that
// nothing was recycled under them.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/printk.h>

enum printk_info_flags {
    LOG_NEWLINE = 2, // text ended with a newline
    LOG_CONT = 8,    // a continuation fragment
};

struct printk_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
    u32 caller_id;
    struct dev_printk_info dev_info;
};

// The caller's view of one record. A writer sets text_buf_size before
// reserving; a reader points info and text_buf where the copy should go.
struct printk_record {
    struct printk_info *info;
    char *text_buf;
    u32 text_buf_size;
};

struct prb_data_blk_lpos {
    u32 begin;
    u32 next;
};

struct prb_desc {
    u32 state_var;
    struct prb_data_blk_lpos text_blk_lpos;
};

struct prb_data_ring {
    u32 size_bits;
    char *data;
    u32 head_lpos;
    u32 tail_lpos;
};

struct prb_desc_ring {
    u32 count_bits;
    struct prb_desc *descs;
    struct printk_info *infos;
    u32 head_id;
    u32 tail_id;
    u32 last_finalized_id;
};

struct printk_ringbuffer {
    struct prb_desc_ring desc_ring;
    struct prb_data_ring text_data_ring;
    int fail;
};

struct prb_reserved_entry {
    struct printk_ringbuffer *rb;
    unsigned long irqflags;
    u32 id;
    u32 text_space;
};

enum desc_state {
    desc_miss = -1,
    desc_reserved = 0x0,
    desc_committed = 0x1,
    desc_finalized = 0x2,
    desc_reusable = 0x3,
};

#define DESC_SV_BITS 32u
#define DESC_FLAGS_SHIFT (DESC_SV_BITS - 2)
#define DESC_FLAGS_MASK (3u << DESC_FLAGS_SHIFT)
#define DESC_STATE(sv) (3u & ((sv) >> DESC_FLAGS_SHIFT))
#define DESC_SV(id, state) (((u32)(state) << DESC_FLAGS_SHIFT) | ((id) & DESC_ID_MASK))
#define DESC_ID_MASK (~DESC_FLAGS_MASK)
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)

// Positions with bit 0 set mark a record without a text block.
#define FAILED_LPOS 0x1u
#define EMPTY_LINE_LPOS 0x3u

// The initial head and tail: the first reservation gets ID -DESCS (index 0)
// and sequence number 0.
#define DESC0_ID(ct_bits) DESC_ID(-(u32)((1u << (ct_bits)) + 1))
#define BLK0_LPOS(sz_bits) (-(u32)(1u << (sz_bits)))

// Descriptors and metadata of a ring built into the image: the values
// prb_init would store are already in its data, so the ring is usable
// before any set-up code runs.
template <u32 DescBits>
struct prb_static_rings {
    static constexpr u32 count = 1u << DescBits;
    struct prb_desc descs[count];
    struct printk_info infos[count];

    constexpr prb_static_rings() : descs{}, infos{}
    {
        descs[count - 1].state_var = DESC_SV(DESC0_ID(DescBits), desc_reusable);
        descs[count - 1].text_blk_lpos = { FAILED_LPOS, FAILED_LPOS };
        infos[0].seq = -(u64)count;
    }
};

#define PRB_STATIC_INIT(rings, descbits, textbuf, textbits)                                         \
    {                                                                                               \
        .desc_ring = { (descbits), (rings).descs, (rings).infos, DESC0_ID(descbits),                \
                       DESC0_ID(descbits), DESC0_ID(descbits) },                                     \
        .text_data_ring = { (textbits), (textbuf), BLK0_LPOS(textbits), BLK0_LPOS(textbits) },     \
        .fail = 0,                                                                                  \
    }

static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = text_buf_size;
}

static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info, char *text_buf,
                                   unsigned int text_buf_size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = text_buf_size;
}

[[nodiscard]] bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
                               struct printk_record *r);
[[nodiscard]] bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
                                       struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);
static inline unsigned int prb_record_text_space(struct prb_reserved_entry *e) { return e->text_space; }

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits, struct prb_desc *descs,
              unsigned int descbits, struct printk_info *infos);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
                         unsigned int *line_count);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);

// Walk every readable record from `from`; `s` ends one past the last one.
#define prb_for_each_record(from, rb, s, r) \
    for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)
#define prb_for_each_info(from, rb, s, i, lc) \
    for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)
