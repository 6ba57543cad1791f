// The .xz container: stream header, blocks (header, LZMA2 data, padding,
// integrity check), index and stream footer. Every size the container
// states is compared with what was decoded, and the index with the blocks.
#include "lzma2.h"
#include <norix/crc32.h>
#include <norix/crypto/sha2.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

#define STREAM_HEADER_SIZE 12
#define BLOCK_HEADER_SIZE_MAX 1024
#define VLI_BYTES_MAX 9
#define VLI_MAX ((u64)-1 / 2)
#define FILTER_LZMA2 0x21

enum xz_check { XZ_CHECK_NONE = 0, XZ_CHECK_CRC32 = 1, XZ_CHECK_CRC64 = 4, XZ_CHECK_SHA256 = 10 };

// Sizes of the sixteen check types; the ones not listed above are skipped
// unverified.
static constexpr u8 check_sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

static constexpr u8 stream_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
static constexpr u8 footer_magic[2] = {'Y', 'Z'};

enum stream_seq {
    SEQ_STREAM_HEADER,
    SEQ_BLOCK_START,
    SEQ_BLOCK_HEADER,
    SEQ_BLOCK_UNCOMPRESS,
    SEQ_BLOCK_PADDING,
    SEQ_BLOCK_CHECK,
    SEQ_INDEX,
    SEQ_INDEX_PADDING,
    SEQ_INDEX_CRC32,
    SEQ_STREAM_FOOTER,
    SEQ_DONE,
};

enum index_seq { SEQ_INDEX_COUNT, SEQ_INDEX_UNPADDED, SEQ_INDEX_UNCOMPRESSED };

// What the blocks or the index records describe: both must agree.
struct xz_dec_hash {
    u64 count;
    u64 unpadded;
    u64 uncompressed;
    u32 crc32;
};

struct xz_dec {
    enum xz_mode mode;
    enum stream_seq sequence;
    bool allow_buf_error;
    u32 check_type;
    u8 stream_flags[2];

    // Streaming integer and fixed-size field readers.
    u64 vli;
    u32 vli_pos;
    u32 pos;

    struct {
        u64 compressed; // stated sizes, or VLI_MAX + 1 when absent
        u64 uncompressed;
        u32 size;
    } block_header;

    struct {
        u64 compressed;
        u64 uncompressed;
        struct xz_dec_hash hash;
    } block;

    struct {
        enum index_seq sequence;
        u64 size;
        u64 count;
        u64 unpadded;
        struct xz_dec_hash hash;
        u32 crc32;
    } index;

    union {
        u32 crc32;
        u64 crc64;
        struct sha256_state sha256;
    } check;

    struct {
        u32 pos;
        u32 size;
        u8 buf[BLOCK_HEADER_SIZE_MAX];
    } temp;

    struct xz_dec_lzma2 *lzma2;
};

// --- checksums ---

static u32 __init xz_crc32(const u8 *buf, size_t size, u32 crc) { return ~crc32_le(~crc, buf, size); }

static constexpr u64 CRC64_POLY = 0xc96c5795d7870f42ull; // ECMA-182, reflected

static constexpr struct crc64_table {
    u64 v[256];
    constexpr crc64_table() : v()
    {
        for (u32 i = 0; i < 256; i++) {
            u64 r = i;
            for (int j = 0; j < 8; j++)
                r = (r >> 1) ^ (CRC64_POLY & (0 - (r & 1)));
            v[i] = r;
        }
    }
} crc64_table;

static u64 __init xz_crc64(const u8 *buf, size_t size, u64 crc)
{
    crc = ~crc;
    while (size--)
        crc = crc64_table.v[(u8)crc ^ *buf++] ^ (crc >> 8);
    return ~crc;
}

static inline u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static void __init check_init(struct xz_dec *s)
{
    switch (s->check_type) {
    case XZ_CHECK_CRC32:
        s->check.crc32 = 0;
        break;
    case XZ_CHECK_CRC64:
        s->check.crc64 = 0;
        break;
    case XZ_CHECK_SHA256:
        sha256_init(&s->check.sha256);
        break;
    }
}

