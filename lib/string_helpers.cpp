// Text for people and for logs: sizes with units, escaping of arbitrary
// bytes and its inverse, quotable copies and numbered name arrays.
#include <norix/string_helpers.h>
#include <norix/ctype.h>
#include <norix/hexdump.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    static const char *const *const units_str[] = {units_10, units_2};
    static const unsigned int divisor[] = {1000, 1024};
    static const unsigned int rounding[] = {500, 50, 5};
    unsigned int i = 0, j;
    u32 remainder = 0;
    char tmp[8];

    tmp[0] = '\0';
    if (blk_size == 0)
        size = 0;
    if (size != 0) {
        const u32 div = divisor[units];
        // Reduce both factors below 2^32 so their product fits 64 bits; the
        // precision lives in the coefficients, so the remainders can go.
        while (blk_size >> 32) {
            blk_size /= div;
            i++;
        }
        while (size >> 32) {
            size /= div;
            i++;
        }
        size *= blk_size;
        while (size >= div) {
            remainder = (u32)(size % div);
            size /= div;
            i++;
        }

        // Three significant digits: 1.23, 12.3 or 123.
        u32 sf_cap = (u32)size;
        for (j = 0; sf_cap * 10 < 1000; j++)
            sf_cap *= 10;

        if (units == STRING_UNITS_2) {
            remainder *= 1000;
            remainder >>= 10;
        }
        remainder += rounding[j];
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            snprintf(tmp, sizeof(tmp), ".%03u", remainder);
            tmp[j + 1] = '\0';
        }
    }

    const char *unit = i >= ARRAY_SIZE(units_2) ? "UNK" : units_str[units][i];
    snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}

namespace {

// Escaped output that only counts once the destination is full, so a size
// of 0 measures.
struct EscapeOut {
    char *dst;
    size_t osz;
    size_t n = 0;

    void put(char c)
    {
        if (n < osz)
            dst[n] = c;
        n++;
    }
    void put2(char a, char b)
    {
        put(a);
        put(b);
    }
};

bool escape_space(unsigned char c, EscapeOut &out)
{
    char to;
    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    out.put2('\\', to);
    return true;
}

bool escape_special(unsigned char c, EscapeOut &out)
{
    char to;
    switch (c) {
    case '\"': to = '\"'; break;
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\e': to = 'e'; break;
    default: return false;
    }
    out.put2('\\', to);
    return true;
}

bool escape_null(unsigned char c, EscapeOut &out)
{
    if (c)
        return false;
    out.put2('\\', '0');
    return true;
}

void escape_octal(unsigned char c, EscapeOut &out)
{
    out.put('\\');
    out.put((char)('0' + ((c >> 6) & 07)));
    out.put((char)('0' + ((c >> 3) & 07)));
    out.put((char)('0' + (c & 07)));
}

void escape_hex(unsigned char c, EscapeOut &out)
{
    out.put2('\\', 'x');
    out.put2(hex_asc_hi(c), hex_asc_lo(c));
}

bool is_ascii(unsigned char c)
{
    return c < 0x80;
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    EscapeOut out{dst, osz};
    bool is_dict = only && *only;
    size_t only_len = is_dict ? strlen(only) : 0;
    bool is_append = flags & ESCAPE_APPEND;

    while (isz--) {
        unsigned char c = *src++;
        bool in_dict = is_dict && memchr(only, c, only_len);
        // With ESCAPE_APPEND the `only` characters are escaped even where
        // the restrictions below would pass them through.
        bool restrictable = !(is_append && in_dict);

        if (is_dict && !is_append && !in_dict) {
            out.put((char)c);
            continue;
        }
        if (restrictable && (((flags & ESCAPE_NAP) && is_ascii(c) && isprint(c)) ||
                             ((flags & ESCAPE_NP) && isprint(c)) || ((flags & ESCAPE_NA) && is_ascii(c)))) {
            out.put((char)c);
            continue;
        }
        if ((flags & ESCAPE_SPACE) && escape_space(c, out))
            continue;
        if ((flags & ESCAPE_SPECIAL) && escape_special(c, out))
            continue;
        if ((flags & ESCAPE_NULL) && escape_null(c, out))
            continue;
        if (flags & ESCAPE_OCTAL) {
            escape_octal(c, out);
            continue;
        }
        if (flags & ESCAPE_HEX) {
            escape_hex(c, out);
            continue;
        }
        out.put((char)c);
    }
    return (int)out.n;
}

static bool is_octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

static bool unescape_space(char **src, char **dst)
{
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

static bool unescape_octal(char **src, char **dst)
{
    char *q = *src;

    if (!is_octal_digit(*q))
        return false;
    u8 num = *q++ & 7;
    // Stop before a digit that would push the byte past 255.
    while (num < 32 && is_octal_digit(*q) && q - *src < 3) {
        num <<= 3;
        num += *q++ & 7;
    }
    *(*dst)++ = (char)num;
    *src = q;
    return true;
}

static bool unescape_hex(char **src, char **dst)
{
    char *q = *src;

    if (*q++ != 'x')
        return false;
    int digit = hex_to_bin(*q++);
    if (digit < 0)
        return false;
    u8 num = (u8)digit;
    digit = hex_to_bin(*q);
    if (digit >= 0) {
        q++;
        num = (u8)((num << 4) | digit);
    }
    *(*dst)++ = (char)num;
    *src = q;
    return true;
}

static bool unescape_special(char **src, char **dst)
{
    char c;
    switch (**src) {
    case '\"': c = '\"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\e'; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    if (!size)
        size = ~(size_t)0;

    // One unit of the budget per output character and one more per escape;
    // the last unit is kept for the NUL.
    while (*src && --size) {
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return (int)(out - dst);
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    static const char esc[] = "\f\n\r\t\v\a\e\\\"";

    if (!src)
        return nullptr;
    size_t slen = strlen(src);
    size_t dlen = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, esc);
    char *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
    if (!dst)
        return nullptr;
    WARN_ON((size_t)string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, esc) != dlen);
    dst[dlen] = '\0';
    return dst;
}

char *kstrdup_and_replace(const char *src, char old, char nnew, gfp_t gfp)
{
    size_t len = strlen(src);
    char *dst = static_cast<char *>(kmalloc(len + 1, gfp));
    if (!dst)
        return nullptr;
    memcpy(dst, src, len + 1);
    strreplace(dst, old, nnew);
    return dst;
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
    if (n >= ~(size_t)0 / sizeof(char *))
        return nullptr;
    char **names = static_cast<char **>(kcalloc(n + 1, sizeof(char *), gfp));
    if (!names)
        return nullptr;

    for (size_t i = 0; i < n; i++) {
        names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
        if (!names[i]) {
            kfree_strarray(names, i);
            return nullptr;
        }
    }
    return names;
}

void kfree_strarray(char **array, size_t n)
{
    if (!array)
        return;
    for (size_t i = 0; i < n; i++)
        kfree(array[i]);
    kfree(array);
}
