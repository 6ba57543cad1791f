// base64 in the standard alphabet with "=" padding.
#include <norix/base64.h>
#include <norix/string.h>

static const char base64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the number of characters written; the output is not terminated.
int base64_encode(const u8 *src, int srclen, char *dst)
{
    u32 ac = 0;
    int bits = 0;
    char *cp = dst;

    for (int i = 0; i < srclen; i++) {
        ac = (ac << 8) | src[i];
        bits += 8;
        do {
            bits -= 6;
            *cp++ = base64_table[(ac >> bits) & 0x3f];
        } while (bits >= 6);
    }
    if (bits) {
        *cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
        bits -= 6;
    }
    while (bits < 0) {
        *cp++ = '=';
        bits += 2;
    }
    return cp - dst;
}

// Returns the number of bytes written, or -1 for a character outside the
// alphabet or non-zero bits left over at the end.
int base64_decode(const char *src, int srclen, u8 *dst)
{
    u32 ac = 0;
    int bits = 0;
    u8 *bp = dst;

    for (int i = 0; i < srclen; i++) {
        const char *p = src[i] ? strchr(base64_table, src[i]) : nullptr;

        if (src[i] == '=') {
            ac = (ac << 6);
            bits += 6;
            if (bits >= 8)
                bits -= 8;
            continue;
        }
        if (!p)
            return -1;
        ac = (ac << 6) | (u32)(p - base64_table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *bp++ = (u8)(ac >> bits);
        }
    }
    if (ac & ((1u << bits) - 1))
        return -1;
    return bp - dst;
}