static void __init check_update(struct xz_dec *s, const u8 *buf, size_t size)
{
    switch (s->check_type) {
    case XZ_CHECK_CRC32:
        s->check.crc32 = xz_crc32(buf, size, s->check.crc32);
        break;
    case XZ_CHECK_CRC64:
        s->check.crc64 = xz_crc64(buf, size, s->check.crc64);
        break;
    case XZ_CHECK_SHA256:
        while (size > 0) {
            unsigned int n = (unsigned int)min<size_t, size_t>(size, 1u << 30);
            sha256_update(&s->check.sha256, buf, n);
            buf += n;
            size -= n;
        }
        break;
    }
}

// The stored form of the check, for comparison with the input.
static void __init check_final(struct xz_dec *s, u8 *out)
{
    switch (s->check_type) {
    case XZ_CHECK_CRC32:
        for (int i = 0; i < 4; i++)
            out[i] = (u8)(s->check.crc32 >> (8 * i));
        break;
    case XZ_CHECK_CRC64:
        for (int i = 0; i < 8; i++)
            out[i] = (u8)(s->check.crc64 >> (8 * i));
        break;
    case XZ_CHECK_SHA256:
        sha256_final(&s->check.sha256, out);
        break;
    }
}

static inline bool check_verified(u32 type)
{
    return type == XZ_CHECK_CRC32 || type == XZ_CHECK_CRC64 || type == XZ_CHECK_SHA256;
}

// --- variable-length integers ---

enum vli_ret { VLI_MORE, VLI_DONE, VLI_BAD };

// One byte of a little-endian base-128 integer; its last byte has the top
// bit clear and is not a superfluous zero.
static enum vli_ret __init vli_byte(struct xz_dec *s, u8 byte)
{
    if (s->vli_pos == 0)
        s->vli = 0;
    s->vli |= (u64)(byte & 0x7f) << (s->vli_pos * 7);
    s->vli_pos++;
    if (byte & 0x80)
        return s->vli_pos >= VLI_BYTES_MAX ? VLI_BAD : VLI_MORE;
    if (byte == 0 && s->vli_pos > 1)
        return VLI_BAD;
    s->vli_pos = 0;
    return VLI_DONE;
}

// A whole integer from the block header's bytes [*pos, end).
static bool __init vli_from(struct xz_dec *s, const u8 *buf, u32 *pos, u32 end, u64 *out)
{
    s->vli_pos = 0;
    while (*pos < end) {
        enum vli_ret r = vli_byte(s, buf[(*pos)++]);
        if (r == VLI_DONE) {
            *out = s->vli;
            return true;
        }
        if (r == VLI_BAD)
            return false;
    }
    return false;
}

static void __init hash_add(struct xz_dec_hash *h, u64 unpadded, u64 uncompressed)
{
    u8 record[16];
    for (int i = 0; i < 8; i++) {
        record[i] = (u8)(unpadded >> (8 * i));
        record[8 + i] = (u8)(uncompressed >> (8 * i));
    }
    h->count++;
    h->unpadded += unpadded;
    h->uncompressed += uncompressed;
    h->crc32 = xz_crc32(record, sizeof(record), h->crc32);
}

// Collects a fixed-size field into temp; true once all of it is there.
static bool __init fill_temp(struct xz_dec *s, struct xz_buf *b)
{
    size_t n = min<size_t, size_t>(b->in_size - b->in_pos, s->temp.size - s->temp.pos);
    memcpy(s->temp.buf + s->temp.pos, b->in + b->in_pos, n);
    b->in_pos += n;
    s->temp.pos += n;
    if (s->temp.pos < s->temp.size)
        return false;
    s->temp.pos = 0;
    return true;
}

// --- headers ---

