// zstd's entropy coding: FSE tables (read from their normalized counts or
// a single repeated symbol) and the Huffman-coded literals section.
#include "internal.h"
#include <norix/bitops.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/string.h>

static inline u32 highbit32(u32 v) { return 31 - __builtin_clz(v); }

bool __init bit_back_init(struct bit_back *br, const u8 *src, size_t size)
{
    if (size == 0 || src[size - 1] == 0)
        return false;
    br->src = src;
    br->size = size;
    br->pos = (s64)(size - 1) * 8 + highbit32(src[size - 1]);
    return true;
}

// --- FSE ---

void __init fse_build_table(struct fse_table *t, const s16 *norm, u32 symbols, u32 log)
{
    u32 size = 1u << log, high = size - 1;
    u16 next[ZSTD_ML_MAX_SYMBOL + 1];

    // Symbols of probability "less than one" take the last cells.
    for (u32 s = 0; s < symbols; s++) {
        if (norm[s] == -1) {
            t->e[high--].symbol = (u8)s;
            next[s] = 1;
        } else {
            next[s] = (u16)norm[s];
        }
    }
    u32 step = (size >> 1) + (size >> 3) + 3, pos = 0;
    for (u32 s = 0; s < symbols; s++) {
        for (s32 i = 0; i < norm[s]; i++) {
            t->e[pos].symbol = (u8)s;
            do
                pos = (pos + step) & (size - 1);
            while (pos > high);
        }
    }
    for (u32 i = 0; i < size; i++) {
        u32 s = t->e[i].symbol;
        u32 state = next[s]++;
        u32 bits = log - highbit32(state);
        t->e[i].bits = (u8)bits;
        t->e[i].base = (u16)((state << bits) - size);
    }
    t->log = log;
    t->valid = true;
}

void __init fse_rle_table(struct fse_table *t, u8 symbol)
{
    t->e[0] = {0, symbol, 0};
    t->log = 0;
    t->valid = true;
}

// A forward little-endian bit reader over the table description.
struct bit_fwd {
    const u8 *src;
    size_t size;
    size_t pos; // in bits
    bool overrun;
};

static u32 __init bit_fwd_read(struct bit_fwd *br, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; i++, br->pos++) {
        size_t byte = br->pos >> 3;
        if (byte >= br->size) {
            br->overrun = true;
            return 0;
        }
        v |= (u32)((br->src[byte] >> (br->pos & 7)) & 1) << i;
    }
    return v;
}

// Reads a table description; the bytes it took, or an error.
size_t __init fse_read_table(struct fse_table *t, const u8 *src, size_t size, u32 max_log, u32 max_symbol)
{
    struct bit_fwd br = {src, size, 0, false};
    s16 norm[ZSTD_ML_MAX_SYMBOL + 1];
    u32 log = bit_fwd_read(&br, 4) + 5;
    if (log > max_log)
        return zstd_error(ZSTD_error_corruption_detected);

    s32 remaining = 1 << log;
    u32 symbol = 0;
    while (remaining > 0 && symbol <= max_symbol) {
        u32 bits = highbit32((u32)remaining + 1) + 1;
        u32 value = bit_fwd_read(&br, bits);
        u32 lower_mask = (1u << (bits - 1)) - 1;
        u32 threshold = (1u << bits) - 1 - ((u32)remaining + 1);
        if ((value & lower_mask) < threshold) {
            // The small values take one bit less: give the top bit back.
            br.pos--;
            value &= lower_mask;
        } else if (value > lower_mask) {
            value -= threshold;
        }
        s32 prob = (s32)value - 1;
        remaining -= prob < 0 ? -prob : prob;
        norm[symbol++] = (s16)prob;
        if (prob == 0) {
            u32 repeat;
            do {
                repeat = bit_fwd_read(&br, 2);
                for (u32 i = 0; i < repeat && symbol <= max_symbol; i++)
                    norm[symbol++] = 0;
            } while (repeat == 3 && !br.overrun);
        }
        if (br.overrun)
            return zstd_error(ZSTD_error_corruption_detected);
    }
    if (remaining != 0 || br.overrun)
        return zstd_error(ZSTD_error_corruption_detected);
    fse_build_table(t, norm, symbol, log);
    return (br.pos + 7) / 8;
}

// --- Huffman ---

