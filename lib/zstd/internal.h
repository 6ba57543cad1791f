#pragma once
// The zstd decoder's shared state: entropy tables, the output window and
// the bit readers the block decoder needs.
#include <norix/decompress/zstd.h>

#define ZSTD_MAGIC 0xfd2fb528u
#define ZSTD_SKIPPABLE_MAGIC 0x184d2a50u
#define ZSTD_SKIPPABLE_MASK 0xfffffff0u
#define ZSTD_BLOCK_SIZE_MAX (128u * 1024)
#define ZSTD_WINDOW_LOG_MAX 31
#define ZSTD_FRAME_HEADER_MAX 18

#define ZSTD_LL_MAX_LOG 9
#define ZSTD_ML_MAX_LOG 9
#define ZSTD_OF_MAX_LOG 8
#define ZSTD_LL_MAX_SYMBOL 35
#define ZSTD_ML_MAX_SYMBOL 52
#define ZSTD_OF_MAX_SYMBOL 31
#define ZSTD_HUF_MAX_BITS 11
#define ZSTD_HUF_MAX_SYMBOLS 256

static inline size_t zstd_error(enum zstd_error_code code) { return (size_t)0 - (size_t)code; }

struct fse_entry {
    u16 base; // next state before the read bits are added
    u8 symbol;
    u8 bits;
};

struct fse_table {
    u32 log;
    bool valid;
    struct fse_entry e[1 << ZSTD_LL_MAX_LOG];
};

struct huf_table {
    u32 max_bits;
    bool valid;
    u8 symbol[1 << ZSTD_HUF_MAX_BITS];
    u8 bits[1 << ZSTD_HUF_MAX_BITS];
};

struct xxh64_state {
    u64 total;
    u64 v[4];
    u8 mem[32];
    u32 memsize;
};

// The output: in a single call, the caller's buffer (never wraps); in a
// stream, a circular buffer of the window plus one block.
struct zstd_window {
    u8 *buf;
    size_t cap;
    size_t pos;
    bool circular;
    u64 produced;    // bytes of the current frame so far
    u64 window_size; // how far back a match may reach in a stream
};

struct zstd_dctx {
    struct fse_table ll, of, ml;
    struct huf_table huf;
    u32 rep[3];
    u8 literals[ZSTD_BLOCK_SIZE_MAX + 8];
    u32 block_size_max;
};

// A backward bit stream: read from the end of the buffer towards its start,
// after the marker bit in the last byte. Bits before the start read as zero
// and leave `pos` negative, which the caller checks.
struct bit_back {
    const u8 *src;
    size_t size;
    s64 pos; // bits left
};

bool bit_back_init(struct bit_back *br, const u8 *src, size_t size);

static inline u64 bit_back_peek(const struct bit_back *br, u32 n)
{
    s64 start = br->pos - n;
    if (n == 0)
        return 0;
    u64 value = 0;
    s64 first = start >> 3, last = (br->pos - 1) >> 3;
    for (s64 i = last; i >= first; i--)
        value = (value << 8) | (i >= 0 && (u64)i < br->size ? br->src[i] : 0);
    value >>= (u32)(start & 7);
    return value & ((n >= 64) ? ~0ull : ((1ull << n) - 1));
}

static inline u64 bit_back_read(struct bit_back *br, u32 n)
{
    u64 v = bit_back_peek(br, n);
    br->pos -= n;
    return v;
}

void zstd_dctx_frame_reset(struct zstd_dctx *d);

// One compressed block's content, appended to the window.
size_t zstd_decode_compressed_block(struct zstd_dctx *d, const u8 *src, size_t size, struct zstd_window *w);

// Literals and sequences tables.
size_t zstd_decode_literals(struct zstd_dctx *d, const u8 *src, size_t size, size_t *lit_size);
size_t fse_read_table(struct fse_table *t, const u8 *src, size_t size, u32 max_log, u32 max_symbol);
void fse_build_table(struct fse_table *t, const s16 *norm, u32 symbols, u32 log);
void fse_rle_table(struct fse_table *t, u8 symbol);

bool zstd_window_literals(struct zstd_window *w, const u8 *src, size_t n);
bool zstd_window_match(struct zstd_window *w, u64 offset, size_t n);

void xxh64_reset(struct xxh64_state *s);
void xxh64_update(struct xxh64_state *s, const u8 *p, size_t len);
u64 xxh64_digest(const struct xxh64_state *s);
