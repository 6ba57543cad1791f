// XZ front end over liblzma's .xz stream decoder. One .xz stream is decoded;
// whatever follows it is left to the caller through *posp.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>
#define LZMA_MANUAL_HEADERS 1
#include <lzma.h>

#define XZ_IOBUF_SIZE 4096

// liblzma's allocations (its dictionary can be many megabytes) go to the
// kernel allocator.
static void *__init xz_alloc(void *opaque, size_t nmemb, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes))
        return nullptr;
    return kvmalloc(bytes ? bytes : 1, GFP_KERNEL);
}

static void __init xz_free(void *opaque, void *ptr)
{
    if (ptr)
        kvfree(ptr);
}

int __init unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long),
                long (*flush)(void *, unsigned long), unsigned char *out, long *in_used,
                void (*error)(const char *x))
{
    const lzma_allocator allocator = {xz_alloc, xz_free, nullptr};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret;
    lzma_action action = LZMA_RUN;
    bool must_free_in = false;
    bool must_free_out = false;
    u8 *out_start;

    if (in_used)
        *in_used = 0;

    strm.allocator = &allocator;
    ret = lzma_stream_decoder(&strm, UINT64_MAX, 0);
    if (ret != LZMA_OK)
        goto error_alloc_state;

    if (flush) {
        out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!out)
            goto error_alloc_out;
        must_free_out = true;
        strm.avail_out = XZ_IOBUF_SIZE;
    } else {
        // The caller guarantees room for the whole result.
        strm.avail_out = ~(uintptr_t)out;
    }
    strm.next_out = out;
    out_start = out;

    if (!in) {
        in = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!in)
            goto error_alloc_in;
        must_free_in = true;
        in_size = 0;
    }
    strm.next_in = in;
    strm.avail_in = in_size > 0 ? in_size : 0;
    // Without more input to come, tell the decoder so: a truncated stream
    // then ends in an error instead of a wait for bytes that never come.
    if (!fill)
        action = LZMA_FINISH;

    do {
        if (strm.avail_in == 0 && fill) {
            if (in_used)
                *in_used += strm.next_in - in;
            long n = fill(in, XZ_IOBUF_SIZE);
            if (n < 0) {
                ret = LZMA_BUF_ERROR;
                break;
            }
            strm.next_in = in;
            strm.avail_in = n;
            if (n == 0)
                action = LZMA_FINISH;
        }

        ret = lzma_code(&strm, action);

        if (flush && (strm.avail_out == 0 || (ret != LZMA_OK && strm.next_out != out_start))) {
            long produced = strm.next_out - out_start;
            if (flush(out_start, produced) != produced)
                ret = LZMA_BUF_ERROR;
            strm.next_out = out_start;
            strm.avail_out = XZ_IOBUF_SIZE;
        }
    } while (ret == LZMA_OK);

    if (in_used)
        *in_used += strm.next_in - in;

    if (must_free_in)
        kfree(in);
    if (must_free_out)
        kfree(out_start);
    lzma_end(&strm);

    if (ret == LZMA_STREAM_END)
        return 0;

    switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        error("XZ decompressor ran out of memory");
        break;
    case LZMA_FORMAT_ERROR:
        error("Input is not in the XZ format (wrong magic bytes)");
        break;
    case LZMA_OPTIONS_ERROR:
        error("Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
        error("XZ-compressed data is corrupt");
        break;
    default:
        error("Bug in the XZ decompressor");
        break;
    }
    return -1;

error_alloc_in:
    if (must_free_out)
        kfree(out);
error_alloc_out:
    lzma_end(&strm);
error_alloc_state:
    error("XZ decompressor ran out of memory");
    return -1;
}
