// LZMA-alone decoder: a 13-byte header and one range-coded LZMA stream.
// Every match is checked against the bytes produced and the dictionary
// size, so reads of the window never leave the output.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

struct lzma_header {
    u8 pos;
    u32 dict_size;
    u64 dst_size;
};

#define LZMA_IOBUF_SIZE 0x10000

#define RC_TOP_BITS 24
#define RC_MOVE_BITS 5
#define RC_MODEL_TOTAL_BITS 11

struct rc {
    long (*fill)(void *, unsigned long);
    u8 *ptr;
    u8 *buffer;
    u8 *buffer_end;
    long buffer_size;
    u32 code;
    u32 range;
    u32 bound;
    void (*error)(const char *);
};

static long __init nofill(void *buffer, unsigned long len) { return -1; }

static void __init rc_read(struct rc *rc)
{
    rc->buffer_size = rc->fill((char *)rc->buffer, LZMA_IOBUF_SIZE);
    if (rc->buffer_size <= 0)
        rc->error("unexpected EOF");
    rc->ptr = rc->buffer;
    rc->buffer_end = rc->buffer + (rc->buffer_size > 0 ? rc->buffer_size : 0);
}

// The next input byte; after a failed refill every byte reads as zero and
// the caller notices buffer_size.
static u8 __init rc_byte(struct rc *rc)
{
    if (rc->ptr >= rc->buffer_end) {
        if (rc->buffer_size <= 0)
            return 0;
        rc_read(rc);
        if (rc->ptr >= rc->buffer_end)
            return 0;
    }
    return *rc->ptr++;
}

static void __init rc_init(struct rc *rc, long (*fill)(void *, unsigned long), u8 *buffer, long buffer_size,
                           void (*error)(const char *))
{
    rc->fill = fill ? fill : nofill;
    rc->buffer = buffer;
    rc->buffer_size = buffer_size;
    rc->buffer_end = buffer + (buffer_size > 0 ? buffer_size : 0);
    rc->ptr = rc->buffer;
    rc->code = 0;
    rc->range = 0xffffffff;
    rc->error = error;
    // An empty in-memory buffer is refilled on first use; remember that it
    // may still be refilled.
    if (rc->buffer_size == 0)
        rc->buffer_size = 1;
}

static void __init rc_init_code(struct rc *rc)
{
    for (int i = 0; i < 5; i++)
        rc->code = (rc->code << 8) | rc_byte(rc);
}

static inline void rc_normalize(struct rc *rc)
{
    if (rc->range < (1u << RC_TOP_BITS)) {
        rc->range <<= 8;
        rc->code = (rc->code << 8) | rc_byte(rc);
    }
}

static inline int rc_is_bit_0(struct rc *rc, u16 *p)
{
    rc_normalize(rc);
    rc->bound = *p * (rc->range >> RC_MODEL_TOTAL_BITS);
    return rc->code < rc->bound;
}

