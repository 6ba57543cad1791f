// The kernel's formatter. Every conversion writes only below the end of the
// buffer but always advances its position, so the full length of the output
// is counted however much of it was stored. No allocation, no locks: it runs
// in any context, NMI included, and recursively through %pV.
#include <norix/hexdump.h>
#include <norix/sprintf.h>
#include <norix/printf_spec.h>
#include <norix/ctype.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/string.h>


const struct printf_spec default_str_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = -1, .flags = 0, .base = 0, .precision = -1};
const struct printf_spec default_flag_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 0, .flags = SPECIAL | SMALL, .base = 16, .precision = -1};
const struct printf_spec default_dec_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 0, .flags = 0, .base = 10, .precision = -1};
const struct printf_spec default_dec02_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 2, .flags = ZEROPAD, .base = 10, .precision = -1};
const struct printf_spec default_dec04_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 4, .flags = ZEROPAD, .base = 10, .precision = -1};

namespace {

// "00" to "99" as 16-bit units, the units digit first: digits are produced
// in reverse order, two at a time.
struct decpair_table {
    u16 v[100];
};

constexpr decpair_table make_decpair()
{
    decpair_table t{};
    for (int i = 0; i < 100; i++) {
        u8 first = '0' + i % 10, second = '0' + i / 10;
        // Stored so that the first byte in memory is the units digit,
        // whatever the byte order.
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            t.v[i] = first | (second << 8);
        else
            t.v[i] = (first << 8) | second;
    }
    return t;
}

constexpr decpair_table decpair = make_decpair();

inline void put_pair(char *buf, unsigned int r)
{
    __builtin_memcpy(buf, &decpair.v[r], 2);
}

// Reciprocal multiplications replace division: (r * 0x28f5c29) >> 32 is
// r / 100 for r < 10^8, (r * 0x147b) >> 19 is r / 100 for r < 43699.
inline unsigned int div100_large(unsigned int r)
{
    return (unsigned int)(((u64)r * 0x28f5c29) >> 32);
}

inline unsigned int div100_small(unsigned int r)
{
    return (r * 0x147b) >> 19;
}

// 1 <= r < 10^8, without leading zeros.
char *put_dec_trunc8(char *buf, unsigned int r)
{
    unsigned int q;

    if (r < 100)
        goto out_r;
    q = div100_large(r);
    put_pair(buf, r - 100 * q);
    buf += 2;
    if (q < 100)
        goto out_q;
    r = div100_large(q);
    put_pair(buf, q - 100 * r);
    buf += 2;
    if (r < 100)
        goto out_r;
    q = div100_small(r);
    put_pair(buf, r - 100 * q);
    buf += 2;
out_q:
    r = q;
out_r:
    put_pair(buf, r);
    buf += r < 10 ? 1 : 2;
    return buf;
}

// Exactly four digits of r < 10000.
void put_dec_full4(char *buf, unsigned int r)
{
    unsigned int q = div100_small(r);
    put_pair(buf, r - 100 * q);
    put_pair(buf + 2, q);
}

// Four digits of x mod 10000; returns x / 10000 (x < 2^32 / 3 or so:
// (x * 0x346dc5d7) >> 43 is exact for the group sums put_dec makes).
unsigned int put_dec_helper4(char *buf, unsigned int x)
{
    unsigned int q = (unsigned int)(((u64)x * 0x346dc5d7) >> 43);
    put_dec_full4(buf, x - q * 10000);
    return q;
}

} // namespace

