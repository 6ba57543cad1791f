// LZMA2 decoder: chunks of LZMA data or stored bytes over one dictionary.
//
// A compressed chunk (at most 64 KiB) is collected whole before it is
// decoded, so the range decoder reads from memory with one bound check and
// never has to stop in the middle of a symbol for input. Decoding stops for
// output instead: it runs up to the dictionary's limit and keeps the rest of
// a cut match in `len` for the next call.
#include "lzma2.h"
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

#define LZMA2_CHUNK_MAX (1u << 16)

#define LZMA_STATES 12
#define LZMA_LIT_STATES 7
#define LZMA_POS_STATES_MAX 16
#define LZMA_DIST_STATES 4
#define LZMA_DIST_SLOTS 64
#define LZMA_DIST_MODEL_START 4
#define LZMA_DIST_MODEL_END 14
#define LZMA_FULL_DISTANCES (1u << (LZMA_DIST_MODEL_END / 2))
#define LZMA_ALIGN_BITS 4
#define LZMA_MATCH_LEN_MIN 2
#define LZMA_LITERAL_CODER_SIZE 0x300
#define LZMA_LITERAL_CODERS_MAX 16 // lc + lp <= 4

#define RC_TOP (1u << 24)
#define RC_BIT_MODEL_TOTAL_BITS 11
#define RC_BIT_MODEL_TOTAL (1u << RC_BIT_MODEL_TOTAL_BITS)
#define RC_MOVE_BITS 5

// The output window. In XZ_SINGLE mode it is the caller's output buffer from
// the last dictionary reset on and never wraps; in XZ_DYNALLOC mode it is a
// circular buffer whose bytes [start, pos) are still to be handed out.
struct xz_dict {
    u8 *buf;
    size_t start;
    size_t pos;
    size_t full;  // bytes of history available (at most end)
    size_t limit; // where decoding stops for now
    size_t end;   // size of the window
    u32 size;     // the block's dictionary size
    size_t allocated;
    enum xz_mode mode;
    u32 size_max;
};

struct rc_dec {
    u32 range;
    u32 code;
    const u8 *in;
    u32 in_pos;
    u32 in_limit;
    bool overrun;
};

struct lzma_len_dec {
    u16 choice;
    u16 choice2;
    u16 low[LZMA_POS_STATES_MAX][8];
    u16 mid[LZMA_POS_STATES_MAX][8];
    u16 high[256];
};

// Every probability, reset together to one half.
struct lzma_probs {
    u16 is_match[LZMA_STATES][LZMA_POS_STATES_MAX];
    u16 is_rep[LZMA_STATES];
    u16 is_rep0[LZMA_STATES];
    u16 is_rep1[LZMA_STATES];
    u16 is_rep2[LZMA_STATES];
    u16 is_rep0_long[LZMA_STATES][LZMA_POS_STATES_MAX];
    u16 dist_slot[LZMA_DIST_STATES][LZMA_DIST_SLOTS];
    u16 dist_special[LZMA_FULL_DISTANCES - LZMA_DIST_MODEL_END];
    u16 dist_align[1 << LZMA_ALIGN_BITS];
    struct lzma_len_dec match_len;
    struct lzma_len_dec rep_len;
    u16 literal[LZMA_LITERAL_CODERS_MAX][LZMA_LITERAL_CODER_SIZE];
};

struct lzma_dec {
    u32 rep0, rep1, rep2, rep3;
    u32 state;
    u32 len; // bytes of the current match still to copy
    u32 lc;
    u32 literal_pos_mask;
    u32 pos_mask;
    struct lzma_probs probs;
};

enum lzma2_seq {
    SEQ_CONTROL,
    SEQ_UNCOMPRESSED_1,
    SEQ_UNCOMPRESSED_2,
    SEQ_COMPRESSED_0,
    SEQ_COMPRESSED_1,
    SEQ_PROPERTIES,
    SEQ_LZMA_COLLECT,
    SEQ_LZMA_RUN,
    SEQ_COPY,
};