static enum xz_ret __init dec_stream_header(struct xz_dec *s)
{
    if (memcmp(s->temp.buf, stream_magic, sizeof(stream_magic)) != 0)
        return XZ_FORMAT_ERROR;
    if (xz_crc32(s->temp.buf + 6, 2, 0) != get_le32(s->temp.buf + 8))
        return XZ_DATA_ERROR;
    if (s->temp.buf[6] != 0 || (s->temp.buf[7] & 0xf0) != 0)
        return XZ_OPTIONS_ERROR;
    s->stream_flags[0] = s->temp.buf[6];
    s->stream_flags[1] = s->temp.buf[7];
    s->check_type = s->temp.buf[7];
    return XZ_OK;
}

static enum xz_ret __init dec_stream_footer(struct xz_dec *s)
{
    const u8 *f = s->temp.buf;
    if (memcmp(f + 10, footer_magic, sizeof(footer_magic)) != 0)
        return XZ_DATA_ERROR;
    if (xz_crc32(f + 4, 6, 0) != get_le32(f))
        return XZ_DATA_ERROR;
    // The backward size is the index size in units of four bytes, minus one.
    if (((u64)get_le32(f + 4) + 1) * 4 != s->index.size)
        return XZ_DATA_ERROR;
    if (f[8] != s->stream_flags[0] || f[9] != s->stream_flags[1])
        return XZ_DATA_ERROR;
    return XZ_OK;
}

static enum xz_ret __init dec_block_header(struct xz_dec *s)
{
    u8 *h = s->temp.buf;
    u32 end = s->temp.size - 4;
    if (xz_crc32(h, end, 0) != get_le32(h + end))
        return XZ_DATA_ERROR;

    u8 flags = h[1];
    // Reserved bits, and filter chains: only LZMA2 alone is supported.
    if (flags & 0x3c)
        return XZ_OPTIONS_ERROR;
    if (flags & 0x03)
        return XZ_OPTIONS_ERROR;

    u32 pos = 2;
    s->block_header.compressed = VLI_MAX + 1;
    s->block_header.uncompressed = VLI_MAX + 1;
    if (flags & 0x40) {
        if (!vli_from(s, h, &pos, end, &s->block_header.compressed) || s->block_header.compressed == 0)
            return XZ_DATA_ERROR;
    }
    if (flags & 0x80) {
        if (!vli_from(s, h, &pos, end, &s->block_header.uncompressed))
            return XZ_DATA_ERROR;
    }

    u64 id, props_size;
    if (!vli_from(s, h, &pos, end, &id) || !vli_from(s, h, &pos, end, &props_size))
        return XZ_DATA_ERROR;
    if (id != FILTER_LZMA2 || props_size != 1)
        return XZ_OPTIONS_ERROR;
    if (pos >= end)
        return XZ_DATA_ERROR;
    u8 props = h[pos++];

    while (pos < end)
        if (h[pos++] != 0)
            return XZ_OPTIONS_ERROR;

    s->block_header.size = s->temp.size;
    s->block.compressed = 0;
    s->block.uncompressed = 0;
    check_init(s);
    return xz_dec_lzma2_reset(s->lzma2, props);
}

// --- blocks ---

static enum xz_ret __init dec_block(struct xz_dec *s, struct xz_buf *b)
{
    size_t in_start = b->in_pos, out_start = b->out_pos;
    enum xz_ret ret = xz_dec_lzma2_run(s->lzma2, b);

    s->block.compressed += b->in_pos - in_start;
    s->block.uncompressed += b->out_pos - out_start;
    check_update(s, b->out + out_start, b->out_pos - out_start);

    if (s->block.compressed > s->block_header.compressed || s->block.uncompressed > s->block_header.uncompressed)
        return XZ_DATA_ERROR;
    // The block's unpadded size (header, data, check) must stay a VLI.
    if (s->block.compressed > VLI_MAX - s->block_header.size - check_sizes[s->check_type])
        return XZ_DATA_ERROR;
    if (ret != XZ_STREAM_END)
        return ret;

    if (s->block_header.compressed != VLI_MAX + 1 && s->block_header.compressed != s->block.compressed)
        return XZ_DATA_ERROR;
    if (s->block_header.uncompressed != VLI_MAX + 1 && s->block_header.uncompressed != s->block.uncompressed)
        return XZ_DATA_ERROR;
    hash_add(&s->block.hash, s->block_header.size + s->block.compressed + check_sizes[s->check_type],
             s->block.uncompressed);
    return XZ_STREAM_END;
}

