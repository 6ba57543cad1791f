// The lock-less log ring. Every state change is a compare-and-exchange on a
// 32-bit word whose low 30 bits carry the descriptor ID, so a writer or a
// reader holding a stale ID sees the slot as "miss" once it is reused. The
// text ring is only ever consumed from its tail, and a block may be
// recycled only after its descriptor was made reusable.
#include "printk_ringbuffer.h"

#include <norix/kernel.h>
#include <norix/errno.h>
#include <norix/irqflags.h>
#include <norix/string.h>
#include <asm/barrier.h>

#define DESCS_COUNT(ring) (1u << (ring)->count_bits)
#define DESCS_COUNT_MASK(ring) (DESCS_COUNT(ring) - 1)
#define DESC_INDEX(ring, n) ((n) & DESCS_COUNT_MASK(ring))
#define DESC_ID_PREV_WRAP(ring, id) DESC_ID((id) - DESCS_COUNT(ring))

#define DATA_SIZE(ring) (1u << (ring)->size_bits)
#define DATA_SIZE_MASK(ring) (DATA_SIZE(ring) - 1)
#define DATA_INDEX(ring, lpos) ((lpos) & DATA_SIZE_MASK(ring))
#define DATA_WRAPS(ring, lpos) ((lpos) >> (ring)->size_bits)
#define DATA_THIS_WRAP_START_LPOS(ring, lpos) ((lpos) & ~DATA_SIZE_MASK(ring))

#define LPOS_DATALESS(lpos) ((lpos) & 1u)
#define BLK_DATALESS(blk) (LPOS_DATALESS((blk)->begin) && LPOS_DATALESS((blk)->next))

// A text block starts with the ID of its record's descriptor.
#define BLK_ID_SIZE 4u

namespace {

inline u32 load(const u32 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// Fully ordered: the callers rely on the barrier before and after.
inline bool cas_full(u32 *p, u32 *old, u32 n)
{
    return __atomic_compare_exchange_n(p, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool cas_relaxed(u32 *p, u32 old, u32 n)
{
    return __atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

inline prb_desc *to_desc(prb_desc_ring *ring, u64 n) { return &ring->descs[DESC_INDEX(ring, n)]; }
inline printk_info *to_info(prb_desc_ring *ring, u64 n) { return &ring->infos[DESC_INDEX(ring, n)]; }
inline char *to_block(prb_data_ring *ring, u32 lpos) { return &ring->data[DATA_INDEX(ring, lpos)]; }
inline u32 *block_id(char *blk) { return reinterpret_cast<u32 *>(blk); }

inline u32 to_blk_size(u32 size) { return ALIGN(size + BLK_ID_SIZE, 4u); }

// There must remain room for the ID of the next block.
bool data_check_size(prb_data_ring *ring, u32 size)
{
    if (size == 0)
        return true;
    if (size > DATA_SIZE(ring))
        return false;
    return to_blk_size(size) <= DATA_SIZE(ring) - BLK_ID_SIZE;
}

desc_state get_desc_state(u32 id, u32 sv)
{
    if (id != DESC_ID(sv))
        return desc_miss;
    return static_cast<desc_state>(DESC_STATE(sv));
}

// Copy a descriptor's positions and, where asked, its sequence number and
// caller. The copies are only to be trusted if the returned state is the
// one the caller needs: the state is loaded again after copying.
desc_state desc_read(prb_desc_ring *ring, u32 id, prb_desc *desc_out, u64 *seq_out, u32 *caller_id_out)
{
    prb_desc *desc = to_desc(ring, id);
    printk_info *info = to_info(ring, id);
    u32 sv = load(&desc->state_var);
    desc_state d_state = get_desc_state(id, sv);

    if (d_state != desc_miss && d_state != desc_reserved) {
        smp_rmb(); // pairs with the writer's full barrier before the state change
        if (desc_out) {
            desc_out->text_blk_lpos.begin = READ_ONCE(desc->text_blk_lpos.begin);
            desc_out->text_blk_lpos.next = READ_ONCE(desc->text_blk_lpos.next);
        }
        if (seq_out)
            *seq_out = READ_ONCE(info->seq);
        if (caller_id_out)
            *caller_id_out = READ_ONCE(info->caller_id);
        smp_rmb();
        sv = load(&desc->state_var);
        d_state = get_desc_state(id, sv);
    }
    if (desc_out)
        desc_out->state_var = sv;
    return d_state;
}

void desc_make_reusable(prb_desc_ring *ring, u32 id)
{
    cas_relaxed(&to_desc(ring, id)->state_var, DESC_SV(id, desc_finalized), DESC_SV(id, desc_reusable));
}

void desc_make_final(printk_ringbuffer *rb, u32 id)
{
    prb_desc_ring *ring = &rb->desc_ring;
    cas_relaxed(&to_desc(ring, id)->state_var, DESC_SV(id, desc_committed), DESC_SV(id, desc_finalized));
    store(&ring->last_finalized_id, id);
}

// Make every descriptor whose block lies in [lpos_begin, lpos_end) reusable.
bool data_make_reusable(printk_ringbuffer *rb, u32 lpos_begin, u32 lpos_end, u32 *lpos_out)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;

    while ((lpos_end - lpos_begin) - 1 < DATA_SIZE(data_ring)) {
        // May be garbage if the area was recycled; the descriptor check catches it.
        u32 id = READ_ONCE(*block_id(to_block(data_ring, lpos_begin)));

        switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
        case desc_miss:
        case desc_reserved:
        case desc_committed:
            return false;
        case desc_finalized:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            desc_make_reusable(desc_ring, id);
            break;
        case desc_reusable:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            break;
        }
        lpos_begin = desc.text_blk_lpos.next;
    }
    *lpos_out = lpos_begin;
    return true;
}

// Move the text tail so that nothing valid lies before lpos.
bool data_push_tail(printk_ringbuffer *rb, u32 lpos)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    u32 tail_lpos, next_lpos;

    if (LPOS_DATALESS(lpos))
        return true;

    tail_lpos = load(&data_ring->tail_lpos);
    while ((lpos - tail_lpos) - 1 < DATA_SIZE(data_ring)) {
        if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
            // A record in front of the tail is still being written, unless
            // another writer pushed the tail meanwhile.
            smp_rmb();
            u32 tail_lpos_new = load(&data_ring->tail_lpos);
            if (tail_lpos_new == tail_lpos)
                return false;
            tail_lpos = tail_lpos_new;
            continue;
        }
        if (cas_full(&data_ring->tail_lpos, &tail_lpos, next_lpos))
            break;
    }
    return true;
}

bool desc_push_tail(printk_ringbuffer *rb, u32 tail_id)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;

    switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
    case desc_miss:
        // The previous wrap of the tail: another writer is reserving that
        // slot right now. Anything else: the tail was already pushed.
        if (DESC_ID(desc.state_var) == DESC_ID_PREV_WRAP(desc_ring, tail_id))
            return false;
        return true;
    case desc_reserved:
    case desc_committed:
        return false;
    case desc_finalized:
        desc_make_reusable(desc_ring, tail_id);
        break;
    case desc_reusable:
        break;
    }

    // The text must be invalidated before the descriptor may be recycled.
    if (!data_push_tail(rb, desc.text_blk_lpos.next))
        return false;

    desc_state next_state = desc_read(desc_ring, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
    if (next_state == desc_finalized || next_state == desc_reusable) {
        u32 old = tail_id;
        cas_full(&desc_ring->tail_id, &old, DESC_ID(tail_id + 1));
    } else {
        smp_rmb();
        if (load(&desc_ring->tail_id) == tail_id)
            return false;
    }
    return true;
}

bool desc_reserve(printk_ringbuffer *rb, u32 *id_out)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    u32 head_id = load(&desc_ring->head_id);
    u32 id, id_prev_wrap;

    do {
        id = DESC_ID(head_id + 1);
        id_prev_wrap = DESC_ID_PREV_WRAP(desc_ring, id);
        smp_rmb(); // head before tail
        if (id_prev_wrap == load(&desc_ring->tail_id)) {
            if (!desc_push_tail(rb, id_prev_wrap))
                return false;
        }
    } while (!cas_full(&desc_ring->head_id, &head_id, id));

    prb_desc *desc = to_desc(desc_ring, id);
    u32 prev_state_val = load(&desc->state_var);
    if (prev_state_val && get_desc_state(id_prev_wrap, prev_state_val) != desc_reusable) {
        WARN_ON_ONCE(1);
        return false;
    }
    if (!cas_full(&desc->state_var, &prev_state_val, DESC_SV(id, desc_reserved))) {
        WARN_ON_ONCE(1);
        return false;
    }
    *id_out = id;
    return true;
}