struct xz_dec_lzma2 {
    enum lzma2_seq sequence;
    enum lzma2_seq next_sequence;
    u32 uncompressed; // bytes of the chunk still to produce
    u32 compressed;   // bytes of the chunk's input (or stored bytes) left
    u32 collected;
    bool need_dict_reset;
    bool need_props;
    struct xz_dict dict;
    struct rc_dec rc;
    struct lzma_dec lzma;
    u8 chunk[LZMA2_CHUNK_MAX];
};

// --- dictionary ---

static void __init dict_reset(struct xz_dict *dict, struct xz_buf *b)
{
    if (dict->mode == XZ_SINGLE) {
        dict->buf = b->out + b->out_pos;
        dict->end = b->out_size - b->out_pos;
    }
    dict->start = 0;
    dict->pos = 0;
    dict->limit = 0;
    dict->full = 0;
}

// Decoding may go on up to out_max bytes or the end of the window.
static void __init dict_limit(struct xz_dict *dict, size_t out_max)
{
    dict->limit = dict->end - dict->pos <= out_max ? dict->end : dict->pos + out_max;
}

static inline bool dict_has_space(const struct xz_dict *dict) { return dict->pos < dict->limit; }

// The byte dist + 1 positions back; 0 before any output (the first literal's
// context).
static inline u8 dict_get(const struct xz_dict *dict, u32 dist)
{
    if (dist >= dict->full)
        return 0;
    size_t offset = dict->pos - dist - 1;
    if (dist >= dict->pos)
        offset += dict->end;
    return dict->buf[offset];
}

static inline void dict_put(struct xz_dict *dict, u8 byte)
{
    dict->buf[dict->pos++] = byte;
    if (dict->full < dict->pos)
        dict->full = dict->pos;
}

// Copies up to *len bytes from dist + 1 back, as far as the limit allows;
// the caller has checked dist < full.
static void __init dict_repeat(struct xz_dict *dict, u32 *len, u32 dist)
{
    size_t left = min<size_t, size_t>(dict->limit - dict->pos, *len);
    size_t back = dict->pos - dist - 1;
    if (dist >= dict->pos)
        back += dict->end;
    *len -= left;
    while (left--) {
        dict->buf[dict->pos++] = dict->buf[back++];
        if (back == dict->end)
            back = 0;
    }
    if (dict->full < dict->pos)
        dict->full = dict->pos;
}

// Stored bytes straight from the input into the window.
static void __init dict_uncompressed(struct xz_dict *dict, struct xz_buf *b, u32 *left)
{
    while (*left > 0 && b->in_pos < b->in_size && b->out_pos < b->out_size) {
        size_t n = min<size_t, size_t>(b->in_size - b->in_pos, b->out_size - b->out_pos);
        n = min<size_t, size_t>(n, dict->end - dict->pos);
        n = min<size_t, size_t>(n, *left);
        if (n == 0)
            return;
        *left -= n;
        memcpy(dict->buf + dict->pos, b->in + b->in_pos, n);
        dict->pos += n;
        if (dict->full < dict->pos)
            dict->full = dict->pos;
        if (dict->mode == XZ_SINGLE) {
            b->out_pos += n;
            dict->start = dict->pos;
        } else {
            memcpy(b->out + b->out_pos, b->in + b->in_pos, n);
            b->out_pos += n;
            dict->start = dict->pos;
            if (dict->pos == dict->end)
                dict->pos = dict->start = 0;
        }
        b->in_pos += n;
    }
}

// Hands the decoded bytes [start, pos) to the caller, as much as fits.
static void __init dict_flush(struct xz_dict *dict, struct xz_buf *b)
{
    size_t n = dict->pos - dict->start;
    if (dict->mode == XZ_DYNALLOC) {
        n = min<size_t, size_t>(n, b->out_size - b->out_pos);
        memcpy(b->out + b->out_pos, dict->buf + dict->start, n);
    }
    dict->start += n;
    b->out_pos += n;
    if (dict->mode == XZ_DYNALLOC && dict->start == dict->end)
        dict->pos = dict->start = 0;
}

