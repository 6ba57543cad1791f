// LZO1X / LZO-RLE decompressor. Every read and write is checked against the
// buffers given, so a hostile stream ends in an error code, never outside
// them. Distances are kept as integers and compared with the bytes produced,
// so no pointer is ever formed before the output start.
#include <norix/lzo.h>
#include "lzodefs.h"

using namespace lzo;

int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len)
{
    u8 *op = out;
    const u8 *ip = in;
    const u8 *const ip_end = in + in_len;
    u8 *const op_end = out + *out_len;
    size_t t, next = 0, dist;
    size_t state = 0;
    int err;
    u8 bitstream_version;

#define HAVE_IP(x) ((size_t)(ip_end - ip) >= (size_t)(x))
#define HAVE_OP(x) ((size_t)(op_end - op) >= (size_t)(x))
#define NEED_IP(x)                     \
    do {                               \
        if (unlikely(!HAVE_IP(x)))     \
            goto input_overrun;        \
    } while (0)
#define NEED_OP(x)                     \
    do {                               \
        if (unlikely(!HAVE_OP(x)))     \
            goto output_overrun;       \
    } while (0)
// A run of zero bytes in front of a length adds 255 for each.
#define READ_EXTENSION(base)                         \
    do {                                             \
        const u8 *ip_last = ip;                      \
        while (unlikely(*ip == 0)) {                 \
            ip++;                                    \
            NEED_IP(1);                              \
        }                                            \
        size_t zeros = ip - ip_last;                 \
        if (unlikely(zeros > MAX_255_COUNT))         \
            goto malformed;                          \
        t += zeros * 255 + (base) + *ip++;           \
    } while (0)

    if (unlikely(in_len < 3))
        goto input_overrun;

    // Plain LZO1X output starts with 17 only for empty input, and that is
    // 3 bytes long; longer streams starting with 17 carry a version byte.
    if (in_len >= 5 && *ip == 17) {
        bitstream_version = ip[1];
        ip += 2;
    } else {
        bitstream_version = 0;
    }

    if (*ip > 17) {
        t = *ip++ - 17;
        if (t < 4) {
            next = t;
            goto match_next;
        }
        goto copy_literal_run;
    }

    for (;;) {
        t = *ip++;
        if (t < 16) {
            if (state == 0) {
                if (unlikely(t == 0))
                    READ_EXTENSION(15);
                t += 3;
            copy_literal_run:
                NEED_OP(t);
                NEED_IP(t + 3);
                memcpy(op, ip, t);
                op += t;
                ip += t;
                state = 4;
                continue;
            } else if (state != 4) {
                next = t & 3;
                dist = 1 + (t >> 2) + (*ip++ << 2);
                if (unlikely(dist > (size_t)(op - out)))
                    goto lookbehind_overrun;
                NEED_OP(2);
                op[0] = op[-(ptrdiff_t)dist];
                op[1] = op[1 - (ptrdiff_t)dist];
                op += 2;
                goto match_next;
            } else {
                next = t & 3;
                dist = 1 + M2_MAX_OFFSET + (t >> 2) + (*ip++ << 2);
                t = 3;
            }
        } else if (t >= 64) {
            next = t & 3;
            dist = 1 + ((t >> 2) & 7) + (*ip++ << 3);
            t = (t >> 5) - 1 + (3 - 1);
        } else if (t >= 32) {
            t = (t & 31) + (3 - 1);
            if (unlikely(t == 2)) {
                READ_EXTENSION(31);
                NEED_IP(2);
            }
            next = load_le16(ip);
            ip += 2;
            dist = 1 + (next >> 2);
            next &= 3;
        } else {
            NEED_IP(2);
            next = load_le16(ip);
            if ((next & 0xfffc) == 0xfffc && (t & 0xf8) == 0x18 && bitstream_version) {
                NEED_IP(3);
                t &= 7;
                t |= ip[2] << 3;
                t += MIN_ZERO_RUN_LENGTH;
                NEED_OP(t);
                memset(op, 0, t);
                op += t;
                next &= 3;
                ip += 3;
                goto match_next;
            }
            dist = (t & 8) << 11;
            t = (t & 7) + (3 - 1);
            if (unlikely(t == 2)) {
                READ_EXTENSION(7);
                NEED_IP(2);
                next = load_le16(ip);
            }
            ip += 2;
            dist += next >> 2;
            next &= 3;
            if (dist == 0)
                goto eof_found;
            dist += 0x4000;
        }
        if (unlikely(dist > (size_t)(op - out)))
            goto lookbehind_overrun;
        NEED_OP(t);
        {
            const u8 *m_pos = op - dist;
            // Overlapping copies repeat the pattern, so go byte by byte.
            size_t n = t;
            while (n--)
                *op++ = *m_pos++;
        }
    match_next:
        state = next;
        t = next;
        NEED_IP(t + 3);
        NEED_OP(t);
        while (t > 0) {
            *op++ = *ip++;
            t--;
        }
    }

eof_found:
    *out_len = op - out;
    if (t != 3)
        return LZO_E_ERROR;
    if (ip == ip_end)
        return LZO_E_OK;
    return ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;

input_overrun:
    err = LZO_E_INPUT_OVERRUN;
    goto out;
output_overrun:
    err = LZO_E_OUTPUT_OVERRUN;
    goto out;
lookbehind_overrun:
    err = LZO_E_LOOKBEHIND_OVERRUN;
    goto out;
malformed:
    err = LZO_E_ERROR;
out:
    *out_len = op - out;
    return err;
#undef HAVE_IP
#undef HAVE_OP
#undef NEED_IP
#undef NEED_OP
#undef READ_EXTENSION
}