// --- index ---

static enum xz_ret __init dec_index(struct xz_dec *s, struct xz_buf *b)
{
    size_t in_start = b->in_pos;
    enum xz_ret ret = XZ_OK;

    while (b->in_pos < b->in_size) {
        enum vli_ret r = vli_byte(s, b->in[b->in_pos++]);
        if (r == VLI_BAD) {
            ret = XZ_DATA_ERROR;
            break;
        }
        if (r == VLI_MORE)
            continue;
        if (s->index.sequence == SEQ_INDEX_COUNT) {
            if (s->vli != s->block.hash.count) {
                ret = XZ_DATA_ERROR;
                break;
            }
            s->index.count = s->vli;
            s->index.sequence = SEQ_INDEX_UNPADDED;
        } else if (s->index.sequence == SEQ_INDEX_UNPADDED) {
            s->index.unpadded = s->vli;
            s->index.sequence = SEQ_INDEX_UNCOMPRESSED;
        } else {
            hash_add(&s->index.hash, s->index.unpadded, s->vli);
            s->index.count--;
            s->index.sequence = SEQ_INDEX_UNPADDED;
        }
        if (s->index.sequence == SEQ_INDEX_UNPADDED && s->index.count == 0) {
            ret = XZ_STREAM_END;
            break;
        }
    }
    size_t n = b->in_pos - in_start;
    s->index.size += n;
    s->index.crc32 = xz_crc32(b->in + in_start, n, s->index.crc32);
    return ret;
}

static bool __init index_matches_blocks(const struct xz_dec *s)
{
    const struct xz_dec_hash &a = s->block.hash, &i = s->index.hash;
    return a.count == i.count && a.unpadded == i.unpadded && a.uncompressed == i.uncompressed &&
           a.crc32 == i.crc32;
}

// --- the stream ---

static enum xz_ret __init dec_main(struct xz_dec *s, struct xz_buf *b)
{
    enum xz_ret ret;

    for (;;) {
        switch (s->sequence) {
        case SEQ_STREAM_HEADER:
            if (!fill_temp(s, b))
                return XZ_OK;
            ret = dec_stream_header(s);
            if (ret != XZ_OK)
                return ret;
            s->sequence = SEQ_BLOCK_START;
            break;

        case SEQ_BLOCK_START:
            if (b->in_pos == b->in_size)
                return XZ_OK;
            if (b->in[b->in_pos] == 0x00) {
                // The index indicator: counted with the index.
                s->index.size = 1;
                s->index.crc32 = xz_crc32(b->in + b->in_pos, 1, 0);
                b->in_pos++;
                s->index.sequence = SEQ_INDEX_COUNT;
                s->vli_pos = 0;
                s->sequence = SEQ_INDEX;
                break;
            }
            s->temp.size = ((u32)b->in[b->in_pos] + 1) * 4;
            s->temp.pos = 0;
            s->sequence = SEQ_BLOCK_HEADER;
            break;

        case SEQ_BLOCK_HEADER:
            if (!fill_temp(s, b))
                return XZ_OK;
            ret = dec_block_header(s);
            if (ret != XZ_OK)
                return ret;
            s->sequence = SEQ_BLOCK_UNCOMPRESS;
            break;

        case SEQ_BLOCK_UNCOMPRESS:
            ret = dec_block(s, b);
            if (ret != XZ_STREAM_END)
                return ret;
            s->sequence = SEQ_BLOCK_PADDING;
            s->pos = 0;
            break;

        case SEQ_BLOCK_PADDING:
            while ((s->block.compressed + s->pos) & 3) {
                if (b->in_pos == b->in_size)
                    return XZ_OK;
                if (b->in[b->in_pos++] != 0)
                    return XZ_DATA_ERROR;
                s->pos++;
            }
            check_final(s, s->temp.buf);
            s->pos = 0;
            s->sequence = SEQ_BLOCK_CHECK;
            break;

        case SEQ_BLOCK_CHECK:
            while (s->pos < check_sizes[s->check_type]) {
                if (b->in_pos == b->in_size)
                    return XZ_OK;
                u8 byte = b->in[b->in_pos++];
                if (check_verified(s->check_type) && byte != s->temp.buf[s->pos])
                    return XZ_DATA_ERROR;
                s->pos++;
            }
            s->sequence = SEQ_BLOCK_START;
            break;

        case SEQ_INDEX:
            ret = dec_index(s, b);
            if (ret != XZ_STREAM_END)
                return ret;
            s->sequence = SEQ_INDEX_PADDING;
            break;

        case SEQ_INDEX_PADDING:
            while (s->index.size & 3) {
                if (b->in_pos == b->in_size)
                    return XZ_OK;
                if (b->in[b->in_pos] != 0)
                    return XZ_DATA_ERROR;
                s->index.crc32 = xz_crc32(b->in + b->in_pos, 1, s->index.crc32);
                b->in_pos++;
                s->index.size++;
            }
            if (!index_matches_blocks(s))
                return XZ_DATA_ERROR;
            s->temp.size = 4;
            s->temp.pos = 0;
            s->sequence = SEQ_INDEX_CRC32;
            break;

        case SEQ_INDEX_CRC32:
            if (!fill_temp(s, b))
                return XZ_OK;
            if (get_le32(s->temp.buf) != s->index.crc32)
                return XZ_DATA_ERROR;
            s->index.size += 4;
            s->temp.size = STREAM_HEADER_SIZE;
            s->sequence = SEQ_STREAM_FOOTER;
            break;

        case SEQ_STREAM_FOOTER:
            if (!fill_temp(s, b))
                return XZ_OK;
            ret = dec_stream_footer(s);
            if (ret != XZ_OK)
                return ret;
            s->sequence = SEQ_DONE;
            return XZ_STREAM_END;

        case SEQ_DONE:
            return XZ_STREAM_END;
        }
    }
}