// --- range decoder over one collected chunk ---

static void __init rc_init(struct rc_dec *rc, const u8 *in, u32 size)
{
    rc->range = 0xffffffff;
    rc->code = (u32)in[1] << 24 | (u32)in[2] << 16 | (u32)in[3] << 8 | in[4];
    rc->in = in;
    rc->in_pos = 5;
    rc->in_limit = size;
    rc->overrun = false;
}

// Reading past the chunk yields zeros and marks the chunk corrupt.
static inline void rc_normalize(struct rc_dec *rc)
{
    if (rc->range < RC_TOP) {
        rc->range <<= 8;
        u8 byte = 0;
        if (rc->in_pos < rc->in_limit)
            byte = rc->in[rc->in_pos++];
        else
            rc->overrun = true;
        rc->code = (rc->code << 8) | byte;
    }
}

static inline bool rc_bit(struct rc_dec *rc, u16 *prob)
{
    rc_normalize(rc);
    u32 bound = (rc->range >> RC_BIT_MODEL_TOTAL_BITS) * *prob;
    if (rc->code < bound) {
        rc->range = bound;
        *prob += (RC_BIT_MODEL_TOTAL - *prob) >> RC_MOVE_BITS;
        return false;
    }
    rc->range -= bound;
    rc->code -= bound;
    *prob -= *prob >> RC_MOVE_BITS;
    return true;
}

// A most-significant-first bit tree of limit leaves; returns symbol + limit.
static inline u32 rc_bittree(struct rc_dec *rc, u16 *probs, u32 limit)
{
    u32 symbol = 1;
    do
        symbol = (symbol << 1) | rc_bit(rc, &probs[symbol]);
    while (symbol < limit);
    return symbol;
}

// A least-significant-first tree of `bits` bits added to *dest. The tree's
// node i is probs[base + i], i from 1.
static inline void rc_bittree_reverse(struct rc_dec *rc, u16 *probs, int base, u32 *dest, u32 bits)
{
    u32 symbol = 1;
    for (u32 i = 0; i < bits; i++) {
        if (rc_bit(rc, &probs[base + (int)symbol])) {
            symbol = (symbol << 1) + 1;
            *dest += 1u << i;
        } else {
            symbol <<= 1;
        }
    }
}

// Bits of probability one half, appended to *dest.
static inline void rc_direct(struct rc_dec *rc, u32 *dest, u32 bits)
{
    while (bits--) {
        rc_normalize(rc);
        rc->range >>= 1;
        u32 bit = rc->code >= rc->range;
        if (bit)
            rc->code -= rc->range;
        *dest = (*dest << 1) | bit;
    }
}

// --- LZMA ---

static void __init lzma_reset(struct lzma_dec *s)
{
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    s->len = 0;
    u16 *p = reinterpret_cast<u16 *>(&s->probs);
    for (size_t i = 0; i < sizeof(s->probs) / sizeof(u16); i++)
        p[i] = RC_BIT_MODEL_TOTAL / 2;
}

// The properties byte: (pb * 5 + lp) * 9 + lc, with lc + lp <= 4.
static bool __init lzma_props(struct lzma_dec *s, u8 props)
{
    if (props > (4 * 5 + 4) * 9 + 8)
        return false;
    u32 pb = props / 45, rest = props % 45;
    u32 lp = rest / 9, lc = rest % 9;
    if (lc + lp > 4)
        return false;
    s->pos_mask = (1u << pb) - 1;
    s->literal_pos_mask = (1u << lp) - 1;
    s->lc = lc;
    return true;
}

static inline bool lzma_state_is_literal(u32 state) { return state < LZMA_LIT_STATES; }

