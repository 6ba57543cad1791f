// LZO1X-1 compressor: one hash probe per position, no chains. The caller
// sizes the output for the worst case, so no write here is bounds-checked.
#include <norix/lzo.h>
#include <norix/kernel.h>
#include "lzodefs.h"

using namespace lzo;

namespace {

// A literal run of t bytes: the count goes into the previous instruction's
// spare bits when short, else into a run instruction of its own.
u8 *emit_literals(u8 *op, const u8 *ii, size_t t, signed char state_offset)
{
    if (t <= 3) {
        op[state_offset] |= t;
    } else if (t <= 18) {
        *op++ = t - 3;
    } else {
        size_t tt = t - 18;
        *op++ = 0;
        while (tt > 255) {
            tt -= 255;
            *op++ = 0;
        }
        *op++ = tt;
    }
    memcpy(op, ii, t);
    return op + t;
}

// Length beyond what fits in an instruction's own bits: a zero byte for each
// 255, then the remainder.
u8 *emit_length_ext(u8 *op, size_t len)
{
    while (len > 255) {
        len -= 255;
        *op++ = 0;
    }
    *op++ = len;
    return op;
}

size_t lzo1x_1_do_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, size_t ti, void *wrkmem,
                           signed char *state_offset, u8 bitstream_version)
{
    const u8 *ip = in;
    u8 *op = out;
    const u8 *const ip_end = in + in_len - 20;
    const u8 *ii = ip;
    u16 *const dict = static_cast<u16 *>(wrkmem);

    ip += ti < 4 ? 4 - ti : 0;
    for (;;) {
        const u8 *m_pos = nullptr;
        size_t t, m_len, m_off;
        u32 dv;
        u32 run_length = 0;
    literal:
        ip += 1 + ((ip - ii) >> 5);
    next:
        if (unlikely(ip >= ip_end))
            break;
        dv = load_le32(ip);
        if (dv == 0 && bitstream_version) {
            const u8 *ir = ip + 4;
            const u8 *limit = min(ip_end, ip + MAX_ZERO_RUN_LENGTH + 1);
            while (ir < limit && *ir == 0)
                ir++;
            run_length = min<u32, u32>(ir - ip, MAX_ZERO_RUN_LENGTH);
        } else {
            t = ((dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
            m_pos = in + dict[t];
            dict[t] = (u16)(ip - in);
            if (unlikely(dv != load_le32(m_pos)))
                goto literal;
        }

        // Literals pending from the previous block sit right before `in`.
        ii -= ti;
        ti = 0;
        t = ip - ii;
        if (t != 0)
            op = emit_literals(op, ii, t, *state_offset);

        if (run_length) {
            ip += run_length;
            run_length -= MIN_ZERO_RUN_LENGTH;
            *op++ = 0x18 | (run_length & 7);
            *op++ = 0xfc;
            *op++ = 0xff;
            *op++ = run_length >> 3;
            run_length = 0; // `next` is entered past its initialisation
            *state_offset = -3;
            ii = ip;
            goto next;
        }

        m_len = 4;
        while (ip + m_len < ip_end && ip[m_len] == m_pos[m_len])
            m_len++;

        m_off = ip - m_pos;
        ip += m_len;
        if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
            m_off -= 1;
            *op++ = ((m_len - 1) << 5) | ((m_off & 7) << 2);
            *op++ = m_off >> 3;
        } else if (m_off <= M3_MAX_OFFSET) {
            m_off -= 1;
            if (m_len <= M3_MAX_LEN) {
                *op++ = M3_MARKER | (m_len - 2);
            } else {
                *op++ = M3_MARKER | 0;
                op = emit_length_ext(op, m_len - M3_MAX_LEN);
            }
            *op++ = m_off << 2;
            *op++ = m_off >> 6;
        } else {
            m_off -= 0x4000;
            if (m_len <= M4_MAX_LEN) {
                *op++ = M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2);
            } else {
                // These lengths at this distance would encode exactly like a
                // zero-run instruction; shorten the match so they cannot.
                if (bitstream_version && (m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264) {
                    ip -= m_len - 260;
                    m_len = 260;
                }
                *op++ = M4_MARKER | ((m_off >> 11) & 8);
                op = emit_length_ext(op, m_len - M4_MAX_LEN);
            }
            *op++ = m_off << 2;
            *op++ = m_off >> 6;
        }
        *state_offset = -2;
        ii = ip;
        goto next;
    }
    *out_len = op - out;
    return (in + in_len) - (ii - ti);
}

} // namespace

int lzogeneric1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
                            void *wrkmem, unsigned char bitstream_version)
{
    const u8 *ip = in;
    u8 *op = out;
    size_t l = in_len;
    size_t t = 0;
    signed char state_offset = -2;
    unsigned m4_max_offset;

    if (bitstream_version > 0) {
        *op++ = 17;
        *op++ = bitstream_version;
        m4_max_offset = M4_MAX_OFFSET_V1;
    } else {
        m4_max_offset = M4_MAX_OFFSET_V0;
    }
    u8 *const data_start = op;

    while (l > 20) {
        size_t ll = min<size_t, size_t>(l, m4_max_offset + 1);
        uintptr_t ll_end = (uintptr_t)ip + ll;
        if ((ll_end + ((t + ll) >> 5)) <= ll_end)
            break;
        memset(wrkmem, 0, D_SIZE * sizeof(u16));
        t = lzo1x_1_do_compress(ip, ll, op, out_len, t, wrkmem, &state_offset, bitstream_version);
        ip += ll;
        op += *out_len;
        l -= ll;
    }
    t += l;

    if (t > 0) {
        const u8 *ii = in + in_len - t;
        if (op == data_start && t <= 238) {
            *op++ = 17 + t;
            memcpy(op, ii, t);
            op += t;
        } else {
            op = emit_literals(op, ii, t, state_offset);
        }
    }

    *op++ = M4_MARKER | 1;
    *op++ = 0;
    *op++ = 0;
    *out_len = op - out;
    return LZO_E_OK;
}

int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
                        void *wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 1);
}
