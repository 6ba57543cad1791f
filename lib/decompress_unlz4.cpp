// LZ4 front end for the legacy frame format: a 4-byte magic, then chunks of
// a 4-byte little-endian length and a block of at most 8 MiB of output.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <lz4.h>

#define LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE (8 << 20)
#define ARCHIVE_MAGICNUMBER 0x184C2102

static inline u32 get_le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

static int __init unlz4_run(u8 *input, long in_len, long (*fill)(void *, unsigned long),
                            long (*flush)(void *, unsigned long), u8 *output, long *posp,
                            void (*error)(const char *x))
{
    int ret = -1;
    size_t chunksize = 0;
    size_t uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
    u8 *inp;
    u8 *inp_start;
    u8 *outp;
    long size = in_len;
    long dest_len;
    const size_t in_buf_size = LZ4_COMPRESSBOUND(LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);

    if (output) {
        outp = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit_0;
    } else {
        outp = static_cast<u8 *>(kvmalloc(uncomp_chunksize, GFP_KERNEL));
        if (!outp) {
            error("Could not allocate output buffer");
            goto exit_0;
        }
    }

    if (input && fill) {
        error("Both input pointer and fill function provided,");
        goto exit_1;
    } else if (input) {
        inp = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        inp = static_cast<u8 *>(kvmalloc(in_buf_size, GFP_KERNEL));
        if (!inp) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    inp_start = inp;

    if (posp)
        *posp = 0;

    if (fill) {
        size = fill(inp, 4);
        if (size < 4) {
            error("data corrupted");
            goto exit_2;
        }
    } else if (size < 4) {
        error("data corrupted");
        goto exit_2;
    }

    if (get_le32(inp) != ARCHIVE_MAGICNUMBER) {
        error("invalid header");
        goto exit_2;
    }

    if (posp)
        *posp += 4;

    if (!fill) {
        inp += 4;
        size -= 4;
    }

    for (;;) {
        if (fill) {
            size = fill(inp, 4);
            if (size == 0)
                break;
            if (size < 4) {
                error("data corrupted");
                goto exit_2;
            }
        } else if (size < 4) {
            // Whatever is left is too short to be a chunk: the stream ends here.
            ret = 0;
            goto exit_2;
        }

        chunksize = get_le32(inp);
        if (chunksize == ARCHIVE_MAGICNUMBER) {
            if (!fill) {
                inp += 4;
                size -= 4;
            }
            if (posp)
                *posp += 4;
            continue;
        }

        if (!fill && chunksize == 0) {
            ret = 0;
            goto exit_2;
        }

        if (posp)
            *posp += 4;

        if (!fill) {
            inp += 4;
            size -= 4;
        } else {
            if (chunksize > in_buf_size) {
                error("chunk length is longer than allocated");
                goto exit_2;
            }
            size = fill(inp, chunksize);
            if (size < (long)chunksize) {
                error("data corrupted");
                goto exit_2;
            }
        }

        // In memory the chunk must lie within what is left before decoding.
        if (!fill && chunksize > (size_t)size) {
            error("data corrupted");
            goto exit_2;
        }

        dest_len = uncomp_chunksize;
        ret = LZ4_decompress_safe(reinterpret_cast<const char *>(inp), reinterpret_cast<char *>(outp),
                                  chunksize, dest_len);
        dest_len = ret;
        if (ret < 0) {
            error("Decoding failed");
            goto exit_2;
        }

        ret = -1;
        if (flush && flush(outp, dest_len) != dest_len)
            goto exit_2;
        if (output)
            outp += dest_len;
        if (posp)
            *posp += chunksize;

        if (!fill) {
            size -= chunksize;
            if (size == 0)
                break;
            inp += chunksize;
        }
    }

    ret = 0;
exit_2:
    if (!input)
        kvfree(inp_start);
exit_1:
    if (!output)
        kvfree(outp);
exit_0:
    return ret;
}

int __init unlz4(unsigned char *buf, long in_len, long (*fill)(void *, unsigned long),
                 long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
                 void (*error)(const char *x))
{
    return unlz4_run(buf, in_len, fill, flush, output, posp, error);
}