static void __init lzma_literal(struct lzma_dec *s, struct xz_dict *dict, struct rc_dec *rc)
{
    u32 prev = dict_get(dict, 0);
    u32 low = (u32)dict->pos & s->literal_pos_mask;
    u16 *probs = s->probs.literal[(low << s->lc) + (prev >> (8 - s->lc))];
    u32 symbol;

    if (lzma_state_is_literal(s->state)) {
        symbol = rc_bittree(rc, probs, 0x100);
    } else {
        // The byte at rep0 steers the probabilities until the first bit
        // that differs from it.
        u32 match_byte = (u32)dict_get(dict, s->rep0) << 1;
        u32 offset = 0x100;
        symbol = 1;
        do {
            u32 match_bit = match_byte & offset;
            match_byte <<= 1;
            if (rc_bit(rc, &probs[offset + match_bit + symbol])) {
                symbol = (symbol << 1) + 1;
                offset &= match_bit;
            } else {
                symbol <<= 1;
                offset &= ~match_bit;
            }
        } while (symbol < 0x100);
    }
    dict_put(dict, (u8)symbol);

    if (s->state < 4)
        s->state = 0;
    else if (s->state < 10)
        s->state -= 3;
    else
        s->state -= 6;
}

static u32 __init lzma_len(struct rc_dec *rc, struct lzma_len_dec *l, u32 pos_state)
{
    if (!rc_bit(rc, &l->choice))
        return rc_bittree(rc, l->low[pos_state], 8) - 8 + LZMA_MATCH_LEN_MIN;
    if (!rc_bit(rc, &l->choice2))
        return rc_bittree(rc, l->mid[pos_state], 8) - 8 + LZMA_MATCH_LEN_MIN + 8;
    return rc_bittree(rc, l->high, 256) - 256 + LZMA_MATCH_LEN_MIN + 16;
}

static void __init lzma_match(struct lzma_dec *s, struct rc_dec *rc, u32 pos_state)
{
    s->state = lzma_state_is_literal(s->state) ? 7 : 10;
    s->rep3 = s->rep2;
    s->rep2 = s->rep1;
    s->rep1 = s->rep0;
    s->len = lzma_len(rc, &s->probs.match_len, pos_state);

    u32 dist_state = min<u32, u32>(s->len - LZMA_MATCH_LEN_MIN, LZMA_DIST_STATES - 1);
    u32 slot = rc_bittree(rc, s->probs.dist_slot[dist_state], LZMA_DIST_SLOTS) - LZMA_DIST_SLOTS;
    if (slot < LZMA_DIST_MODEL_START) {
        s->rep0 = slot;
        return;
    }
    u32 bits = (slot >> 1) - 1;
    s->rep0 = 2 | (slot & 1);
    if (slot < LZMA_DIST_MODEL_END) {
        s->rep0 <<= bits;
        rc_bittree_reverse(rc, s->probs.dist_special, (int)s->rep0 - (int)slot - 1, &s->rep0, bits);
    } else {
        rc_direct(rc, &s->rep0, bits - LZMA_ALIGN_BITS);
        s->rep0 <<= LZMA_ALIGN_BITS;
        rc_bittree_reverse(rc, s->probs.dist_align, 0, &s->rep0, LZMA_ALIGN_BITS);
    }
}

static void __init lzma_rep_match(struct lzma_dec *s, struct rc_dec *rc, u32 pos_state)
{
    if (!rc_bit(rc, &s->probs.is_rep0[s->state])) {
        if (!rc_bit(rc, &s->probs.is_rep0_long[s->state][pos_state])) {
            s->state = lzma_state_is_literal(s->state) ? 9 : 11;
            s->len = 1;
            return;
        }
    } else {
        u32 dist;
        if (!rc_bit(rc, &s->probs.is_rep1[s->state])) {
            dist = s->rep1;
        } else {
            if (!rc_bit(rc, &s->probs.is_rep2[s->state])) {
                dist = s->rep2;
            } else {
                dist = s->rep3;
                s->rep3 = s->rep2;
            }
            s->rep2 = s->rep1;
        }
        s->rep1 = s->rep0;
        s->rep0 = dist;
    }
    s->state = lzma_state_is_literal(s->state) ? 8 : 11;
    s->len = lzma_len(rc, &s->probs.rep_len, pos_state);
}

