// zstd frames: the frame header, the block headers, the content checksum
// (the low 32 bits of a 64-bit xxhash of the content) and skippable frames;
// decoded whole in one call or as a stream through the caller's buffers.
#include "internal.h"
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/string.h>

bool __init zstd_is_error(size_t code) { return code > (size_t)0 - 120; }

enum zstd_error_code __init zstd_get_error_code(size_t code)
{
    return zstd_is_error(code) ? (enum zstd_error_code)(0 - code) : ZSTD_error_no_error;
}

static inline u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static inline u64 le64(const u8 *p) { return le32(p) | (u64)le32(p + 4) << 32; }

// --- 64-bit xxhash, seed 0 ---

static constexpr u64 P1 = 0x9e3779b185ebca87ull, P2 = 0xc2b2ae3d27d4eb4full, P3 = 0x165667b19e3779f9ull,
                     P4 = 0x85ebca77c2b2ae63ull, P5 = 0x27d4eb2f165667c5ull;

static inline u64 rotl64(u64 v, int r) { return (v << r) | (v >> (64 - r)); }

static inline u64 xxh_round(u64 acc, u64 input)
{
    acc += input * P2;
    return rotl64(acc, 31) * P1;
}

static inline u64 xxh_merge(u64 acc, u64 v)
{
    acc ^= xxh_round(0, v);
    return acc * P1 + P4;
}

void __init xxh64_reset(struct xxh64_state *s)
{
    s->total = 0;
    s->v[0] = P1 + P2;
    s->v[1] = P2;
    s->v[2] = 0;
    s->v[3] = 0 - P1;
    s->memsize = 0;
}

void __init xxh64_update(struct xxh64_state *s, const u8 *p, size_t len)
{
    if (len == 0)
        return;
    s->total += len;
    if (s->memsize + len < 32) {
        memcpy(s->mem + s->memsize, p, len);
        s->memsize += (u32)len;
        return;
    }
    if (s->memsize) {
        u32 fill = 32 - s->memsize;
        memcpy(s->mem + s->memsize, p, fill);
        for (int i = 0; i < 4; i++)
            s->v[i] = xxh_round(s->v[i], le64(s->mem + 8 * i));
        p += fill;
        len -= fill;
        s->memsize = 0;
    }
    while (len >= 32) {
        for (int i = 0; i < 4; i++)
            s->v[i] = xxh_round(s->v[i], le64(p + 8 * i));
        p += 32;
        len -= 32;
    }
    memcpy(s->mem, p, len);
    s->memsize = (u32)len;
}