static inline void rc_update_bit_0(struct rc *rc, u16 *p)
{
    rc->range = rc->bound;
    *p += ((1 << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS;
}

static inline void rc_update_bit_1(struct rc *rc, u16 *p)
{
    rc->range -= rc->bound;
    rc->code -= rc->bound;
    *p -= *p >> RC_MOVE_BITS;
}

// One bit decoded with probability p, accumulated into *symbol.
static int __init rc_get_bit(struct rc *rc, u16 *p, int *symbol)
{
    if (rc_is_bit_0(rc, p)) {
        rc_update_bit_0(rc, p);
        *symbol *= 2;
        return 0;
    }
    rc_update_bit_1(rc, p);
    *symbol = *symbol * 2 + 1;
    return 1;
}

static int __init rc_direct_bit(struct rc *rc)
{
    rc_normalize(rc);
    rc->range >>= 1;
    if (rc->code >= rc->range) {
        rc->code -= rc->range;
        return 1;
    }
    return 0;
}

static void __init rc_bit_tree_decode(struct rc *rc, u16 *p, int num_levels, int *symbol)
{
    int i = num_levels;

    *symbol = 1;
    while (i--)
        rc_get_bit(rc, p + *symbol, symbol);
    *symbol -= 1 << num_levels;
}

// The probability array in its classic layout.
#define LZMA_NUM_POS_BITS_MAX 4
#define LZMA_LEN_NUM_LOW_BITS 3
#define LZMA_LEN_NUM_MID_BITS 3
#define LZMA_LEN_NUM_HIGH_BITS 8
#define LZMA_LEN_CHOICE 0
#define LZMA_LEN_CHOICE_2 (LZMA_LEN_CHOICE + 1)
#define LZMA_LEN_LOW (LZMA_LEN_CHOICE_2 + 1)
#define LZMA_LEN_MID (LZMA_LEN_LOW + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_LOW_BITS)))
#define LZMA_LEN_HIGH (LZMA_LEN_MID + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_MID_BITS)))
#define LZMA_NUM_LEN_PROBS (LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS))
#define LZMA_NUM_STATES 12
#define LZMA_NUM_LIT_STATES 7
#define LZMA_START_POS_MODEL_INDEX 4
#define LZMA_END_POS_MODEL_INDEX 14
#define LZMA_NUM_FULL_DISTANCES (1 << (LZMA_END_POS_MODEL_INDEX >> 1))
#define LZMA_NUM_POS_SLOT_BITS 6
#define LZMA_NUM_LEN_TO_POS_STATES 4
#define LZMA_NUM_ALIGN_BITS 4
#define LZMA_MATCH_MIN_LEN 2
#define LZMA_IS_MATCH 0
#define LZMA_IS_REP (LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX))
#define LZMA_IS_REP_G0 (LZMA_IS_REP + LZMA_NUM_STATES)
#define LZMA_IS_REP_G1 (LZMA_IS_REP_G0 + LZMA_NUM_STATES)
#define LZMA_IS_REP_G2 (LZMA_IS_REP_G1 + LZMA_NUM_STATES)
#define LZMA_IS_REP_0_LONG (LZMA_IS_REP_G2 + LZMA_NUM_STATES)
#define LZMA_POS_SLOT (LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX))
#define LZMA_SPEC_POS (LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS))
#define LZMA_ALIGN (LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX)
#define LZMA_LEN_CODER (LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS))
#define LZMA_REP_LEN_CODER (LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS)
#define LZMA_LITERAL (LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS)
#define LZMA_BASE_SIZE 1846
#define LZMA_LIT_SIZE 768

static_assert(LZMA_LITERAL == 1846, "probability layout");

struct writer {
    u8 *buffer;
    u8 previous_byte;
    size_t buffer_pos;
    int bufsize;
    size_t global_pos;
    long (*flush)(void *, unsigned long);
    struct lzma_header *header;
};

struct cstate {
    int state;
    u32 rep0, rep1, rep2, rep3;
};

static inline size_t get_pos(const struct writer *wr) { return wr->global_pos + wr->buffer_pos; }

// The byte at distance offs (1 = the last one written); the caller has
// checked that it exists.
static inline u8 peek_old_byte(const struct writer *wr, u32 offs)
{
    if (!wr->flush)
        return wr->buffer[wr->buffer_pos - offs];
    u32 pos = wr->buffer_pos - offs;
    while (pos >= wr->header->dict_size)
        pos += wr->header->dict_size;
    return wr->buffer[pos];
}

static inline int write_byte(struct writer *wr, u8 byte)
{
    wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
    if (wr->flush && wr->buffer_pos == wr->header->dict_size) {
        wr->buffer_pos = 0;
        wr->global_pos += wr->header->dict_size;
        if (wr->flush((char *)wr->buffer, wr->header->dict_size) != (long)wr->header->dict_size)
            return -1;
    }
    return 0;
}

static int __init copy_byte(struct writer *wr, u32 offs) { return write_byte(wr, peek_old_byte(wr, offs)); }

static int __init copy_bytes(struct writer *wr, u32 rep0, int len)
{
    do {
        if (copy_byte(wr, rep0))
            return -1;
        len--;
    } while (len != 0 && get_pos(wr) < wr->header->dst_size);
    return len;
}

// A distance is usable when it reaches no further back than the bytes
// produced and the dictionary.
static inline bool distance_ok(const struct writer *wr, u32 dist)
{
    return dist >= 1 && dist <= wr->header->dict_size && dist <= get_pos(wr);
}

static int __init process_bit0(struct writer *wr, struct rc *rc, struct cstate *cst, u16 *p, int pos_state,
                               u16 *prob, int lc, u32 literal_pos_mask)
{
    int mi = 1;

    prob = (p + LZMA_LITERAL +
            (LZMA_LIT_SIZE *
             (((get_pos(wr) & literal_pos_mask) << lc) + (wr->previous_byte >> (8 - lc)))));

    if (cst->state >= LZMA_NUM_LIT_STATES) {
        // After a match the byte at rep0 steers the first bits.
        if (!distance_ok(wr, cst->rep0))
            return -1;
        int match_byte = peek_old_byte(wr, cst->rep0);
        do {
            int bit;
            u16 *prob_lit;

            match_byte <<= 1;
            bit = match_byte & 0x100;
            prob_lit = prob + 0x100 + bit + mi;
            if (rc_get_bit(rc, prob_lit, &mi)) {
                if (!bit)
                    break;
            } else {
                if (bit)
                    break;
            }
        } while (mi < 0x100);
    }
    while (mi < 0x100) {
        u16 *prob_lit = prob + mi;
        rc_get_bit(rc, prob_lit, &mi);
    }
    if (cst->state < 4)
        cst->state = 0;
    else if (cst->state < 10)
        cst->state -= 3;
    else
        cst->state -= 6;

    return write_byte(wr, mi);
}

// Result: 0 to go on, 1 at the end marker, -1 for corrupt data.
static int __init process_bit1(struct writer *wr, struct rc *rc, struct cstate *cst, u16 *p, int pos_state,
                               u16 *prob)
{
    int offset;
    u16 *prob_len;
    int num_bits;
    int len;

    rc_update_bit_1(rc, prob);
    prob = p + LZMA_IS_REP + cst->state;
    if (rc_is_bit_0(rc, prob)) {
        rc_update_bit_0(rc, prob);
        cst->rep3 = cst->rep2;
        cst->rep2 = cst->rep1;
        cst->rep1 = cst->rep0;
        cst->state = cst->state < LZMA_NUM_LIT_STATES ? 0 : 3;
        prob = p + LZMA_LEN_CODER;
    } else {
        rc_update_bit_1(rc, prob);
        prob = p + LZMA_IS_REP_G0 + cst->state;
        if (rc_is_bit_0(rc, prob)) {
            rc_update_bit_0(rc, prob);
            prob = (p + LZMA_IS_REP_0_LONG + (cst->state << LZMA_NUM_POS_BITS_MAX) + pos_state);
            if (rc_is_bit_0(rc, prob)) {
                rc_update_bit_0(rc, prob);
                cst->state = cst->state < LZMA_NUM_LIT_STATES ? 9 : 11;
                if (!distance_ok(wr, cst->rep0))
                    return -1;
                return copy_byte(wr, cst->rep0);
            }
            rc_update_bit_1(rc, prob);
        } else {
            u32 distance;

            rc_update_bit_1(rc, prob);
            prob = p + LZMA_IS_REP_G1 + cst->state;
            if (rc_is_bit_0(rc, prob)) {
                rc_update_bit_0(rc, prob);
                distance = cst->rep1;
            } else {
                rc_update_bit_1(rc, prob);
                prob = p + LZMA_IS_REP_G2 + cst->state;
                if (rc_is_bit_0(rc, prob)) {
                    rc_update_bit_0(rc, prob);
                    distance = cst->rep2;
                } else {
                    rc_update_bit_1(rc, prob);
                    distance = cst->rep3;
                    cst->rep3 = cst->rep2;
                }
                cst->rep2 = cst->rep1;
            }
            cst->rep1 = cst->rep0;
            cst->rep0 = distance;
        }
        cst->state = cst->state < LZMA_NUM_LIT_STATES ? 8 : 11;
        prob = p + LZMA_REP_LEN_CODER;
    }

    prob_len = prob + LZMA_LEN_CHOICE;
    if (rc_is_bit_0(rc, prob_len)) {
        rc_update_bit_0(rc, prob_len);
        prob_len = (prob + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS));
        offset = 0;
        num_bits = LZMA_LEN_NUM_LOW_BITS;
    } else {
        rc_update_bit_1(rc, prob_len);
        prob_len = prob + LZMA_LEN_CHOICE_2;
        if (rc_is_bit_0(rc, prob_len)) {
            rc_update_bit_0(rc, prob_len);
            prob_len = (prob + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS));
            offset = 1 << LZMA_LEN_NUM_LOW_BITS;
            num_bits = LZMA_LEN_NUM_MID_BITS;
        } else {
            rc_update_bit_1(rc, prob_len);
            prob_len = prob + LZMA_LEN_HIGH;
            offset = ((1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS));
            num_bits = LZMA_LEN_NUM_HIGH_BITS;
        }
    }

    rc_bit_tree_decode(rc, prob_len, num_bits, &len);
    len += offset;

    if (cst->state < 4) {
        int pos_slot;

        cst->state += LZMA_NUM_LIT_STATES;
        prob = p + LZMA_POS_SLOT +
               ((len < LZMA_NUM_LEN_TO_POS_STATES ? len : LZMA_NUM_LEN_TO_POS_STATES - 1)
                << LZMA_NUM_POS_SLOT_BITS);
        rc_bit_tree_decode(rc, prob, LZMA_NUM_POS_SLOT_BITS, &pos_slot);
        if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
            int i, mi;

            num_bits = (pos_slot >> 1) - 1;
            cst->rep0 = 2 | (pos_slot & 1);
            if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
                cst->rep0 <<= num_bits;
                prob = p + LZMA_SPEC_POS + cst->rep0 - pos_slot - 1;
            } else {
                num_bits -= LZMA_NUM_ALIGN_BITS;
                while (num_bits--)
                    cst->rep0 = (cst->rep0 << 1) | rc_direct_bit(rc);
                prob = p + LZMA_ALIGN;
                cst->rep0 <<= LZMA_NUM_ALIGN_BITS;
                num_bits = LZMA_NUM_ALIGN_BITS;
            }
            i = 1;
            mi = 1;
            while (num_bits--) {
                if (rc_get_bit(rc, prob + mi, &mi))
                    cst->rep0 |= i;
                i <<= 1;
            }
        } else {
            cst->rep0 = pos_slot;
        }
        // All ones wraps to 0: the end marker.
        if (++(cst->rep0) == 0)
            return 1;
    }
    if (!distance_ok(wr, cst->rep0))
        return -1;

    len += LZMA_MATCH_MIN_LEN;
    return copy_bytes(wr, cst->rep0, len) < 0 ? -1 : 0;
}