// Decodes until the dictionary's limit; false on a distance beyond the
// history or input beyond the chunk.
static bool __init lzma_main(struct lzma_dec *s, struct xz_dict *dict, struct rc_dec *rc)
{
    if (s->len > 0)
        dict_repeat(dict, &s->len, s->rep0);

    while (dict_has_space(dict) && !rc->overrun) {
        u32 pos_state = (u32)dict->pos & s->pos_mask;
        if (!rc_bit(rc, &s->probs.is_match[s->state][pos_state])) {
            lzma_literal(s, dict, rc);
            continue;
        }
        if (rc_bit(rc, &s->probs.is_rep[s->state]))
            lzma_rep_match(s, rc, pos_state);
        else
            lzma_match(s, rc, pos_state);
        // Also rejects the end-of-payload marker (distance all ones), which
        // LZMA2 chunks never carry.
        if (s->rep0 >= dict->full)
            return false;
        dict_repeat(dict, &s->len, s->rep0);
    }
    // The encoder normalizes after each bit, this decoder before: catch up,
    // so that at the chunk's end all of its input has been read.
    rc_normalize(rc);
    return !rc->overrun;
}

// --- LZMA2 chunks ---

// Decodes what the output room allows of the current compressed chunk.
static enum xz_ret __init lzma2_decode_chunk(struct xz_dec_lzma2 *s, struct xz_buf *b)
{
    struct xz_dict *dict = &s->dict;

    for (;;) {
        dict_flush(dict, b);
        if (dict->start != dict->pos)
            return XZ_OK; // output full
        if (s->uncompressed == 0)
            break;
        if (dict->pos == dict->end) {
            // The whole window is output: only a single-call output buffer
            // that is too small ends here.
            return XZ_BUF_ERROR;
        }
        size_t before = dict->pos;
        dict_limit(dict, s->uncompressed);
        if (!lzma_main(&s->lzma, dict, &s->rc))
            return XZ_DATA_ERROR;
        s->uncompressed -= (u32)(dict->pos - before);
    }

    // The chunk's stated sizes must both be used up exactly, and a
    // finished range coder's code is zero.
    if (s->lzma.len != 0 || s->rc.in_pos != s->rc.in_limit || s->rc.code != 0)
        return XZ_DATA_ERROR;
    s->sequence = SEQ_CONTROL;
    return XZ_OK;
}

static enum xz_ret __init lzma2_control(struct xz_dec_lzma2 *s, struct xz_buf *b, u8 control)
{
    if (control >= 0xe0 || control == 0x01) {
        s->need_props = true;
        s->need_dict_reset = false;
        dict_reset(&s->dict, b);
    } else if (s->need_dict_reset) {
        return XZ_DATA_ERROR;
    }

    if (control >= 0x80) {
        s->uncompressed = (u32)(control & 0x1f) << 16;
        s->sequence = SEQ_UNCOMPRESSED_1;
        if (control >= 0xc0) {
            s->need_props = false;
            s->next_sequence = SEQ_PROPERTIES;
        } else if (s->need_props) {
            return XZ_DATA_ERROR;
        } else {
            s->next_sequence = SEQ_LZMA_COLLECT;
            if (control >= 0xa0)
                lzma_reset(&s->lzma);
        }
        return XZ_OK;
    }
    if (control > 0x02)
        return XZ_DATA_ERROR;
    s->sequence = SEQ_COMPRESSED_0;
    s->next_sequence = SEQ_COPY;
    return XZ_OK;
}

