// zstd front end over the decoder in lib/zstd. The decoder lives in a
// workspace allocated here, so it allocates nothing itself.
#include <norix/decompress/generic.h>
#include <norix/decompress/zstd.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

#define ZSTD_IOBUF_SIZE (1 << 17)
#define ZSTD_WINDOWSIZE_MAX (1ul << 30)

static int __init handle_zstd_error(size_t ret, void (*error)(const char *x))
{
    if (!zstd_is_error(ret))
        return 0;

    switch (zstd_get_error_code(ret)) {
    case ZSTD_error_memory_allocation:
        error("ZSTD decompressor ran out of memory");
        break;
    case ZSTD_error_prefix_unknown:
        error("Input is not in the ZSTD format (wrong magic bytes)");
        break;
    case ZSTD_error_dstSize_tooSmall:
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
        error("ZSTD-compressed data is corrupt");
        break;
    default:
        error("ZSTD-compressed data is probably corrupt");
        break;
    }
    return -1;
}

// The whole input and output in memory: one call over the first frame;
// anything after the frame is not read.
static int __init decompress_single(const u8 *in_buf, long in_len, u8 *out_buf, long out_len, long *in_pos,
                                    void (*error)(const char *x))
{
    const size_t wksp_size = zstd_dctx_workspace_bound();
    void *wksp = kvmalloc(wksp_size, GFP_KERNEL);
    struct zstd_dctx *dctx = wksp ? zstd_init_dctx(wksp, wksp_size) : nullptr;
    int err;
    size_t ret;

    if (!dctx) {
        error("Out of memory while allocating zstd_dctx");
        err = -1;
        goto out;
    }
    ret = zstd_find_frame_compressed_size(in_buf, in_len);
    err = handle_zstd_error(ret, error);
    if (err)
        goto out;
    in_len = (long)ret;

    ret = zstd_decompress_dctx(dctx, out_buf, out_len, in_buf, in_len);
    err = handle_zstd_error(ret, error);
    if (err)
        goto out;

    if (in_pos != nullptr)
        *in_pos = in_len;

    err = 0;
out:
    if (wksp != nullptr)
        kvfree(wksp);
    return err;
}

int __init __unzstd(unsigned char *in_buf, long in_len, long (*fill)(void *, unsigned long),
                    long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len, long *in_pos,
                    void (*error)(const char *x))
{
    struct zstd_in_buffer in;
    struct zstd_out_buffer out;
    struct zstd_frame_header header;
    void *in_allocated = nullptr;
    void *out_allocated = nullptr;
    void *wksp = nullptr;
    size_t wksp_size;
    struct zstd_dstream *dstream;
    int err;
    size_t ret;

    if (in_len < 0)
        in_len = 0;
    if (fill == nullptr && flush == nullptr)
        return decompress_single(in_buf, in_len, out_buf, out_len, in_pos, error);

    if (in_buf == nullptr) {
        in_len = 0;
        in_allocated = kvmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
        if (in_allocated == nullptr) {
            error("Out of memory while allocating input buffer");
            err = -1;
            goto out;
        }
        in_buf = static_cast<u8 *>(in_allocated);
    }
    if (flush != nullptr) {
        out_len = ZSTD_IOBUF_SIZE;
        out_allocated = kvmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
        if (out_allocated == nullptr) {
            error("Out of memory while allocating output buffer");
            err = -1;
            goto out;
        }
        out_buf = static_cast<u8 *>(out_allocated);
    }

    if (in_pos != nullptr)
        *in_pos = 0;

    if (fill != nullptr && in_allocated != nullptr) {
        in_len = fill(in_buf, ZSTD_IOBUF_SIZE);
        if (in_len < 0) {
            error("ZSTD-compressed data is truncated");
            err = -1;
            goto out;
        }
    }

    ret = zstd_get_frame_header(&header, in_buf, in_len);
    err = handle_zstd_error(ret, error);
    if (err)
        goto out;
    if (ret != 0) {
        error("ZSTD-compressed data has an incomplete frame header");
        err = -1;
        goto out;
    }
    if (header.window_size > ZSTD_WINDOWSIZE_MAX) {
        error("ZSTD-compressed data has too large a window size");
        err = -1;
        goto out;
    }

    wksp_size = zstd_dstream_workspace_bound(header.window_size);
    wksp = kvmalloc(wksp_size, GFP_KERNEL);
    dstream = wksp ? zstd_init_dstream(header.window_size, wksp, wksp_size) : nullptr;
    if (dstream == nullptr) {
        error("Out of memory while allocating ZSTD_DStream");
        err = -1;
        goto out;
    }

    in.src = in_buf;
    in.pos = 0;
    in.size = in_len;
    out.dst = out_buf;
    out.pos = 0;
    out.size = out_len;

    for (;;) {
        if (in.pos == in.size) {
            if (in_pos != nullptr)
                *in_pos += in.pos;
            in_len = fill ? fill(in_buf, ZSTD_IOBUF_SIZE) : -1;
            // No more input while the frame is unfinished.
            if (in_len <= 0) {
                error("ZSTD-compressed data is truncated");
                err = -1;
                goto out;
            }
            in.pos = 0;
            in.size = in_len;
        }
        ret = zstd_decompress_stream(dstream, &out, &in);
        err = handle_zstd_error(ret, error);
        if (err)
            goto out;
        if (flush != nullptr && out.pos > 0) {
            if (out.pos != (size_t)flush(out.dst, out.pos)) {
                error("Failed to flush()");
                err = -1;
                goto out;
            }
            out.pos = 0;
        }
        if (ret == 0)
            break;
    }

    if (in_pos != nullptr)
        *in_pos += in.pos;

    err = 0;
out:
    if (in_allocated != nullptr)
        kvfree(in_allocated);
    if (out_allocated != nullptr)
        kvfree(out_allocated);
    if (wksp != nullptr)
        kvfree(wksp);
    return err;
}

int __init unzstd(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
                  long (*flush)(void *, unsigned long), unsigned char *out_buf, long *pos,
                  void (*error)(const char *x))
{
    unsigned long room = out_buf ? ~(uintptr_t)out_buf : 0;
    long out_len = (long)min<unsigned long, unsigned long>(room, (unsigned long)LONG_MAX);
    return __unzstd(buf, len, fill, flush, out_buf, out_len, pos, error);
}