static void __init xz_dec_reset(struct xz_dec *s)
{
    s->sequence = SEQ_STREAM_HEADER;
    s->allow_buf_error = false;
    s->pos = 0;
    s->vli_pos = 0;
    memset(&s->block, 0, sizeof(s->block));
    memset(&s->index, 0, sizeof(s->index));
    s->temp.pos = 0;
    s->temp.size = STREAM_HEADER_SIZE;
}

struct xz_dec *__init xz_dec_init(enum xz_mode mode, u32 dict_max)
{
    auto *s = static_cast<struct xz_dec *>(kmalloc(sizeof(struct xz_dec), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->mode = mode;
    s->lzma2 = xz_dec_lzma2_create(mode, dict_max);
    if (!s->lzma2) {
        kfree(s);
        return nullptr;
    }
    xz_dec_reset(s);
    return s;
}

// In XZ_SINGLE mode the one call must finish the stream. In XZ_DYNALLOC mode
// a call that can make no progress is allowed once (the caller may have been
// about to supply input or room); a second one in a row is XZ_BUF_ERROR.
enum xz_ret __init xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    size_t in_start = b->in_pos, out_start = b->out_pos;

    if (s->mode == XZ_SINGLE)
        xz_dec_reset(s);

    enum xz_ret ret = dec_main(s, b);

    if (s->mode == XZ_SINGLE) {
        if (ret == XZ_OK)
            ret = b->in_pos == b->in_size ? XZ_DATA_ERROR : XZ_BUF_ERROR;
        if (ret != XZ_STREAM_END) {
            b->in_pos = in_start;
            b->out_pos = out_start;
        }
    } else if (ret == XZ_OK && in_start == b->in_pos && out_start == b->out_pos) {
        if (s->allow_buf_error)
            ret = XZ_BUF_ERROR;
        s->allow_buf_error = true;
    } else {
        s->allow_buf_error = false;
    }
    return ret;
}

void __init xz_dec_end(struct xz_dec *s)
{
    if (!s)
        return;
    xz_dec_lzma2_end(s->lzma2);
    kfree(s);
}