u64 __init xxh64_digest(const struct xxh64_state *s)
{
    u64 h;
    if (s->total >= 32) {
        h = rotl64(s->v[0], 1) + rotl64(s->v[1], 7) + rotl64(s->v[2], 12) + rotl64(s->v[3], 18);
        for (int i = 0; i < 4; i++)
            h = xxh_merge(h, s->v[i]);
    } else {
        h = P5;
    }
    h += s->total;
    const u8 *p = s->mem;
    u32 left = s->memsize;
    for (; left >= 8; p += 8, left -= 8) {
        h ^= xxh_round(0, le64(p));
        h = rotl64(h, 27) * P1 + P4;
    }
    if (left >= 4) {
        h ^= (u64)le32(p) * P1;
        h = rotl64(h, 23) * P2 + P3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; p++, left--) {
        h ^= *p * P5;
        h = rotl64(h, 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

// --- headers ---

void __init zstd_dctx_frame_reset(struct zstd_dctx *d)
{
    d->rep[0] = 1;
    d->rep[1] = 4;
    d->rep[2] = 8;
    d->ll.valid = d->of.valid = d->ml.valid = false;
    d->huf.valid = false;
}

static bool __init is_skippable(u32 magic) { return (magic & ZSTD_SKIPPABLE_MASK) == ZSTD_SKIPPABLE_MAGIC; }

size_t __init zstd_get_frame_header(struct zstd_frame_header *fh, const void *source, size_t size)
{
    const u8 *src = static_cast<const u8 *>(source);
    if (size < 4) {
        // A prefix of either magic number asks for more.
        u8 magic[4] = {0x28, 0xb5, 0x2f, 0xfd}, skip[4] = {0x50, 0x2a, 0x4d, 0x18};
        if (memcmp(src, magic, size) == 0)
            return 5;
        if (size == 0 || ((src[0] & 0xf0) == 0x50 && memcmp(src + 1, skip + 1, size - 1) == 0))
            return 8;
        return zstd_error(ZSTD_error_prefix_unknown);
    }
    u32 magic = le32(src);
    memset(fh, 0, sizeof(*fh));
    if (is_skippable(magic)) {
        if (size < 8)
            return 8;
        fh->frame_type = ZSTD_skippable_frame;
        fh->frame_content_size = le32(src + 4);
        fh->header_size = 8;
        return 0;
    }
    if (magic != ZSTD_MAGIC)
        return zstd_error(ZSTD_error_prefix_unknown);
    if (size < 5)
        return 5;

    u8 fhd = src[4];
    u32 fcs_code = fhd >> 6, did_code = fhd & 3;
    bool single = fhd & 0x20;
    static constexpr u8 did_size[4] = {0, 1, 2, 4}, fcs_size[4] = {0, 2, 4, 8};
    u32 fcs_bytes = fcs_code == 0 && single ? 1 : fcs_size[fcs_code];
    u32 header = 5 + !single + did_size[did_code] + fcs_bytes;
    if (size < header)
        return header;
    if (fhd & 0x08)
        return zstd_error(ZSTD_error_frameParameter_unsupported);

    const u8 *p = src + 5;
    u64 window = 0;
    if (!single) {
        u32 log = 10 + (*p >> 3);
        if (log > ZSTD_WINDOW_LOG_MAX)
            return zstd_error(ZSTD_error_frameParameter_windowTooLarge);
        u64 base = 1ull << log;
        window = base + (base >> 3) * (*p & 7);
        p++;
    }
    switch (did_size[did_code]) {
    case 1:
        fh->dict_id = p[0];
        break;
    case 2:
        fh->dict_id = p[0] | (u32)p[1] << 8;
        break;
    case 4:
        fh->dict_id = le32(p);
        break;
    }
    p += did_size[did_code];
    switch (fcs_bytes) {
    case 0:
        fh->frame_content_size = ZSTD_CONTENTSIZE_UNKNOWN;
        break;
    case 1:
        fh->frame_content_size = p[0];
        break;
    case 2:
        fh->frame_content_size = (p[0] | (u32)p[1] << 8) + 256;
        break;
    case 4:
        fh->frame_content_size = le32(p);
        break;
    case 8:
        fh->frame_content_size = le64(p);
        break;
    }
    if (single)
        window = fh->frame_content_size;
    fh->frame_type = ZSTD_frame;
    fh->window_size = window;
    fh->block_size_max = (u32)min<u64, u64>(window, ZSTD_BLOCK_SIZE_MAX);
    fh->header_size = header;
    fh->checksum_flag = fhd & 0x04;
    return 0;
}

struct block_header {
    bool last;
    u32 type; // 0 raw, 1 RLE, 2 compressed
    u32 size; // content size (raw, RLE) or compressed size
};

enum { BLOCK_RAW, BLOCK_RLE, BLOCK_COMPRESSED, BLOCK_RESERVED };

static size_t __init parse_block_header(const u8 *p, u32 block_size_max, struct block_header *bh)
{
    u32 v = p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
    bh->last = v & 1;
    bh->type = (v >> 1) & 3;
    bh->size = v >> 3;
    if (bh->type == BLOCK_RESERVED || bh->size > block_size_max)
        return zstd_error(ZSTD_error_corruption_detected);
    return 0;
}

// The input bytes a block's body takes.
static inline u32 block_body_size(const struct block_header *bh) { return bh->type == BLOCK_RLE ? 1 : bh->size; }

size_t __init zstd_find_frame_compressed_size(const void *source, size_t size)
{
    const u8 *src = static_cast<const u8 *>(source);
    struct zstd_frame_header fh;
    size_t r = zstd_get_frame_header(&fh, src, size);
    if (zstd_is_error(r))
        return r;
    if (r > 0)
        return zstd_error(ZSTD_error_srcSize_wrong);
    if (fh.frame_type == ZSTD_skippable_frame) {
        if (fh.frame_content_size > size - 8)
            return zstd_error(ZSTD_error_srcSize_wrong);
        return 8 + fh.frame_content_size;
    }
    size_t pos = fh.header_size;
    for (;;) {
        struct block_header bh;
        if (size - pos < 3)
            return zstd_error(ZSTD_error_srcSize_wrong);
        r = parse_block_header(src + pos, fh.block_size_max, &bh);
        if (zstd_is_error(r))
            return r;
        pos += 3;
        if (size - pos < block_body_size(&bh))
            return zstd_error(ZSTD_error_srcSize_wrong);
        pos += block_body_size(&bh);
        if (bh.last)
            break;
    }
    if (fh.checksum_flag) {
        if (size - pos < 4)
            return zstd_error(ZSTD_error_srcSize_wrong);
        pos += 4;
    }
    return pos;
}

static bool __init window_fill(struct zstd_window *w, u8 byte, size_t n)
{
    u8 run[256];
    memset(run, byte, sizeof(run));
    while (n > 0) {
        size_t chunk = min<size_t, size_t>(n, sizeof(run));
        if (!zstd_window_literals(w, run, chunk))
            return false;
        n -= chunk;
    }
    return true;
}

// One block's body into the window.
static size_t __init decode_block(struct zstd_dctx *d, const struct block_header *bh, const u8 *body,
                                  struct zstd_window *w)
{
    switch (bh->type) {
    case BLOCK_RAW:
        return zstd_window_literals(w, body, bh->size) ? 0 : zstd_error(ZSTD_error_dstSize_tooSmall);
    case BLOCK_RLE:
        return window_fill(w, body[0], bh->size) ? 0 : zstd_error(ZSTD_error_dstSize_tooSmall);
    default:
        return zstd_decode_compressed_block(d, body, bh->size, w);
    }
}

// --- single call ---

size_t __init zstd_dctx_workspace_bound(void) { return sizeof(struct zstd_dctx); }

struct zstd_dctx *__init zstd_init_dctx(void *workspace, size_t size)
{
    if (!workspace || size < sizeof(struct zstd_dctx))
        return nullptr;
    auto *d = static_cast<struct zstd_dctx *>(workspace);
    zstd_dctx_frame_reset(d);
    return d;
}

static size_t __init decompress_frame(struct zstd_dctx *d, u8 *dst, size_t cap, size_t *dst_pos, const u8 *src,
                                      size_t size, size_t *src_used)
{
    struct zstd_frame_header fh;
    size_t r = zstd_get_frame_header(&fh, src, size);
    if (zstd_is_error(r))
        return r;
    if (r > 0)
        return zstd_error(ZSTD_error_srcSize_wrong);
    if (fh.frame_type == ZSTD_skippable_frame) {
        if (fh.frame_content_size > size - 8)
            return zstd_error(ZSTD_error_srcSize_wrong);
        *src_used = 8 + fh.frame_content_size;
        return 0;
    }
    if (fh.dict_id != 0)
        return zstd_error(ZSTD_error_dictionary_wrong);

    struct zstd_window w = {dst, cap, *dst_pos, false, 0, fh.window_size};
    struct xxh64_state xxh;
    d->block_size_max = fh.block_size_max;
    zstd_dctx_frame_reset(d);
    xxh64_reset(&xxh);

    size_t pos = fh.header_size;
    for (;;) {
        struct block_header bh;
        if (size - pos < 3)
            return zstd_error(ZSTD_error_srcSize_wrong);
        r = parse_block_header(src + pos, fh.block_size_max, &bh);
        if (zstd_is_error(r))
            return r;
        pos += 3;
        if (size - pos < block_body_size(&bh))
            return zstd_error(ZSTD_error_srcSize_wrong);
        size_t before = w.pos;
        r = decode_block(d, &bh, src + pos, &w);
        if (zstd_is_error(r))
            return r;
        if (fh.checksum_flag)
            xxh64_update(&xxh, dst + before, w.pos - before);
        pos += block_body_size(&bh);
        if (bh.last)
            break;
    }
    if (fh.checksum_flag) {
        if (size - pos < 4)
            return zstd_error(ZSTD_error_srcSize_wrong);
        if (le32(src + pos) != (u32)xxh64_digest(&xxh))
            return zstd_error(ZSTD_error_checksum_wrong);
        pos += 4;
    }
    if (fh.frame_content_size != ZSTD_CONTENTSIZE_UNKNOWN && fh.frame_content_size != w.produced)
        return zstd_error(ZSTD_error_corruption_detected);
    *dst_pos = w.pos;
    *src_used = pos;
    return 0;
}

size_t __init zstd_decompress_dctx(struct zstd_dctx *d, void *dst, size_t cap, const void *source, size_t size)
{
    const u8 *src = static_cast<const u8 *>(source);
    size_t dst_pos = 0;
    while (size > 0) {
        size_t used = 0;
        size_t r = decompress_frame(d, static_cast<u8 *>(dst), cap, &dst_pos, src, size, &used);
        if (zstd_is_error(r))
            return r;
        src += used;
        size -= used;
    }
    return dst_pos;
}

// --- streaming ---

enum stream_stage {
    STAGE_HEADER,
    STAGE_SKIP,
    STAGE_BLOCK_HEADER,
    STAGE_BLOCK_BODY,
    STAGE_FLUSH,
    STAGE_CHECKSUM,
};

struct zstd_dstream {
    struct zstd_dctx dctx;
    enum stream_stage stage;
    size_t max_window;
    struct zstd_frame_header fh;
    struct block_header bh;
    u8 header[ZSTD_FRAME_HEADER_MAX];
    u32 have; // bytes collected of the current field or block
    u64 skip_left;
    u8 *block;
    struct zstd_window win;
    size_t flush_pos;
    size_t flush_left;
    struct xxh64_state xxh;
};

static size_t __init window_capacity(size_t max_window) { return max_window + ZSTD_BLOCK_SIZE_MAX; }

size_t __init zstd_dstream_workspace_bound(size_t max_window)
{
    return sizeof(struct zstd_dstream) + ZSTD_BLOCK_SIZE_MAX + window_capacity(max_window);
}

struct zstd_dstream *__init zstd_init_dstream(size_t max_window, void *workspace, size_t size)
{
    if (!workspace || size < zstd_dstream_workspace_bound(max_window))
        return nullptr;
    auto *s = static_cast<struct zstd_dstream *>(workspace);
    s->stage = STAGE_HEADER;
    s->have = 0;
    s->max_window = max_window;
    s->block = reinterpret_cast<u8 *>(s + 1);
    s->win.buf = s->block + ZSTD_BLOCK_SIZE_MAX;
    s->win.cap = window_capacity(max_window);
    s->win.circular = true;
    zstd_dctx_frame_reset(&s->dctx);
    return s;
}

// Collects up to `need` bytes of a field into buf; true once complete.
static bool __init collect(struct zstd_dstream *s, u8 *buf, u32 need, struct zstd_in_buffer *in)
{
    const u8 *src = static_cast<const u8 *>(in->src);
    size_t n = min<size_t, size_t>(need - s->have, in->size - in->pos);
    memcpy(buf + s->have, src + in->pos, n);
    in->pos += n;
    s->have += (u32)n;
    return s->have == need;
}

static size_t __init start_frame(struct zstd_dstream *s)
{
    struct zstd_frame_header *fh = &s->fh;
    if (fh->frame_type == ZSTD_skippable_frame) {
        s->skip_left = fh->frame_content_size;
        s->stage = STAGE_SKIP;
        return 0;
    }
    if (fh->dict_id != 0)
        return zstd_error(ZSTD_error_dictionary_wrong);
    if (fh->window_size > s->max_window)
        return zstd_error(ZSTD_error_frameParameter_windowTooLarge);
    s->dctx.block_size_max = fh->block_size_max;
    zstd_dctx_frame_reset(&s->dctx);
    xxh64_reset(&s->xxh);
    s->win.pos = 0;
    s->win.produced = 0;
    s->win.window_size = fh->window_size;
    s->stage = STAGE_BLOCK_HEADER;
    return 0;
}

static size_t __init end_frame(struct zstd_dstream *s)
{
    s->stage = STAGE_HEADER;
    if (s->fh.frame_content_size != ZSTD_CONTENTSIZE_UNKNOWN && s->fh.frame_content_size != s->win.produced)
        return zstd_error(ZSTD_error_corruption_detected);
    return 0;
}

size_t __init zstd_decompress_stream(struct zstd_dstream *s, struct zstd_out_buffer *out, struct zstd_in_buffer *in)
{
    size_t r;

    for (;;) {
        switch (s->stage) {
        case STAGE_HEADER:
            // What is collected so far tells how much of the header to wait
            // for: the magic and descriptor first, then the whole header.
            for (;;) {
                r = zstd_get_frame_header(&s->fh, s->header, s->have);
                if (zstd_is_error(r))
                    return r;
                if (r == 0)
                    break;
                if (!collect(s, s->header, (u32)r, in))
                    return 1;
            }
            s->have = 0;
            r = start_frame(s);
            if (zstd_is_error(r))
                return r;
            break;

        case STAGE_SKIP: {
            size_t n = min<u64, u64>(s->skip_left, in->size - in->pos);
            in->pos += n;
            s->skip_left -= n;
            if (s->skip_left > 0)
                return 1;
            s->stage = STAGE_HEADER;
            return 0;
        }

        case STAGE_BLOCK_HEADER:
            // Take a block's input only when its output can be handed over
            // in this call, so that a caller who refills the input only once
            // it is used up never finds it used up with output pending.
            if (out->pos > 0 && out->size - out->pos < s->fh.block_size_max)
                return 1;
            if (!collect(s, s->header, 3, in))
                return 1;
            s->have = 0;
            r = parse_block_header(s->header, s->fh.block_size_max, &s->bh);
            if (zstd_is_error(r))
                return r;
            s->stage = STAGE_BLOCK_BODY;
            break;

        case STAGE_BLOCK_BODY: {
            if (!collect(s, s->block, block_body_size(&s->bh), in))
                return 1;
            s->have = 0;
            size_t before = s->win.pos;
            u64 produced = s->win.produced;
            r = decode_block(&s->dctx, &s->bh, s->block, &s->win);
            if (zstd_is_error(r))
                return r;
            s->flush_pos = before;
            s->flush_left = (size_t)(s->win.produced - produced);
            s->stage = STAGE_FLUSH;
            break;
        }

        case STAGE_FLUSH:
            while (s->flush_left > 0) {
                size_t n = min<size_t, size_t>(s->flush_left, out->size - out->pos);
                n = min<size_t, size_t>(n, s->win.cap - s->flush_pos);
                if (n == 0)
                    return 1;
                memcpy(static_cast<u8 *>(out->dst) + out->pos, s->win.buf + s->flush_pos, n);
                if (s->fh.checksum_flag)
                    xxh64_update(&s->xxh, s->win.buf + s->flush_pos, n);
                out->pos += n;
                s->flush_pos += n;
                if (s->flush_pos == s->win.cap)
                    s->flush_pos = 0;
                s->flush_left -= n;
            }
            if (!s->bh.last) {
                s->stage = STAGE_BLOCK_HEADER;
                break;
            }
            if (s->fh.checksum_flag) {
                s->stage = STAGE_CHECKSUM;
                break;
            }
            return end_frame(s);

        case STAGE_CHECKSUM:
            if (!collect(s, s->header, 4, in))
                return 1;
            s->have = 0;
            if (le32(s->header) != (u32)xxh64_digest(&s->xxh)) {
                s->stage = STAGE_HEADER;
                return zstd_error(ZSTD_error_checksum_wrong);
            }
            return end_frame(s);
        }
    }
}
