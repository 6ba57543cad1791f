// Bitmaps as text: the hexadecimal mask form ("ff,0000ffff", 32-bit words,
// most significant first) and the list form ("0-3,8,16-31:2/4").
#include <norix/bitmap.h>
#include <norix/ctype.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/sprintf.h>
#include <norix/kernel.h>
#include <norix/hexdump.h>

// Hex digit value or -1 (lib/hexdump.cpp).

namespace {

constexpr unsigned long page_size = 4096;

inline bool end_of_str(char c) { return c == '\0' || c == '\n'; }
inline bool __end_of_region(char c) { return isspace(c) || c == ','; }
inline bool end_of_region(char c) { return __end_of_region(c) || end_of_str(c); }

// Store 32-bit word i of the bitmap, whatever the width of unsigned long.
void set_word32(unsigned long *map, unsigned int i, u32 v)
{
    unsigned int bit = i * 32;
    map[bit / BITS_PER_LONG] &= ~(0xffffffffUL << (bit % BITS_PER_LONG));
    map[bit / BITS_PER_LONG] |= (unsigned long)v << (bit % BITS_PER_LONG);
}

// Read up to 8 hexadecimal digits backwards from buf[end]; returns the
// index before them, or a negative error number.
long get_x32_reverse(const char *buf, long end, u32 *num)
{
    u32 ret = 0;

    for (int i = 0; i < 32; i += 4) {
        int c = hex_to_bin(buf[end--]);
        if (c < 0)
            return -EINVAL;
        ret |= (u32)c << i;
        if (end < 0 || __end_of_region(buf[end])) {
            *num = ret;
            return end;
        }
    }
    // A ninth digit means the word is too wide; anything else is garbage.
    return hex_to_bin(buf[end]) >= 0 ? -EOVERFLOW : -EINVAL;
}

} // namespace

int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
    long end = strnchrnul(buf, buflen, '\n') - buf - 1;
    int chunks = BITS_TO_U32(nmaskbits);
    unsigned int written = 0, unset_bit;

    // Word 0 is the last chunk of the text.
    for (;;) {
        while (end >= 0 && __end_of_region(buf[end]))
            end--;
        if (end < 0)
            break;
        if (!chunks--)
            return -EOVERFLOW;
        u32 word;
        end = get_x32_reverse(buf, end, &word);
        if (end < -1)
            return (int)end;
        set_word32(maskp, written++, word);
    }

    unset_bit = written * 32;
    if (unset_bit < (unsigned int)nmaskbits) {
        bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
        return 0;
    }
    if (find_next_bit(maskp, unset_bit, nmaskbits) != unset_bit)
        return -EOVERFLOW;
    return 0;
}

namespace {

struct region {
    unsigned int start;
    unsigned int off;
    unsigned int group_len;
    unsigned int end;
    unsigned int nbits;
};

// A decimal number, or 'N' for the last bit. *err is set on failure.
const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit, int *err)
{
    unsigned long long n;
    unsigned int len;

    if (str[0] == 'N') {
        *num = lastbit;
        return str + 1;
    }
    len = _parse_integer(str, 10, &n);
    if (!len) {
        *err = -EINVAL;
        return nullptr;
    }
    if ((len & KSTRTOX_OVERFLOW) || n != (u32)n) {
        *err = -EOVERFLOW;
        return nullptr;
    }
    *num = (unsigned int)n;
    return str + len;
}

// Parse one region. Returns where the next one may start, nullptr at the
// end of the string or on error (*err set).
const char *bitmap_parse_region(const char *str, struct region *r, int *err)
{
    unsigned int lastbit = r->nbits - 1;

    if (!strncasecmp(str, "all", 3)) {
        r->start = 0;
        r->end = lastbit;
        str += 3;
        goto check_pattern;
    }

    str = bitmap_getnum(str, &r->start, lastbit, err);
    if (!str)
        return nullptr;
    if (end_of_region(*str))
        goto no_end;
    if (*str != '-') {
        *err = -EINVAL;
        return nullptr;
    }
    str = bitmap_getnum(str + 1, &r->end, lastbit, err);
    if (!str)
        return nullptr;

check_pattern:
    if (end_of_region(*str))
        goto no_pattern;
    if (*str != ':') {
        *err = -EINVAL;
        return nullptr;
    }
    str = bitmap_getnum(str + 1, &r->off, lastbit, err);
    if (!str)
        return nullptr;
    if (*str != '/') {
        *err = -EINVAL;
        return nullptr;
    }
    // Whatever follows the group length is parsed as the next region.
    return bitmap_getnum(str + 1, &r->group_len, lastbit, err);

no_end:
    r->end = r->start;
no_pattern:
    r->off = r->end + 1;
    r->group_len = r->end + 1;
    return end_of_str(*str) ? nullptr : str;
}

int bitmap_check_region(const struct region *r)
{
    if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
        return -EINVAL;
    if (r->end >= r->nbits)
        return -ERANGE;
    return 0;
}

void bitmap_set_region(const struct region *r, unsigned long *bitmap)
{
    // 64-bit steps: a group length near 2^32 must not wrap back below end.
    for (u64 start = r->start; start <= r->end; start += r->group_len)
        bitmap_set(bitmap, (unsigned int)start, min((u64)r->end - start + 1, (u64)r->off));
}

} // namespace

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
    struct region r;
    int err = 0;

    r.nbits = nmaskbits;
    bitmap_zero(maskp, r.nbits);

    while (buf) {
        while (__end_of_region(*buf))
            buf++;
        if (end_of_str(*buf))
            return 0;
        buf = bitmap_parse_region(buf, &r, &err);
        if (err)
            return err;
        err = bitmap_check_region(&r);
        if (err)
            return err;
        bitmap_set_region(&r, maskp);
    }
    return 0;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
    // Never past the end of the page the buffer lies in.
    ptrdiff_t len = page_size - ((unsigned long)buf & (page_size - 1));

    return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp) : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}