u32 get_next_lpos(prb_data_ring *ring, u32 lpos, u32 size)
{
    u32 next_lpos = lpos + size;
    if (DATA_WRAPS(ring, lpos) == DATA_WRAPS(ring, next_lpos))
        return next_lpos;
    // A wrapping block keeps its text at the start of the array.
    return DATA_THIS_WRAP_START_LPOS(ring, next_lpos) + size;
}

char *data_alloc(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk_lpos, u32 id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    u32 begin_lpos, next_lpos;

    if (size == 0) {
        blk_lpos->begin = EMPTY_LINE_LPOS;
        blk_lpos->next = EMPTY_LINE_LPOS;
        return nullptr;
    }
    size = to_blk_size(size);
    begin_lpos = load(&data_ring->head_lpos);
    do {
        next_lpos = get_next_lpos(data_ring, begin_lpos, size);
        if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring))) {
            blk_lpos->begin = FAILED_LPOS;
            blk_lpos->next = FAILED_LPOS;
            return nullptr;
        }
    } while (!cas_full(&data_ring->head_lpos, &begin_lpos, next_lpos));

    char *blk = to_block(data_ring, begin_lpos);
    WRITE_ONCE(*block_id(blk), id);
    if (DATA_WRAPS(data_ring, begin_lpos) != DATA_WRAPS(data_ring, next_lpos)) {
        blk = to_block(data_ring, 0);
        WRITE_ONCE(*block_id(blk), id);
    }
    blk_lpos->begin = begin_lpos;
    blk_lpos->next = next_lpos;
    return blk + BLK_ID_SIZE;
}

// Grow the newest block (continuation lines). Only the block at the head
// can grow; a block that starts to wrap moves its text to the array start.
char *data_realloc(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk_lpos, u32 id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    u32 head_lpos = load(&data_ring->head_lpos);

    if (head_lpos != blk_lpos->next)
        return nullptr;

    bool wrapped = DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, blk_lpos->next);
    u32 next_lpos = get_next_lpos(data_ring, blk_lpos->begin, to_blk_size(size));

    if (head_lpos - next_lpos < DATA_SIZE(data_ring)) {
        if (wrapped)
            return to_block(data_ring, 0) + BLK_ID_SIZE;
        return to_block(data_ring, blk_lpos->begin) + BLK_ID_SIZE;
    }

    if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring)))
        return nullptr;
    if (!cas_full(&data_ring->head_lpos, &head_lpos, next_lpos))
        return nullptr;

    char *blk = to_block(data_ring, blk_lpos->begin);
    if (DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, next_lpos)) {
        char *old_blk = blk;
        blk = to_block(data_ring, 0);
        WRITE_ONCE(*block_id(blk), id);
        if (!wrapped)
            memcpy(blk + BLK_ID_SIZE, old_blk + BLK_ID_SIZE, blk_lpos->next - blk_lpos->begin - BLK_ID_SIZE);
    }
    blk_lpos->next = next_lpos;
    return blk + BLK_ID_SIZE;
}

u32 space_used(prb_data_ring *ring, prb_data_blk_lpos *blk_lpos)
{
    if (BLK_DATALESS(blk_lpos))
        return 0;
    if (DATA_WRAPS(ring, blk_lpos->begin) == DATA_WRAPS(ring, blk_lpos->next))
        return DATA_INDEX(ring, blk_lpos->next) - DATA_INDEX(ring, blk_lpos->begin);
    // Wrapping block: the bytes up to the array end are wasted.
    return DATA_INDEX(ring, blk_lpos->next) + DATA_SIZE(ring) - DATA_INDEX(ring, blk_lpos->begin);
}

// The text of a block and its size (possibly more than text_len: padding).
const char *get_data(prb_data_ring *ring, prb_data_blk_lpos *blk_lpos, u32 *data_size)
{
    const char *db;

    if (BLK_DATALESS(blk_lpos)) {
        if (blk_lpos->begin == EMPTY_LINE_LPOS && blk_lpos->next == EMPTY_LINE_LPOS) {
            *data_size = 0;
            return "";
        }
        return nullptr;
    }

    if (DATA_WRAPS(ring, blk_lpos->begin) == DATA_WRAPS(ring, blk_lpos->next) &&
        blk_lpos->begin < blk_lpos->next) {
        db = to_block(ring, blk_lpos->begin);
        *data_size = blk_lpos->next - blk_lpos->begin;
    } else if (DATA_WRAPS(ring, blk_lpos->begin + DATA_SIZE(ring)) == DATA_WRAPS(ring, blk_lpos->next)) {
        db = to_block(ring, 0);
        *data_size = DATA_INDEX(ring, blk_lpos->next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }

    if (WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->begin, 4u) || !IS_ALIGNED(blk_lpos->next, 4u) ||
                     *data_size < BLK_ID_SIZE))
        return nullptr;

    *data_size -= BLK_ID_SIZE;
    return db + BLK_ID_SIZE;
}

