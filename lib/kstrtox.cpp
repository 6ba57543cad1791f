// Integer and boolean parsing for text from sysfs, sysctl, module
// parameters and the command line. No parser here skips white space.
#include <norix/kstrtox.h>
#include <norix/ctype.h>
#include <norix/errno.h>
#include <norix/kernel.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p, size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    while (max_chars--) {
        unsigned char c = *s;
        unsigned int val;

        if ('0' <= c && c <= '9')
            val = c - '0';
        else if ('a' <= _tolower(c) && _tolower(c) <= 'f')
            val = _tolower(c) - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        // value * base + digit exceeds 2^64 - 1 exactly when value is
        // above (2^64 - 1 - digit) / base; checking the product directly
        // avoids a 64-bit division. Below 2^60 no base up to 16 overflows.
        unsigned long long next;
        if (unlikely(res & (~0ULL << 60))) {
            if (__builtin_mul_overflow(res, (unsigned long long)base, &next) ||
                __builtin_add_overflow(next, (unsigned long long)val, &next))
                rv |= KSTRTOX_OVERFLOW;
        }
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    return _parse_integer_limit(s, base, p, INT_MAX);
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long tmp;
    unsigned int rv;

    s = _parse_integer_fixup_radix(s, &base);
    rv = _parse_integer(s, base, &tmp);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = tmp;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // Magnitudes up to 2^63 negate to a value that is not positive.
        if ((long long)-tmp > 0)
            return -ERANGE;
        *res = -tmp;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = tmp;
    }
    return 0;
}

// The narrow parsers: a value that does not survive conversion to the
// target type unchanged is out of range.
template <typename T>
static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (T)tmp)
        return -ERANGE;
    *res = tmp;
    return 0;
}

template <typename T>
static int kstrto_signed(const char *s, unsigned int base, T *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (T)tmp)
        return -ERANGE;
    *res = tmp;
    return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_unsigned(s, base, res);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_signed(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_signed(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;

    switch (s[0]) {
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case 'f':
    case 'F':
    case '0':
        *res = false;
        return 0;
    case 'o':
    case 'O':
        switch (s[1]) {
        case 'n':
        case 'N':
            *res = true;
            return 0;
        case 'f':
        case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp, unsigned int base)
{
    const char *cp = _parse_integer_fixup_radix(startp, &base);
    size_t prefix_chars = cp - startp;
    unsigned long long result;

    if (prefix_chars < max_chars) {
        unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
        // The value wraps on overflow: lenient parsing never fails.
        cp += rv & ~KSTRTOX_OVERFLOW;
    } else {
        // The prefix alone used up the field.
        cp = startp + max_chars;
        result = 0;
    }

    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    return simple_strntoull(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -simple_strtoul(cp + 1, endp, base);
    return simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -simple_strntoull(cp + 1, INT_MAX - 1, endp, base);
    return simple_strntoull(cp, INT_MAX, endp, base);
}