enum xz_ret __init xz_dec_lzma2_run(struct xz_dec_lzma2 *s, struct xz_buf *b)
{
    for (;;) {
        if (s->sequence == SEQ_LZMA_RUN) {
            enum xz_ret ret = lzma2_decode_chunk(s, b);
            if (ret != XZ_OK || s->sequence == SEQ_LZMA_RUN)
                return ret;
            continue;
        }
        if (s->sequence == SEQ_COPY) {
            dict_uncompressed(&s->dict, b, &s->compressed);
            if (s->compressed > 0)
                return XZ_OK;
            s->sequence = SEQ_CONTROL;
            continue;
        }
        if (s->sequence == SEQ_LZMA_COLLECT) {
            size_t n = min<size_t, size_t>(b->in_size - b->in_pos, s->compressed - s->collected);
            memcpy(s->chunk + s->collected, b->in + b->in_pos, n);
            b->in_pos += n;
            s->collected += n;
            if (s->collected < s->compressed)
                return XZ_OK;
            if (s->chunk[0] != 0x00)
                return XZ_DATA_ERROR;
            rc_init(&s->rc, s->chunk, s->compressed);
            s->sequence = SEQ_LZMA_RUN;
            continue;
        }

        if (b->in_pos == b->in_size)
            return XZ_OK;
        u8 byte = b->in[b->in_pos++];
        switch (s->sequence) {
        case SEQ_CONTROL:
            if (byte == 0x00)
                return XZ_STREAM_END;
            if (enum xz_ret ret = lzma2_control(s, b, byte); ret != XZ_OK)
                return ret;
            break;
        case SEQ_UNCOMPRESSED_1:
            s->uncompressed += (u32)byte << 8;
            s->sequence = SEQ_UNCOMPRESSED_2;
            break;
        case SEQ_UNCOMPRESSED_2:
            s->uncompressed += (u32)byte + 1;
            s->sequence = SEQ_COMPRESSED_0;
            break;
        case SEQ_COMPRESSED_0:
            s->compressed = (u32)byte << 8;
            s->sequence = SEQ_COMPRESSED_1;
            break;
        case SEQ_COMPRESSED_1:
            s->compressed += (u32)byte + 1;
            s->collected = 0;
            s->sequence = s->next_sequence;
            // Five bytes at least: the range coder's initial code.
            if (s->sequence == SEQ_LZMA_COLLECT && s->compressed < 5)
                return XZ_DATA_ERROR;
            break;
        case SEQ_PROPERTIES:
            if (!lzma_props(&s->lzma, byte))
                return XZ_DATA_ERROR;
            lzma_reset(&s->lzma);
            s->sequence = SEQ_LZMA_COLLECT;
            if (s->compressed < 5)
                return XZ_DATA_ERROR;
            break;
        default:
            return XZ_DATA_ERROR;
        }
    }
}

struct xz_dec_lzma2 *__init xz_dec_lzma2_create(enum xz_mode mode, u32 dict_max)
{
    auto *s = static_cast<struct xz_dec_lzma2 *>(kvmalloc(sizeof(struct xz_dec_lzma2), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->dict.mode = mode;
    s->dict.size_max = dict_max;
    s->dict.buf = nullptr;
    s->dict.allocated = 0;
    return s;
}

enum xz_ret __init xz_dec_lzma2_reset(struct xz_dec_lzma2 *s, u8 props)
{
    // Sizes 2^n and 3 * 2^(n-1) from 4 KiB to 3 GiB; multiples of 4 KiB, so
    // positions in a wrapped window keep their low bits.
    if (props > 39)
        return XZ_OPTIONS_ERROR;
    s->dict.size = (2u + (props & 1)) << (props / 2 + 11);

    if (s->dict.mode == XZ_DYNALLOC) {
        if (s->dict.size > s->dict.size_max)
            return XZ_MEMLIMIT_ERROR;
        s->dict.end = s->dict.size;
        if (s->dict.allocated < s->dict.size) {
            kvfree(s->dict.buf);
            s->dict.allocated = 0;
            s->dict.buf = static_cast<u8 *>(kvmalloc(s->dict.size, GFP_KERNEL));
            if (!s->dict.buf)
                return XZ_MEM_ERROR;
            s->dict.allocated = s->dict.size;
        }
    }

    s->sequence = SEQ_CONTROL;
    s->need_dict_reset = true;
    s->need_props = true;
    s->lzma.len = 0;
    return XZ_OK;
}

void __init xz_dec_lzma2_end(struct xz_dec_lzma2 *s)
{
    if (!s)
        return;
    // A single call's window is the caller's output buffer.
    if (s->dict.mode == XZ_DYNALLOC)
        kvfree(s->dict.buf);
    kvfree(s);
}
