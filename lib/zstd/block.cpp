// A compressed zstd block: literals, then sequences (literal length, match
// length, offset) decoded from three FSE states and executed into the
// output window. Every length and offset is checked against what exists.
#include "internal.h"
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/string.h>

// Code tables of the format: a base value and the extra bits read for it.
static constexpr u32 ll_base[ZSTD_LL_MAX_SYMBOL + 1] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11,  12,  13,   14,   15,   16,   18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
static constexpr u8 ll_bits[ZSTD_LL_MAX_SYMBOL + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
static constexpr u32 ml_base[ZSTD_ML_MAX_SYMBOL + 1] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,   17,   18,   19,   20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30,  31,  32,  33,  34,   35,   37,   39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
static constexpr u8 ml_bits[ZSTD_ML_MAX_SYMBOL + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The predefined distributions (-1: probability "less than one").
static constexpr s16 ll_default[ZSTD_LL_MAX_SYMBOL + 1] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                           2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                                           2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
static constexpr s16 ml_default[ZSTD_ML_MAX_SYMBOL + 1] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
static constexpr s16 of_default[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                       1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

template <size_t N> constexpr int points(const s16 (&norm)[N])
{
    int sum = 0;
    for (s16 v : norm)
        sum += v < 0 ? 1 : v;
    return sum;
}
static_assert(points(ll_default) == 64 && points(ml_default) == 64 && points(of_default) == 32);

// --- the window ---

static bool __init window_room(struct zstd_window *w, size_t n)
{
    return w->circular || n <= w->cap - w->pos;
}

bool __init zstd_window_literals(struct zstd_window *w, const u8 *src, size_t n)
{
    if (!window_room(w, n))
        return false;
    while (n > 0) {
        size_t chunk = min<size_t, size_t>(n, w->cap - w->pos);
        memcpy(w->buf + w->pos, src, chunk);
        w->pos += chunk;
        if (w->pos == w->cap && w->circular)
            w->pos = 0;
        src += chunk;
        n -= chunk;
        w->produced += chunk;
    }
    return true;
}

// Copies n bytes from offset back; overlapping copies repeat the pattern.
bool __init zstd_window_match(struct zstd_window *w, u64 offset, size_t n)
{
    if (offset == 0 || offset > w->produced || (w->circular && offset > w->window_size))
        return false;
    if (!window_room(w, n))
        return false;
    size_t from = w->pos >= offset ? w->pos - (size_t)offset : w->pos + w->cap - (size_t)offset;
    w->produced += n;
    if (!w->circular && offset >= n) {
        memcpy(w->buf + w->pos, w->buf + from, n);
        w->pos += n;
        return true;
    }
    while (n--) {
        w->buf[w->pos++] = w->buf[from++];
        if (w->circular && w->pos == w->cap)
            w->pos = 0;
        if (from == w->cap)
            from = 0;
    }
    return true;
}

// --- sequences ---

enum { MODE_PREDEFINED, MODE_RLE, MODE_FSE, MODE_REPEAT };

static size_t __init read_table(struct fse_table *t, u32 mode, const u8 *src, size_t size, const s16 *def,
                                u32 def_symbols, u32 def_log, u32 max_log, u32 max_symbol)
{
    switch (mode) {
    case MODE_PREDEFINED:
        fse_build_table(t, def, def_symbols, def_log);
        return 0;
    case MODE_RLE:
        if (size < 1 || src[0] > max_symbol)
            return zstd_error(ZSTD_error_corruption_detected);
        fse_rle_table(t, src[0]);
        return 1;
    case MODE_FSE:
        return fse_read_table(t, src, size, max_log, max_symbol);
    default:
        if (!t->valid)
            return zstd_error(ZSTD_error_corruption_detected);
        return 0;
    }
}

struct seq_state {
    u32 ll, of, ml;
};

static inline u32 fse_update(const struct fse_table *t, u32 state, struct bit_back *br)
{
    const struct fse_entry &e = t->e[state];
    return e.base + (u32)bit_back_read(br, e.bits);
}

// The offset of a sequence from its code, through the repeat offsets.
static bool __init resolve_offset(struct zstd_dctx *d, u32 of_code, u64 of_value, u32 ll, u64 *offset)
{
    if (of_value > 3) {
        d->rep[2] = d->rep[1];
        d->rep[1] = d->rep[0];
        d->rep[0] = (u32)(of_value - 3);
        *offset = of_value - 3;
        return true;
    }
    // Repeat offsets 1-3; with no literals before the match they shift by
    // one, and the last stands for the first minus one.
    u32 idx = (u32)of_value - 1 + (ll == 0);
    if (idx == 0) {
        *offset = d->rep[0];
        return true;
    }
    u32 value = idx == 3 ? d->rep[0] - 1 : d->rep[idx];
    if (value == 0)
        return false;
    if (idx != 1)
        d->rep[2] = d->rep[1];
    d->rep[1] = d->rep[0];
    d->rep[0] = value;
    *offset = value;
    return true;
}

size_t __init zstd_decode_compressed_block(struct zstd_dctx *d, const u8 *src, size_t size,
                                           struct zstd_window *w)
{
    size_t lit_size;
    size_t used = zstd_decode_literals(d, src, size, &lit_size);
    if (zstd_is_error(used))
        return used;
    src += used;
    size -= used;
    u64 block_start = w->produced;

    if (size < 1)
        return zstd_error(ZSTD_error_corruption_detected);
    u32 nb_seq = src[0];
    size_t header = 1;
    if (nb_seq >= 128) {
        if (nb_seq == 255) {
            if (size < 3)
                return zstd_error(ZSTD_error_corruption_detected);
            nb_seq = src[1] + ((u32)src[2] << 8) + 0x7f00;
            header = 3;
        } else {
            if (size < 2)
                return zstd_error(ZSTD_error_corruption_detected);
            nb_seq = ((nb_seq - 128) << 8) + src[1];
            header = 2;
        }
    }
    src += header;
    size -= header;

    const u8 *lit = d->literals, *lit_end = d->literals + lit_size;
    if (nb_seq > 0) {
        if (size < 1)
            return zstd_error(ZSTD_error_corruption_detected);
        u32 modes = src[0];
        if (modes & 3)
            return zstd_error(ZSTD_error_corruption_detected);
        src++;
        size--;
        size_t r = read_table(&d->ll, modes >> 6, src, size, ll_default, ZSTD_LL_MAX_SYMBOL + 1, 6,
                              ZSTD_LL_MAX_LOG, ZSTD_LL_MAX_SYMBOL);
        if (zstd_is_error(r))
            return r;
        src += r;
        size -= r;
        r = read_table(&d->of, (modes >> 4) & 3, src, size, of_default, 29, 5, ZSTD_OF_MAX_LOG, ZSTD_OF_MAX_SYMBOL);
        if (zstd_is_error(r))
            return r;
        src += r;
        size -= r;
        r = read_table(&d->ml, (modes >> 2) & 3, src, size, ml_default, ZSTD_ML_MAX_SYMBOL + 1, 6,
                       ZSTD_ML_MAX_LOG, ZSTD_ML_MAX_SYMBOL);
        if (zstd_is_error(r))
            return r;
        src += r;
        size -= r;

        struct bit_back br;
        if (!bit_back_init(&br, src, size))
            return zstd_error(ZSTD_error_corruption_detected);
        struct seq_state st;
        st.ll = (u32)bit_back_read(&br, d->ll.log);
        st.of = (u32)bit_back_read(&br, d->of.log);
        st.ml = (u32)bit_back_read(&br, d->ml.log);

        for (u32 i = 0; i < nb_seq; i++) {
            u32 ll_code = d->ll.e[st.ll].symbol, of_code = d->of.e[st.of].symbol, ml_code = d->ml.e[st.ml].symbol;
            // Predefined and described tables may hold codes the format does
            // not define; RLE symbols were checked when read.
            if (ll_code > ZSTD_LL_MAX_SYMBOL || ml_code > ZSTD_ML_MAX_SYMBOL || of_code > ZSTD_OF_MAX_SYMBOL)
                return zstd_error(ZSTD_error_corruption_detected);
            u64 of_value = ((u64)1 << of_code) + bit_back_read(&br, of_code);
            u32 ml = ml_base[ml_code] + (u32)bit_back_read(&br, ml_bits[ml_code]);
            u32 ll = ll_base[ll_code] + (u32)bit_back_read(&br, ll_bits[ll_code]);
            if (br.pos < 0)
                return zstd_error(ZSTD_error_corruption_detected);
            if (i + 1 < nb_seq) {
                st.ll = fse_update(&d->ll, st.ll, &br);
                st.ml = fse_update(&d->ml, st.ml, &br);
                st.of = fse_update(&d->of, st.of, &br);
                if (br.pos < 0)
                    return zstd_error(ZSTD_error_corruption_detected);
            }

            u64 offset;
            if (!resolve_offset(d, of_code, of_value, ll, &offset))
                return zstd_error(ZSTD_error_corruption_detected);
            if (ll > (size_t)(lit_end - lit))
                return zstd_error(ZSTD_error_corruption_detected);
            if (w->produced - block_start + ll + ml > d->block_size_max)
                return zstd_error(ZSTD_error_corruption_detected);
            if (!zstd_window_literals(w, lit, ll))
                return zstd_error(ZSTD_error_dstSize_tooSmall);
            lit += ll;
            if (!zstd_window_match(w, offset, ml))
                return zstd_error(window_room(w, ml) ? ZSTD_error_corruption_detected
                                                     : ZSTD_error_dstSize_tooSmall);
        }
        if (br.pos != 0)
            return zstd_error(ZSTD_error_corruption_detected);
    } else if (size != 0) {
        return zstd_error(ZSTD_error_corruption_detected);
    }

    size_t rest = lit_end - lit;
    if (w->produced - block_start + rest > d->block_size_max)
        return zstd_error(ZSTD_error_corruption_detected);
    if (!zstd_window_literals(w, lit, rest))
        return zstd_error(ZSTD_error_dstSize_tooSmall);
    return 0;
}