prb_desc *desc_reopen_last(prb_desc_ring *desc_ring, u32 caller_id, u32 *id_out)
{
    u32 id = load(&desc_ring->head_id);
    u32 cid;
    prb_desc desc;

    if (desc_read(desc_ring, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
        return nullptr;

    prb_desc *d = to_desc(desc_ring, id);
    u32 prev = DESC_SV(id, desc_committed);
    if (!cas_full(&d->state_var, &prev, DESC_SV(id, desc_reserved)))
        return nullptr;
    *id_out = id;
    return d;
}

void prb_commit_state(prb_reserved_entry *e, desc_state state)
{
    prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
    u32 prev = DESC_SV(e->id, desc_reserved);

    if (!cas_full(&d->state_var, &prev, DESC_SV(e->id, state)))
        WARN_ON_ONCE(1);
    local_irq_restore(e->irqflags);
}

unsigned int count_lines(const char *text, unsigned int text_size)
{
    unsigned int lines = 1;
    for (unsigned int i = 0; i < text_size; i++)
        if (text[i] == '\n')
            lines++;
    return lines;
}

bool copy_data(prb_data_ring *ring, prb_data_blk_lpos *blk_lpos, u16 len, char *buf, u32 buf_size,
               unsigned int *line_count)
{
    u32 data_size;

    if ((!buf || !buf_size) && !line_count)
        return true;

    const char *data = get_data(ring, blk_lpos, &data_size);
    if (!data)
        return false;
    // len may have been read during an allowed race; the caller re-checks.
    if (data_size < len)
        return false;
    if (line_count)
        *line_count = count_lines(data, len);
    if (buf && buf_size)
        memcpy(buf, data, min_t(u32, buf_size, len));
    return true;
}

int desc_read_finalized_seq(prb_desc_ring *desc_ring, u32 id, u64 seq, prb_desc *desc_out)
{
    u64 s;
    desc_state d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);

    if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed || s != seq)
        return -EINVAL;
    if (d_state == desc_reusable ||
        (desc_out->text_blk_lpos.begin == FAILED_LPOS && desc_out->text_blk_lpos.next == FAILED_LPOS))
        return -ENOENT;
    return 0;
}

int prb_read(printk_ringbuffer *rb, u64 seq, printk_record *r, unsigned int *line_count)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    printk_info *info = to_info(desc_ring, seq);
    prb_desc desc;
    u32 id = DESC_ID(load(&to_desc(desc_ring, seq)->state_var));

    int err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
    if (err || !r)
        return err;

    if (r->info)
        memcpy(r->info, info, sizeof(*r->info));
    if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len), r->text_buf,
                   r->text_buf_size, line_count))
        return -ENOENT;

    // A record recycled during the copy must not be reported as read.
    return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

u64 prb_first_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;
    u64 seq;

    for (;;) {
        u32 id = load(&desc_ring->tail_id);
        desc_state d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);
        if (d_state == desc_finalized || d_state == desc_reusable)
            return seq;
        smp_rmb();
    }
}

bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, printk_record *r, unsigned int *line_count)
{
    int err;

    while ((err = prb_read(rb, *seq, r, line_count))) {
        u64 tail_seq = prb_first_seq(rb);
        if (*seq < tail_seq)
            *seq = tail_seq; // fell behind: the oldest readable record
        else if (err == -ENOENT)
            (*seq)++; // the text of this one is lost
        else
            return false; // not written yet
    }
    return true;
}

} // namespace

bool prb_reserve(prb_reserved_entry *e, printk_ringbuffer *rb, printk_record *r)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    u32 id;

    if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
        goto fail;

    // A reserved descriptor blocks recycling once the ring has wrapped, so
    // the window until the commit is kept short.
    local_irq_save(e->irqflags);

    if (!desc_reserve(rb, &id)) {
        __atomic_fetch_add(&rb->fail, 1, __ATOMIC_RELAXED);
        local_irq_restore(e->irqflags);
        goto fail;
    }

    {
        prb_desc *d = to_desc(desc_ring, id);
        printk_info *info = to_info(desc_ring, id);
        u64 seq = info->seq;

        memset(info, 0, sizeof(*info));
        e->rb = rb;
        e->id = id;

        // Sequence numbers and slots advance together.
        if (seq == 0 && DESC_INDEX(desc_ring, id) != 0)
            info->seq = DESC_INDEX(desc_ring, id);
        else
            info->seq = seq + DESCS_COUNT(desc_ring);

        // The previous record can no longer be extended.
        if (info->seq > 0)
            desc_make_final(rb, DESC_ID(id - 1));

        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        if (r->text_buf_size && !r->text_buf) {
            prb_commit(e);
            goto fail;
        }
        r->info = info;
        e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
    }
    return true;

