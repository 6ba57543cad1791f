// LZO front end: the lzop file container around LZO1X blocks of at most
// 256 KiB of output each.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/lzo.h>
#include <norix/slab.h>
#include <norix/string.h>

static const unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

#define LZO_BLOCK_SIZE (256 * 1024l)
#define HEADER_HAS_FILTER 0x00000800L
#define HEADER_SIZE_MIN (9 + 7 + 4 + 8 + 1 + 4)
#define HEADER_SIZE_MAX (9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4)

static inline u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
static inline u16 get_be16(const u8 *p) { return (p[0] << 8) | p[1]; }

// Returns the header's size, or 0 when it is not a valid lzop header.
static long __init parse_header(const u8 *input, long in_len)
{
    const u8 *parse = input;
    const u8 *end = input + in_len;
    u16 version;

    if (in_len < HEADER_SIZE_MIN)
        return 0;

    if (memcmp(parse, lzop_magic, sizeof(lzop_magic)))
        return 0;
    parse += sizeof(lzop_magic);

    // Version, library version, version needed to extract and the method;
    // newer writers add the level.
    version = get_be16(parse);
    parse += 7;
    if (version >= 0x0940)
        parse++;
    if (get_be32(parse) & HEADER_HAS_FILTER)
        parse += 8; // flags and filter
    else
        parse += 4; // flags

    // Mode, modification time (two words for newer writers) and the name
    // length must be there before anything is read from them.
    if (end - parse < 8 + 1 + 4)
        return 0;
    parse += 8;
    if (version >= 0x0940)
        parse += 4;

    // The name and the header checksum.
    long l = *parse++;
    if (end - parse < l + 4)
        return 0;
    parse += l + 4;

    return parse - input;
}

static int __init unlzo_run(u8 *input, long in_len, long (*fill)(void *, unsigned long),
                            long (*flush)(void *, unsigned long), u8 *output, long *posp,
                            void (*error)(const char *x))
{
    u8 r = 0;
    long skip = 0;
    u32 src_len, dst_len;
    size_t tmp;
    u8 *in_buf, *in_buf_save, *out_buf;
    int ret = -1;

    if (output) {
        out_buf = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit;
    } else {
        out_buf = static_cast<u8 *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
        if (!out_buf) {
            error("Could not allocate output buffer");
            goto exit;
        }
    }

    if (input && fill) {
        error("Both input pointer and fill function provided, don't know what to do");
        goto exit_1;
    } else if (input) {
        in_buf = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        in_buf = static_cast<u8 *>(kmalloc(lzo1x_worst_compress(LZO_BLOCK_SIZE), GFP_KERNEL));
        if (!in_buf) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    in_buf_save = in_buf;

    if (posp)
        *posp = 0;

    if (fill) {
        // Read the largest possible header high enough in the buffer that
        // what follows it can be moved down to the start without overlap.
        in_buf += HEADER_SIZE_MAX;
        in_len = fill(in_buf, HEADER_SIZE_MAX);
    }

    skip = parse_header(in_buf, in_len);
    if (!skip) {
        error("invalid header");
        goto exit_2;
    }
    in_buf += skip;
    in_len -= skip;

    if (fill) {
        memcpy(in_buf_save, in_buf, in_len);
        in_buf = in_buf_save;
    }

    if (posp)
        *posp = skip;

    for (;;) {
        // Uncompressed size of the block; 0 ends the stream.
        if (fill && in_len < 4) {
            skip = fill(in_buf + in_len, 4 - in_len);
            if (skip > 0)
                in_len += skip;
        }
        if (in_len < 4) {
            error("file corrupted");
            goto exit_2;
        }
        dst_len = get_be32(in_buf);
        in_buf += 4;
        in_len -= 4;

        if (dst_len == 0) {
            if (posp)
                *posp += 4;
            break;
        }

        if (dst_len > LZO_BLOCK_SIZE) {
            error("dest len longer than block size");
            goto exit_2;
        }

        // Compressed size and the checksum, which is not verified.
        if (fill && in_len < 8) {
            skip = fill(in_buf + in_len, 8 - in_len);
            if (skip > 0)
                in_len += skip;
        }
        if (in_len < 8) {
            error("file corrupted");
            goto exit_2;
        }
        src_len = get_be32(in_buf);
        in_buf += 8;
        in_len -= 8;

        if (src_len <= 0 || src_len > dst_len) {
            error("file corrupted");
            goto exit_2;
        }

        if (fill && in_len < (long)src_len) {
            skip = fill(in_buf + in_len, src_len - in_len);
            if (skip > 0)
                in_len += skip;
        }
        if (in_len < (long)src_len) {
            error("file corrupted");
            goto exit_2;
        }
        tmp = dst_len;

        // Equal sizes mean the block was stored as it is.
        if (unlikely(dst_len == src_len)) {
            memcpy(out_buf, in_buf, src_len);
        } else {
            r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp);
            if (r != LZO_E_OK || dst_len != tmp) {
                error("Compressed data violation");
                goto exit_2;
            }
        }

        if (flush && flush(out_buf, dst_len) != (long)dst_len)
            goto exit_2;
        if (output)
            out_buf += dst_len;
        if (posp)
            *posp += src_len + 12;

        in_buf += src_len;
        in_len -= src_len;
        if (fill) {
            // Move the input not yet used to the start for the next block.
            if (in_len > 0)
                memmove(in_buf_save, in_buf, in_len);
            in_buf = in_buf_save;
        }
    }

    ret = 0;
exit_2:
    if (!input)
        kfree(in_buf_save);
exit_1:
    if (!output)
        kfree(out_buf);
exit:
    return ret;
}

int __init unlzo(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
                 long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
                 void (*error)(const char *x))
{
    return unlzo_run(input, in_len, fill, flush, output, posp, error);
}