// Large values are split into 16-bit chunks d3..d0 and recombined in base
// 10000 using 2^16 = 6_5536, 2^32 = 42_9496_7296, 2^48 = 281_4749_7671_0656,
// so no 64-bit division is needed.
char *put_dec(char *buf, unsigned long long n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, (unsigned int)n);

    u32 d0 = (u32)n & 0xffff;
    u32 d1 = (u32)n >> 16;
    u32 h = (u32)(n >> 32);
    u32 d2 = h & 0xffff;
    u32 d3 = h >> 16;

    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    if (q) {
        buf = put_dec_trunc8(buf, q);
    } else {
        while (buf[-1] == '0')
            --buf;
    }
    return buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
    char tmp[sizeof(num) * 3] __aligned(2);
    int idx, len;

    if (num <= 9) {
        tmp[0] = '0' + num;
        len = 1;
    } else {
        len = put_dec(tmp, num) - tmp;
    }

    if (len > size || (int)width > size)
        return 0;

    if (width > (unsigned int)len) {
        width = width - len;
        for (idx = 0; idx < (int)width; idx++)
            buf[idx] = ' ';
    } else {
        width = 0;
    }

    for (idx = 0; idx < len; ++idx)
        buf[idx + width] = tmp[len - idx - 1];

    return len + width;
}

namespace {

inline void put_char(char *&buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    ++buf;
}

inline void put_chars(char *&buf, char *end, char c, int n)
{
    while (n-- > 0)
        put_char(buf, end, c);
}

} // namespace