fail:
    prb_rec_init_wr(r, 0);
    return false;
}

bool prb_reserve_in_last(prb_reserved_entry *e, printk_ringbuffer *rb, printk_record *r, u32 caller_id,
                         unsigned int max_size)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    printk_info *info;
    prb_desc *d;
    u32 data_size;
    u32 id;

    local_irq_save(e->irqflags);

    d = desc_reopen_last(desc_ring, caller_id, &id);
    if (!d) {
        local_irq_restore(e->irqflags);
        goto fail_reopen;
    }

    info = to_info(desc_ring, id);
    e->rb = rb;
    e->id = id;

    if (caller_id != info->caller_id)
        goto fail;

    if (BLK_DATALESS(&d->text_blk_lpos)) {
        if (WARN_ON_ONCE(info->text_len != 0)) {
            pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
            info->text_len = 0;
        }
        if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
            goto fail;
        if (r->text_buf_size > max_size)
            goto fail;
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    } else {
        if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
            goto fail;
        if (WARN_ON_ONCE(info->text_len > data_size)) {
            pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, data_size);
            info->text_len = data_size;
        }
        r->text_buf_size += info->text_len;
        if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
            goto fail;
        if (r->text_buf_size > max_size)
            goto fail;
        r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    }
    if (r->text_buf_size && !r->text_buf)
        goto fail;

    r->info = info;
    e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
    return true;

fail:
    prb_commit(e);
fail_reopen:
    prb_rec_init_wr(r, 0);
    return false;
}

void prb_commit(prb_reserved_entry *e)
{
    prb_desc_ring *desc_ring = &e->rb->desc_ring;

    prb_commit_state(e, desc_committed);
    // Someone reserved after us: nobody will finalize this record for us.
    if (load(&desc_ring->head_id) != e->id)
        desc_make_final(e->rb, e->id);
}

void prb_final_commit(prb_reserved_entry *e)
{
    prb_commit_state(e, desc_finalized);
    store(&e->rb->desc_ring.last_finalized_id, e->id);
}

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, printk_record *r)
{
    return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info, unsigned int *line_count)
{
    printk_record r;
    prb_rec_init_rd(&r, info, nullptr, 0);
    return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(printk_ringbuffer *rb)
{
    u64 seq = 0;
    if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
        return 0;
    return seq;
}

u64 prb_next_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    u32 id = load(&desc_ring->last_finalized_id);
    u64 seq;

    desc_state d_state = desc_read(desc_ring, id, nullptr, &seq, nullptr);
    if (d_state == desc_finalized || d_state == desc_reusable) {
        // Whether record 0 exists is not known from a seq of 0.
        if (seq != 0)
            seq++;
    } else {
        seq = 0;
    }

    while (_prb_read_valid(rb, &seq, nullptr, nullptr))
        seq++;
    return seq;
}

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int textbits, prb_desc *descs,
              unsigned int descbits, printk_info *infos)
{
    u32 count = 1u << descbits;

    memset(descs, 0, count * sizeof(descs[0]));
    memset(infos, 0, count * sizeof(infos[0]));

    rb->desc_ring.count_bits = descbits;
    rb->desc_ring.descs = descs;
    rb->desc_ring.infos = infos;
    store(&rb->desc_ring.head_id, DESC0_ID(descbits));
    store(&rb->desc_ring.tail_id, DESC0_ID(descbits));
    store(&rb->desc_ring.last_finalized_id, DESC0_ID(descbits));

    rb->text_data_ring.size_bits = textbits;
    rb->text_data_ring.data = text_buf;
    store(&rb->text_data_ring.head_lpos, BLK0_LPOS(textbits));
    store(&rb->text_data_ring.tail_lpos, BLK0_LPOS(textbits));

    rb->fail = 0;

    descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
    descs[count - 1].text_blk_lpos.next = FAILED_LPOS;
    descs[count - 1].state_var = DESC_SV(DESC0_ID(descbits), desc_reusable);
    infos[0].seq = -(u64)count;
}
