// gzip front end over zlib's raw-deflate inflater: the gzip header is parsed
// here, the trailer's CRC and size are skipped.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>
#define Z_SOLO
#include <zlib.h>

#define GZIP_IOBUF_SIZE (16 * 1024)
#define GZIP_OUTBUF_SIZE (32 * 1024)

static void *__init gunzip_zalloc(void *opaque, unsigned int items, unsigned int size)
{
    return kmalloc_array(items, size, GFP_KERNEL);
}

static void __init gunzip_zfree(void *opaque, void *address) { kfree(address); }

static long __init nofill(void *buffer, unsigned long len) { return -1; }

int __init __gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
                    long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len, long *pos,
                    void (*error)(const char *x))
{
    u8 *zbuf;
    z_stream *strm;
    int rc = -1;

    if (flush) {
        out_len = GZIP_OUTBUF_SIZE;
        out_buf = static_cast<u8 *>(kmalloc(out_len, GFP_KERNEL));
    }
    if (!out_buf) {
        error("Out of memory while allocating output buffer");
        goto gunzip_nomem1;
    }

    if (buf)
        zbuf = buf;
    else {
        zbuf = static_cast<u8 *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
        len = 0;
    }
    if (!zbuf) {
        error("Out of memory while allocating input buffer");
        goto gunzip_nomem2;
    }

    strm = static_cast<z_stream *>(kzalloc(sizeof(*strm), GFP_KERNEL));
    if (!strm) {
        error("Out of memory while allocating z_stream");
        goto gunzip_nomem3;
    }
    // The inflater's own state (and, once it needs one, its sliding window)
    // come from the kernel allocator through these hooks.
    strm->zalloc = gunzip_zalloc;
    strm->zfree = gunzip_zfree;
    strm->opaque = nullptr;

    if (!fill)
        fill = nofill;

    if (len == 0)
        len = fill(zbuf, GZIP_IOBUF_SIZE);

    // Only method 8 (deflate) exists; 1f 9e is an old variant refused here.
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
        if (pos)
            *pos = 0;
        error("Not a gzip file");
        goto gunzip_5;
    }

    // Skip the fixed header; an original file name, when present, follows it.
    strm->next_in = zbuf + 10;
    strm->avail_in = len - 10;
    if (zbuf[3] & 0x8) {
        do {
            if (strm->avail_in == 0) {
                error("header error");
                goto gunzip_5;
            }
            --strm->avail_in;
        } while (*strm->next_in++);
    }

    strm->next_out = out_buf;
    strm->avail_out = min<unsigned long, unsigned long>(out_len, 0xffffffffu);

    if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
        error("Out of memory while allocating workspace");
        goto gunzip_5;
    }

    rc = Z_OK;
    while (rc == Z_OK) {
        if (strm->avail_in == 0) {
            len = fill(zbuf, GZIP_IOBUF_SIZE);
            if (len < 0) {
                rc = -1;
                error("read error");
                break;
            }
            strm->next_in = zbuf;
            strm->avail_in = len;
        }
        rc = inflate(strm, Z_NO_FLUSH);

        if (flush && strm->next_out > out_buf) {
            long l = strm->next_out - out_buf;
            if (l != flush(out_buf, l)) {
                rc = -1;
                error("write error");
                break;
            }
            strm->next_out = out_buf;
            strm->avail_out = out_len;
        }

        if (rc == Z_STREAM_END) {
            rc = 0;
            break;
        } else if (rc != Z_OK) {
            error("uncompression error");
            rc = -1;
        }
    }

    inflateEnd(strm);
    if (pos)
        // The 8-byte trailer (CRC and size) belongs to the member.
        *pos = strm->next_in - zbuf + 8;

gunzip_5:
    kfree(strm);
gunzip_nomem3:
    if (!buf)
        kfree(zbuf);
gunzip_nomem2:
    if (flush)
        kfree(out_buf);
gunzip_nomem1:
    return rc;
}

int __init gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
                  long (*flush)(void *, unsigned long), unsigned char *out_buf, long *pos,
                  void (*error)(const char *x))
{
    // The caller guarantees room; the bound only keeps the arithmetic within
    // the address space.
    unsigned long room = out_buf ? ~(uintptr_t)out_buf : 0;
    long out_len = (long)min<unsigned long, unsigned long>(room, (unsigned long)LONG_MAX);
    return __gunzip(buf, len, fill, flush, out_buf, out_len, pos, error);
}