int __init unlzma(unsigned char *buf, long in_len, long (*fill)(void *, unsigned long),
                  long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
                  void (*error)(const char *x))
{
    struct lzma_header header;
    int lc, pb, lp;
    u32 pos_state_mask;
    u32 literal_pos_mask;
    u16 *p = nullptr;
    int num_probs;
    struct rc rc;
    int i, mi;
    struct writer wr;
    struct cstate cst;
    unsigned char *inbuf;
    int ret = -1;
    u8 raw[13];

    rc.error = error;

    if (buf)
        inbuf = buf;
    else
        inbuf = static_cast<unsigned char *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
    if (!inbuf) {
        error("Could not allocate input buffer");
        goto exit_0;
    }
    if (!output && !flush)
        goto exit_1; // nowhere to put the result

    cst.state = 0;
    cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;

    wr.header = &header;
    wr.flush = flush;
    wr.global_pos = 0;
    wr.previous_byte = 0;
    wr.buffer_pos = 0;
    wr.buffer = nullptr;

    rc_init(&rc, fill, inbuf, buf ? in_len : 0, error);

    for (i = 0; i < 13; i++)
        raw[i] = rc_byte(&rc);
    if (rc.buffer_size <= 0)
        goto exit_1;
    header.pos = raw[0];
    header.dict_size = raw[1] | (raw[2] << 8) | (raw[3] << 16) | ((u32)raw[4] << 24);
    header.dst_size = 0;
    for (i = 0; i < 8; i++)
        header.dst_size |= (u64)raw[5 + i] << (8 * i);

    if (header.pos >= (9 * 5 * 5)) {
        error("bad header");
        goto exit_1;
    }

    mi = 0;
    lc = header.pos;
    while (lc >= 9) {
        mi++;
        lc -= 9;
    }
    pb = 0;
    lp = mi;
    while (lp >= 5) {
        pb++;
        lp -= 5;
    }
    pos_state_mask = (1 << pb) - 1;
    literal_pos_mask = (1 << lp) - 1;

    if (header.dict_size == 0)
        header.dict_size = 1;

    if (output) {
        wr.buffer = output;
    } else {
        // The window wraps at dict_size; when the whole output is smaller it
        // never wraps and needs only dst_size bytes.
        size_t bufsize = min<u64, u64>(header.dst_size, header.dict_size);
        wr.bufsize = (int)min<size_t, size_t>(bufsize, __INT_MAX__);
        wr.buffer = static_cast<u8 *>(kvmalloc(bufsize ? bufsize : 1, GFP_KERNEL));
    }
    if (wr.buffer == nullptr)
        goto exit_1;
    num_probs = LZMA_BASE_SIZE + (LZMA_LIT_SIZE << (lc + lp));
    p = static_cast<u16 *>(kvmalloc(num_probs * sizeof(*p), GFP_KERNEL));
    if (p == nullptr)
        goto exit_2;
    for (i = 0; i < num_probs; i++)
        p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;

    rc_init_code(&rc);

    while (get_pos(&wr) < header.dst_size) {
        int pos_state = get_pos(&wr) & pos_state_mask;
        u16 *prob = p + LZMA_IS_MATCH + (cst.state << LZMA_NUM_POS_BITS_MAX) + pos_state;
        if (rc_is_bit_0(&rc, prob)) {
            rc_update_bit_0(&rc, prob);
            if (process_bit0(&wr, &rc, &cst, p, pos_state, prob, lc, literal_pos_mask)) {
                error("LZMA data is corrupt");
                goto exit_3;
            }
        } else {
            int r = process_bit1(&wr, &rc, &cst, p, pos_state, prob);
            if (r < 0) {
                error("LZMA data is corrupt");
                goto exit_3;
            }
            if (r > 0)
                break;
        }
        if (rc.buffer_size <= 0)
            goto exit_3;
    }

    if (posp)
        *posp = rc.ptr - rc.buffer;
    if (!wr.flush || wr.flush(wr.buffer, wr.buffer_pos) == (long)wr.buffer_pos)
        ret = 0;
exit_3:
    kvfree(p);
exit_2:
    if (!output)
        kvfree(wr.buffer);
exit_1:
    if (!buf)
        kfree(inbuf);
exit_0:
    return ret;
}
