// Hexadecimal conversion and hex dumps.
#include <norix/hexdump.h>
#include <norix/ctype.h>
#include <norix/kernel.h>
#include <norix/sprintf.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Branch-free and table-free, so key material parsed through it leaks no
// timing: each mask is all ones exactly when ch lies in its digit range.
int hex_to_bin(unsigned char ch)
{
    u32 c = ch, cu = ch & 0xdf;
    u32 digit_mask = ((c - 58) & (47 - c)) >> 8;
    u32 letter_mask = ((cu - 71) & (64 - cu)) >> 8;
    return -1 + (int)((c - 47) & digit_mask) + (int)((cu - 54) & letter_mask);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -EINVAL;
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -EINVAL;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
    const u8 *p = static_cast<const u8 *>(src);
    while (count--)
        dst = hex_byte_pack(dst, *p++);
    return dst;
}

static bool is_group_size(int n)
{
    return n == 1 || n == 2 || n == 4 || n == 8;
}

// Reads one group in the processor's byte order; the bytes need not be
// aligned.
template <typename T>
static T load_group(const u8 *p)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); i++)
        v |= (T)p[i] << (8 * i);
    return v;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    size_t lx = 0;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > (size_t)rowsize)
        len = rowsize;
    if (!is_group_size(groupsize) || len % groupsize)
        groupsize = 1;

    size_t ngroups = len / groupsize;
    size_t ascii_column = rowsize * 2 + rowsize / groupsize + 1;
    auto overflow = [&]() -> int {
        return ascii ? (int)(ascii_column + len) : (int)((groupsize * 2 + 1) * ngroups - 1);
    };

    if (!linebuflen)
        return overflow();
    if (!len) {
        linebuf[0] = '\0';
        return 0;
    }

    if (groupsize > 1) {
        for (size_t j = 0; j < ngroups; j++) {
            const u8 *g = ptr + j * groupsize;
            const char *sep = j ? " " : "";
            int ret;
            if (groupsize == 8)
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep, load_group<u64>(g));
            else if (groupsize == 4)
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, load_group<u32>(g));
            else
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, load_group<u16>(g));
            if ((size_t)ret >= linebuflen - lx)
                return overflow();
            lx += ret;
        }
    } else {
        // Each character needs room for itself and the NUL after it.
        for (size_t j = 0; j < len; j++) {
            const char out[3] = {hex_asc_hi(ptr[j]), hex_asc_lo(ptr[j]), ' '};
            for (char c : out) {
                if (linebuflen < lx + 2) {
                    linebuf[lx] = '\0';
                    return overflow();
                }
                linebuf[lx++] = c;
            }
        }
        lx--;
    }

    if (ascii) {
        while (lx < ascii_column) {
            if (linebuflen < lx + 2) {
                linebuf[lx] = '\0';
                return overflow();
            }
            linebuf[lx++] = ' ';
        }
        for (size_t j = 0; j < len; j++) {
            if (linebuflen < lx + 2) {
                linebuf[lx] = '\0';
                return overflow();
            }
            u8 ch = ptr[j];
            linebuf[lx++] = (ch < 0x80 && isprint(ch)) ? (char)ch : '.';
        }
    }
    linebuf[lx] = '\0';
    return (int)lx;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    // 32 one-byte groups, the gap and the ASCII column.
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