char *number(char *buf, char *end, unsigned long long num, struct printf_spec fspec)
{
    char tmp[3 * sizeof(num)] __aligned(2);
    char sign = 0;
    char locase = fspec.flags & SMALL;
    bool need_pfx = (fspec.flags & SPECIAL) && fspec.base != 10;
    bool is_zero = num == 0;
    int field_width = fspec.field_width;
    int precision = fspec.precision;
    int i;

    if (fspec.flags & LEFT)
        fspec.flags &= ~ZEROPAD;
    if (fspec.flags & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            num = -num;
            field_width--;
        } else if (fspec.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (fspec.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    if (need_pfx) {
        if (fspec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    i = 0;
    if (num < fspec.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (fspec.base != 10) {
        unsigned int mask = fspec.base - 1;
        unsigned int shift = fspec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = hex_asc_upper[(unsigned int)num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = put_dec(tmp, num) - tmp;
    }

    // A precision smaller than the digits never cuts them.
    if (i > precision)
        precision = i;
    field_width -= precision;
    if (!(fspec.flags & (ZEROPAD | LEFT)))
        put_chars(buf, end, ' ', field_width), field_width = 0;
    if (sign)
        put_char(buf, end, sign);
    if (need_pfx) {
        if (fspec.base == 16 || !is_zero)
            put_char(buf, end, '0');
        if (fspec.base == 16)
            put_char(buf, end, 'X' | locase);
    }
    if (!(fspec.flags & LEFT)) {
        put_chars(buf, end, (fspec.flags & ZEROPAD) ? '0' : ' ', field_width);
        field_width = 0;
    }
    put_chars(buf, end, '0', precision - i);
    while (--i >= 0)
        put_char(buf, end, tmp[i]);
    put_chars(buf, end, ' ', field_width);
    return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
    struct printf_spec fspec;
    fspec.type = FORMAT_TYPE_NONE;
    fspec.field_width = 2 + 2 * size;
    fspec.flags = SPECIAL | SMALL | ZEROPAD;
    fspec.base = 16;
    fspec.precision = -1;
    return number(buf, end, num, fspec);
}

namespace {

// Shifts the len characters just written at buf right by spaces and fills
// the gap; only what still fits before end is moved.
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
    if (buf >= end)
        return;
    size_t size = end - buf;
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        if (len > size - spaces)
            len = size - spaces;
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

} // namespace

char *widen_string(char *buf, int n, char *end, struct printf_spec fspec)
{
    if (likely(n >= fspec.field_width))
        return buf;
    unsigned int spaces = fspec.field_width - n;
    if (!(fspec.flags & LEFT)) {
        move_right(buf - n, end, n, spaces);
        return buf + spaces;
    }
    put_chars(buf, end, ' ', spaces);
    return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec fspec)
{
    int len = 0;
    // The string is never read past the precision.
    size_t lim = fspec.precision < 0 ? ~(size_t)0 : (size_t)fspec.precision;

    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        put_char(buf, end, c);
        ++len;
    }
    return widen_string(buf, len, end, fspec);
}

char *error_string(char *buf, char *end, const char *s, struct printf_spec fspec)
{
    // Error texts are short; without a precision they are cut to 8.
    if (fspec.precision == -1)
        fspec.precision = 8;
    return string_nocheck(buf, end, s, fspec);
}

const char *check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    // The first page is never mapped: small values are bad pointers too.
    if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
        return "(efault)";
    return nullptr;
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec fspec)
{
    const char *err_msg = check_pointer_msg(ptr);
    if (err_msg) {
        *buf = error_string(*buf, end, err_msg, fspec);
        return -EFAULT;
    }
    return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec fspec)
{
    if (check_pointer(&buf, end, s, fspec))
        return buf;
    return string_nocheck(buf, end, s, fspec);
}

int skip_atoi(const char **s)
{
    unsigned int i = 0;
    do {
        i = i * 10 + *((*s)++) - '0';
    } while (isdigit(**s));
    return (int)i;
}

void set_field_width(struct printf_spec *fspec, int width)
{
    fspec->field_width = width;
    if (WARN_ONCE(fspec->field_width != width, "field width %d too large", width))
        fspec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(struct printf_spec *fspec, int prec)
{
    fspec->precision = prec;
    if (WARN_ONCE(fspec->precision != prec, "precision %d too large", prec))
        fspec->precision = clamp(prec, 0, PRECISION_MAX);
}

int format_decode(const char *fmt, struct printf_spec *fspec)
{
    const char *start = fmt;
    char qualifier;

    // Resuming after the caller stored a '*' width or precision.
    if (fspec->type == FORMAT_TYPE_WIDTH) {
        if (fspec->field_width < 0) {
            fspec->field_width = -fspec->field_width;
            fspec->flags |= LEFT;
        }
        fspec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (fspec->type == FORMAT_TYPE_PRECISION) {
        if (fspec->precision < 0)
            fspec->precision = 0;
        fspec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    fspec->type = FORMAT_TYPE_NONE;
    while (*fmt && *fmt != '%')
        ++fmt;
    if (fmt != start || !*fmt)
        return fmt - start;

    fspec->flags = 0;
    for (;;) {
        ++fmt; // the first pass skips the '%'
        if (*fmt == '-')
            fspec->flags |= LEFT;
        else if (*fmt == '+')
            fspec->flags |= PLUS;
        else if (*fmt == ' ')
            fspec->flags |= SPACE;
        else if (*fmt == '#')
            fspec->flags |= SPECIAL;
        else if (*fmt == '0')
            fspec->flags |= ZEROPAD;
        else
            break;
    }

    fspec->field_width = -1;
    if (isdigit(*fmt)) {
        fspec->field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
        fspec->type = FORMAT_TYPE_WIDTH;
        return ++fmt - start;
    }

precision:
    fspec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            fspec->precision = skip_atoi(&fmt);
            if (fspec->precision < 0)
                fspec->precision = 0;
        } else if (*fmt == '*') {
            fspec->type = FORMAT_TYPE_PRECISION;
            return ++fmt - start;
        }
    }

qualifier:
    qualifier = 0;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (unlikely(qualifier == *fmt)) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    fspec->base = 10;
    switch (*fmt) {
    case 'c':
        fspec->type = FORMAT_TYPE_CHAR;
        return ++fmt - start;
    case 's':
        fspec->type = FORMAT_TYPE_STR;
        return ++fmt - start;
    case 'p':
        fspec->type = FORMAT_TYPE_PTR;
        return ++fmt - start;
    case '%':
        fspec->type = FORMAT_TYPE_PERCENT_CHAR;
        return ++fmt - start;
    case 'o':
        fspec->base = 8;
        break;
    case 'x':
        fspec->flags |= SMALL;
        fallthrough;
    case 'X':
        fspec->base = 16;
        break;
    case 'd':
    case 'i':
        fspec->flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        // %n included: writing through an argument is refused.
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
        fspec->type = FORMAT_TYPE_INVALID;
        return fmt - start;
    }

    bool is_signed = fspec->flags & SIGN;
    switch (qualifier) {
    case 'L':
        fspec->type = FORMAT_TYPE_LONG_LONG;
        break;
    case 'l':
        fspec->type = is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
        break;
    case 'z':
        fspec->type = FORMAT_TYPE_SIZE_T;
        break;
    case 't':
        fspec->type = FORMAT_TYPE_PTRDIFF;
        break;
    case 'H':
        fspec->type = is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
        break;
    case 'h':
        fspec->type = is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
        break;
    default:
        fspec->type = is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
        break;
    }
    return ++fmt - start;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    struct printf_spec fspec = {};
    char *str, *end;

    if (WARN_ON_ONCE(size > INT_MAX))
        return 0;

    str = buf;
    // A buffer that would reach past the top of the address space ends there.
    if ((uintptr_t)buf + size < (uintptr_t)buf) {
        end = reinterpret_cast<char *>(~(uintptr_t)0);
        size = end - buf;
    } else {
        end = buf + size;
    }

    while (*fmt) {
        const char *old_fmt = fmt;
        int read = format_decode(fmt, &fspec);

        fmt += read;

        switch (fspec.type) {
        case FORMAT_TYPE_NONE: {
            if (str < end) {
                size_t copy = read;
                if (copy > (size_t)(end - str))
                    copy = end - str;
                memcpy(str, old_fmt, copy);
            }
            str += read;
            break;
        }
        case FORMAT_TYPE_WIDTH:
            set_field_width(&fspec, va_arg(args, int));
            break;
        case FORMAT_TYPE_PRECISION:
            set_precision(&fspec, va_arg(args, int));
            break;
        case FORMAT_TYPE_CHAR: {
            if (!(fspec.flags & LEFT))
                put_chars(str, end, ' ', fspec.field_width - 1);
            put_char(str, end, (unsigned char)va_arg(args, int));
            if (fspec.flags & LEFT)
                put_chars(str, end, ' ', fspec.field_width - 1);
            break;
        }
        case FORMAT_TYPE_STR:
            str = string(str, end, va_arg(args, char *), fspec);
            break;
        case FORMAT_TYPE_PTR:
            str = pointer(fmt, str, end, va_arg(args, void *), fspec);
            while (isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            put_char(str, end, '%');
            break;
        case FORMAT_TYPE_INVALID:
            goto out;
        default: {
            unsigned long long num;
            switch (fspec.type) {
            case FORMAT_TYPE_LONG_LONG:
                num = va_arg(args, long long);
                break;
            case FORMAT_TYPE_ULONG:
                num = va_arg(args, unsigned long);
                break;
            case FORMAT_TYPE_LONG:
                num = va_arg(args, long);
                break;
            case FORMAT_TYPE_SIZE_T:
                if (fspec.flags & SIGN)
                    num = va_arg(args, ssize_t);
                else
                    num = va_arg(args, size_t);
                break;
            case FORMAT_TYPE_PTRDIFF:
                num = va_arg(args, ptrdiff_t);
                break;
            case FORMAT_TYPE_UBYTE:
                num = (unsigned char)va_arg(args, int);
                break;
            case FORMAT_TYPE_BYTE:
                num = (signed char)va_arg(args, int);
                break;
            case FORMAT_TYPE_USHORT:
                num = (unsigned short)va_arg(args, int);
                break;
            case FORMAT_TYPE_SHORT:
                num = (short)va_arg(args, int);
                break;
            case FORMAT_TYPE_INT:
                num = (int)va_arg(args, int);
                break;
            default:
                num = va_arg(args, unsigned int);
                break;
            }
            str = number(str, end, num, fspec);
        }
        }
    }

out:
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return str - buf;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (unlikely(!size))
        return 0;
    int i = vsnprintf(buf, size, fmt, args);
    if (likely((size_t)i < size))
        return i;
    return size - 1;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return i;
}
