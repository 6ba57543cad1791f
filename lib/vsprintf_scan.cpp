// Formatted scanning. It never fails loudly: it stops at the first mismatch
// and returns the number of assignments made, which the caller compares
// with what it expected. Overflow is not detected (values are truncated).
#include <norix/sprintf.h>
#include <norix/printf_spec.h>
#include <norix/ctype.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/string.h>

// simple_strntoull with one leading '-' counted in the limit.
static long long scan_strntoll(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
    if (*cp == '-' && max_chars > 0)
        return -simple_strntoull(cp + 1, max_chars - 1, endp, base);
    return simple_strntoull(cp, max_chars, endp, base);
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount, none included.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }

        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // A suppressed field: both sides skip to their next white space.
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!isspace(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt == '[')
                    return num;
                fmt++;
            }
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        s16 field_width = -1;
        if (isdigit(*fmt)) {
            field_width = (s16)skip_atoi(&fmt);
            if (field_width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            if (unlikely(qualifier == *fmt)) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        if (*fmt == 'n') {
            *va_arg(args, int *) = str - buf;
            ++fmt;
            continue;
        }

        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            // No ranges ('-' is an ordinary member), ']' cannot be a
            // member, and a width is required.
            char *s = va_arg(args, char *);
            bool set[256] = {};
            unsigned int len = 0;
            bool negate = *fmt == '^';

            if (field_width == -1)
                return num;
            if (negate)
                ++fmt;
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set[(u8)*fmt] = true;
            if (!*fmt || !len)
                return num;
            ++fmt;

            if (negate) {
                for (bool &b : set)
                    b = !b;
                set[0] = false;
            }
            if (!set[(u8)*str])
                return num;
            while (set[(u8)*str] && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);

        char digit = *str;
        if (is_sign && digit == '-') {
            if (field_width == 1)
                break;
            digit = *(str + 1);
        }

        // A sign other than one leading '-' is not accepted.
        if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
            (base == 8 && !isodigit(digit)) || (base == 0 && !isdigit(digit)))
            break;

        char *next;
        size_t limit = field_width >= 0 ? (size_t)field_width : INT_MAX;
        unsigned long long val;
        if (is_sign)
            val = scan_strntoll(str, limit, &next, base);
        else
            val = simple_strntoull(str, limit, &next, base);

        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char *) = val;
            else
                *va_arg(args, unsigned char *) = val;
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short *) = val;
            else
                *va_arg(args, unsigned short *) = val;
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long *) = val;
            else
                *va_arg(args, unsigned long *) = val;
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long *) = val;
            else
                *va_arg(args, unsigned long long *) = val;
            break;
        case 'z':
            *va_arg(args, size_t *) = val;
            break;
        default:
            if (is_sign)
                *va_arg(args, int *) = val;
            else
                *va_arg(args, unsigned int *) = val;
            break;
        }
        num++;

        if (!next)
            break;
        str = next;
    }

    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