// The weights' FSE stream: two interleaved states until the stream runs out.
static size_t __init huf_fse_weights(u8 *weights, const u8 *src, size_t size, u32 *count)
{
    struct fse_table t;
    size_t used = fse_read_table(&t, src, size, 6, ZSTD_HUF_MAX_BITS);
    if (zstd_is_error(used))
        return used;
    struct bit_back br;
    if (!bit_back_init(&br, src + used, size - used))
        return zstd_error(ZSTD_error_corruption_detected);

    u32 state1 = (u32)bit_back_read(&br, t.log), state2 = (u32)bit_back_read(&br, t.log);
    u32 n = 0;
    if (br.pos < 0)
        return zstd_error(ZSTD_error_corruption_detected);
    for (;;) {
        if (n >= ZSTD_HUF_MAX_SYMBOLS - 2)
            return zstd_error(ZSTD_error_corruption_detected);
        weights[n++] = t.e[state1].symbol;
        state1 = t.e[state1].base + (u32)bit_back_read(&br, t.e[state1].bits);
        if (br.pos < 0) {
            weights[n++] = t.e[state2].symbol;
            break;
        }
        weights[n++] = t.e[state2].symbol;
        state2 = t.e[state2].base + (u32)bit_back_read(&br, t.e[state2].bits);
        if (br.pos < 0) {
            weights[n++] = t.e[state1].symbol;
            break;
        }
    }
    *count = n;
    return 0;
}

// The tree description: weights, the last one implied. Bytes used or an error.
static size_t __init huf_read_table(struct huf_table *h, const u8 *src, size_t size)
{
    u8 weights[ZSTD_HUF_MAX_SYMBOLS];
    u32 count;
    size_t used;

    if (size < 1)
        return zstd_error(ZSTD_error_corruption_detected);
    u32 header = src[0];
    if (header < 128) {
        if (header + 1 > size)
            return zstd_error(ZSTD_error_corruption_detected);
        size_t r = huf_fse_weights(weights, src + 1, header, &count);
        if (zstd_is_error(r))
            return r;
        used = 1 + header;
    } else {
        count = header - 127;
        used = 1 + (count + 1) / 2;
        if (used > size || count >= ZSTD_HUF_MAX_SYMBOLS)
            return zstd_error(ZSTD_error_corruption_detected);
        for (u32 i = 0; i < count; i++)
            weights[i] = (src[1 + i / 2] >> (i & 1 ? 0 : 4)) & 0xf;
    }

    u32 total = 0;
    for (u32 i = 0; i < count; i++) {
        if (weights[i] > ZSTD_HUF_MAX_BITS)
            return zstd_error(ZSTD_error_corruption_detected);
        if (weights[i])
            total += 1u << (weights[i] - 1);
    }
    if (total == 0)
        return zstd_error(ZSTD_error_corruption_detected);
    u32 max_bits = highbit32(total) + 1;
    u32 left = (1u << max_bits) - total;
    if (max_bits > ZSTD_HUF_MAX_BITS || (left & (left - 1)) != 0)
        return zstd_error(ZSTD_error_corruption_detected);
    weights[count++] = (u8)(highbit32(left) + 1);

    // Codes by increasing length from the longest: each symbol takes
    // 2^(max_bits - bits) cells of the table.
    u32 rank_count[ZSTD_HUF_MAX_BITS + 2] = {}, rank_idx[ZSTD_HUF_MAX_BITS + 2];
    u8 bits[ZSTD_HUF_MAX_SYMBOLS];
    for (u32 i = 0; i < count; i++) {
        bits[i] = weights[i] ? (u8)(max_bits + 1 - weights[i]) : 0;
        rank_count[bits[i]]++;
    }
    rank_idx[max_bits] = 0;
    for (u32 b = max_bits; b >= 1; b--) {
        rank_idx[b - 1] = rank_idx[b] + rank_count[b] * (1u << (max_bits - b));
        memset(&h->bits[rank_idx[b]], (int)b, rank_idx[b - 1] - rank_idx[b]);
    }
    if (rank_idx[0] != (1u << max_bits))
        return zstd_error(ZSTD_error_corruption_detected);
    for (u32 i = 0; i < count; i++) {
        if (!bits[i])
            continue;
        u32 len = 1u << (max_bits - bits[i]);
        memset(&h->symbol[rank_idx[bits[i]]], (int)i, len);
        rank_idx[bits[i]] += len;
    }
    h->max_bits = max_bits;
    h->valid = true;
    return used;
}

// One Huffman stream producing exactly n symbols and ending on its first bit.
static bool __init huf_stream(const struct huf_table *h, const u8 *src, size_t size, u8 *out, size_t n)
{
    struct bit_back br;
    if (!bit_back_init(&br, src, size))
        return false;
    for (size_t i = 0; i < n; i++) {
        u32 index = (u32)bit_back_peek(&br, h->max_bits);
        out[i] = h->symbol[index];
        br.pos -= h->bits[index];
        if (br.pos < 0)
            return false;
    }
    return br.pos == 0;
}

