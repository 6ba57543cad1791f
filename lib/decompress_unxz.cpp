// XZ front end over the .xz stream decoder in lib/xz. One .xz stream is
// decoded; whatever follows it is left to the caller through *posp.
#include <norix/decompress/generic.h>
#include <norix/decompress/xz.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

#define XZ_IOBUF_SIZE 4096

int __init unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long),
                long (*flush)(void *, unsigned long), unsigned char *out, long *in_used,
                void (*error)(const char *x))
{
    struct xz_buf b;
    struct xz_dec *s;
    enum xz_ret ret;
    bool must_free_in = false;

    if (in_used)
        *in_used = 0;

    if (fill == nullptr && flush == nullptr)
        s = xz_dec_init(XZ_SINGLE, 0);
    else
        s = xz_dec_init(XZ_DYNALLOC, (u32)-1);
    if (s == nullptr)
        goto error_alloc_state;

    if (flush != nullptr) {
        out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (out == nullptr)
            goto error_alloc_out;
        b.out_size = XZ_IOBUF_SIZE;
    } else {
        // The caller guarantees room for the whole result.
        b.out_size = ~(uintptr_t)out;
    }
    b.out = out;
    b.out_pos = 0;

    if (in == nullptr) {
        must_free_in = true;
        in = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (in == nullptr)
            goto error_alloc_in;
        in_size = 0;
    }
    b.in = in;
    b.in_pos = 0;
    b.in_size = in_size > 0 ? in_size : 0;

    if (fill == nullptr && flush == nullptr) {
        ret = xz_dec_run(s, &b);
    } else {
        do {
            if (b.in_pos == b.in_size && fill != nullptr) {
                if (in_used)
                    *in_used += b.in_pos;
                b.in_pos = 0;
                long n = fill(in, XZ_IOBUF_SIZE);
                if (n < 0) {
                    // A read error: the stream cannot be finished.
                    ret = XZ_BUF_ERROR;
                    break;
                }
                b.in_size = n;
            }

            ret = xz_dec_run(s, &b);

            if (flush != nullptr && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
                if (flush(b.out, b.out_pos) != (long)b.out_pos)
                    ret = XZ_BUF_ERROR;
                b.out_pos = 0;
            }
        } while (ret == XZ_OK);
    }

    if (in_used)
        *in_used += b.in_pos;

    if (must_free_in)
        kfree(in);
    if (flush != nullptr)
        kfree(out);
    xz_dec_end(s);

    switch (ret) {
    case XZ_STREAM_END:
        return 0;
    case XZ_MEM_ERROR:
        error("XZ decompressor ran out of memory");
        break;
    case XZ_FORMAT_ERROR:
        error("Input is not in the XZ format (wrong magic bytes)");
        break;
    case XZ_OPTIONS_ERROR:
        error("Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        error("XZ-compressed data is corrupt");
        break;
    default:
        error("Bug in the XZ decompressor");
        break;
    }
    return -1;

error_alloc_in:
    if (flush != nullptr)
        kfree(out);
error_alloc_out:
    xz_dec_end(s);
error_alloc_state:
    error("XZ decompressor ran out of memory");
    return -1;
}