static inline u32 le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }

// The literals section: the bytes it took, or an error; *lit_size receives
// the number of literals now in d->literals.
size_t __init zstd_decode_literals(struct zstd_dctx *d, const u8 *src, size_t size, size_t *lit_size)
{
    if (size < 1)
        return zstd_error(ZSTD_error_corruption_detected);
    u32 type = src[0] & 3, format = (src[0] >> 2) & 3;

    if (type == 0 || type == 1) {
        // Raw or RLE: the size in 5, 12 or 20 bits.
        size_t header, regen;
        if ((format & 1) == 0) {
            header = 1;
            regen = src[0] >> 3;
        } else if (format == 1) {
            header = 2;
            if (size < 2)
                return zstd_error(ZSTD_error_corruption_detected);
            regen = (src[0] >> 4) | (u32)src[1] << 4;
        } else {
            header = 3;
            if (size < 3)
                return zstd_error(ZSTD_error_corruption_detected);
            regen = (src[0] >> 4) | (u32)src[1] << 4 | (u32)src[2] << 12;
        }
        if (regen > d->block_size_max)
            return zstd_error(ZSTD_error_corruption_detected);
        if (type == 0) {
            if (header + regen > size)
                return zstd_error(ZSTD_error_corruption_detected);
            memcpy(d->literals, src + header, regen);
            *lit_size = regen;
            return header + regen;
        }
        if (header + 1 > size)
            return zstd_error(ZSTD_error_corruption_detected);
        memset(d->literals, src[header], regen);
        *lit_size = regen;
        return header + 1;
    }

    // Huffman-coded, with a new tree (2) or the previous block's (3).
    size_t header, regen, comp;
    bool four = format != 0;
    if (format <= 1) {
        header = 3;
        if (size < 3)
            return zstd_error(ZSTD_error_corruption_detected);
        u32 v = src[0] | (u32)src[1] << 8 | (u32)src[2] << 16;
        regen = (v >> 4) & 0x3ff;
        comp = (v >> 14) & 0x3ff;
    } else if (format == 2) {
        header = 4;
        if (size < 4)
            return zstd_error(ZSTD_error_corruption_detected);
        u32 v = src[0] | (u32)src[1] << 8 | (u32)src[2] << 16 | (u32)src[3] << 24;
        regen = (v >> 4) & 0x3fff;
        comp = v >> 18;
    } else {
        header = 5;
        if (size < 5)
            return zstd_error(ZSTD_error_corruption_detected);
        u64 v = src[0] | (u64)src[1] << 8 | (u64)src[2] << 16 | (u64)src[3] << 24 | (u64)src[4] << 32;
        regen = (v >> 4) & 0x3ffff;
        comp = (v >> 22) & 0x3ffff;
    }
    if (regen > d->block_size_max || header + comp > size)
        return zstd_error(ZSTD_error_corruption_detected);

    const u8 *p = src + header;
    size_t left = comp;
    if (type == 2) {
        size_t used = huf_read_table(&d->huf, p, left);
        if (zstd_is_error(used)) {
            d->huf.valid = false;
            return used;
        }
        p += used;
        left -= used;
    } else if (!d->huf.valid) {
        return zstd_error(ZSTD_error_corruption_detected);
    }

    if (!four) {
        if (!huf_stream(&d->huf, p, left, d->literals, regen))
            return zstd_error(ZSTD_error_corruption_detected);
    } else {
        // A jump table of the first three streams' sizes; each stream but
        // the last regenerates a quarter, rounded up.
        if (left < 6)
            return zstd_error(ZSTD_error_corruption_detected);
        size_t sizes[4] = {le16(p), le16(p + 2), le16(p + 4), 0};
        size_t sum = sizes[0] + sizes[1] + sizes[2];
        if (sum > left - 6)
            return zstd_error(ZSTD_error_corruption_detected);
        sizes[3] = left - 6 - sum;
        size_t segment = (regen + 3) / 4;
        if (segment * 3 > regen)
            return zstd_error(ZSTD_error_corruption_detected);
        const u8 *stream = p + 6;
        size_t out = 0;
        for (int i = 0; i < 4; i++) {
            size_t n = i < 3 ? segment : regen - 3 * segment;
            if (!huf_stream(&d->huf, stream, sizes[i], d->literals + out, n))
                return zstd_error(ZSTD_error_corruption_detected);
            stream += sizes[i];
            out += n;
        }
    }
    *lit_size = regen;
    return header + comp;
}
