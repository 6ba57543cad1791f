// Binary printf: vbin_printf stores the arguments of a format in a word
// buffer at the moment of an event, bstr_printf formats them later. Both
// walk the format with the same decoder and the same item layout, so the
// format and the buffer are all the printer needs.
#include <norix/sprintf.h>
#include <norix/printf_spec.h>
#include <norix/ctype.h>
#include <norix/kernel.h>
#include <norix/string.h>

namespace {

// Items are aligned to their size relative to the (word-aligned) start of
// the buffer; 64-bit items only to a word.
template <typename T>
constexpr size_t item_align()
{
    return sizeof(T) > sizeof(u32) ? sizeof(u32) : sizeof(T);
}

inline char *align_pos(char *p, size_t a)
{
    return reinterpret_cast<char *>(((uintptr_t)p + a - 1) & ~(uintptr_t)(a - 1));
}

inline const char *align_pos(const char *p, size_t a)
{
    return reinterpret_cast<const char *>(((uintptr_t)p + a - 1) & ~(uintptr_t)(a - 1));
}

// The %p forms that use the pointer value itself; all others dereference
// it and are rendered when the arguments are stored.
inline bool keeps_value(const char *fmt)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'x':
    case 'K':
    case 'e':
        return true;
    default:
        return !isalnum(*fmt);
    }
}

struct bin_writer {
    char *str;
    char *end;

    // Written only when the whole item fits; the position always advances
    // so that the result reports the full size needed.
    template <typename T>
    void put(T value)
    {
        str = align_pos(str, item_align<T>());
        if (str + sizeof(T) <= end)
            memcpy(str, &value, sizeof(T));
        str += sizeof(T);
    }
};

struct bin_reader {
    const char *args;

    template <typename T>
    T get()
    {
        T value;
        args = align_pos(args, item_align<T>());
        memcpy(&value, args, sizeof(T));
        args += sizeof(T);
        return value;
    }
};

} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
    struct printf_spec fspec = {};
    bin_writer w = {reinterpret_cast<char *>(bin_buf), reinterpret_cast<char *>(bin_buf + size)};

    while (*fmt) {
        int read = format_decode(fmt, &fspec);
        fmt += read;

        switch (fspec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
            break;
        case FORMAT_TYPE_INVALID:
            goto out;
        case FORMAT_TYPE_WIDTH:
        case FORMAT_TYPE_PRECISION: {
            int width = va_arg(args, int);
            w.put<int>(width);
            // An extension rendered now (%*pb) needs its width now.
            if (*fmt == 'p')
                set_field_width(&fspec, width);
            break;
        }
        case FORMAT_TYPE_CHAR:
            w.put<char>((char)va_arg(args, int));
            break;
        case FORMAT_TYPE_STR: {
            const char *s = va_arg(args, const char *);
            if (const char *err_msg = check_pointer_msg(s))
                s = err_msg;
            size_t len = strlen(s) + 1;
            if (w.str + len <= w.end)
                memcpy(w.str, s, len);
            w.str += len;
            break;
        }
        case FORMAT_TYPE_PTR:
            if (keeps_value(fmt)) {
                w.put<void *>(va_arg(args, void *));
            } else {
                w.str = pointer(fmt, w.str, w.end, va_arg(args, void *), fspec);
                // The stored text is always terminated, cut if need be.
                if (w.str < w.end)
                    *w.str = '\0';
                else if (w.end > reinterpret_cast<char *>(bin_buf))
                    w.end[-1] = '\0';
                w.str++;
            }
            while (isalnum(*fmt))
                fmt++;
            break;
        default:
            switch (fspec.type) {
            case FORMAT_TYPE_LONG_LONG:
                w.put<long long>(va_arg(args, long long));
                break;
            case FORMAT_TYPE_ULONG:
            case FORMAT_TYPE_LONG:
                w.put<unsigned long>(va_arg(args, unsigned long));
                break;
            case FORMAT_TYPE_SIZE_T:
                w.put<size_t>(va_arg(args, size_t));
                break;
            case FORMAT_TYPE_PTRDIFF:
                w.put<ptrdiff_t>(va_arg(args, ptrdiff_t));
                break;
            case FORMAT_TYPE_UBYTE:
            case FORMAT_TYPE_BYTE:
                w.put<char>((char)va_arg(args, int));
                break;
            case FORMAT_TYPE_USHORT:
            case FORMAT_TYPE_SHORT:
                w.put<short>((short)va_arg(args, int));
                break;
            default:
                w.put<int>(va_arg(args, int));
                break;
            }
        }
    }

out:
    return (align_pos(w.str, sizeof(u32)) - reinterpret_cast<char *>(bin_buf)) / sizeof(u32);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = vbin_printf(bin_buf, size, fmt, args);
    va_end(args);
    return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
    struct printf_spec fspec = {};
    bin_reader r = {reinterpret_cast<const char *>(bin_buf)};
    char *str, *end;

    if (WARN_ON_ONCE(size > INT_MAX))
        return 0;

    str = buf;
    if ((uintptr_t)buf + size < (uintptr_t)buf) {
        end = reinterpret_cast<char *>(~(uintptr_t)0);
        size = end - buf;
    } else {
        end = buf + size;
    }

    auto put_char = [&](char c) {
        if (str < end)
            *str = c;
        ++str;
    };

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
            set_field_width(&fspec, r.get<int>());
            break;
        case FORMAT_TYPE_PRECISION:
            set_precision(&fspec, r.get<int>());
            break;
        case FORMAT_TYPE_CHAR: {
            char c = r.get<char>();
            if (!(fspec.flags & LEFT))
                for (int i = 1; i < fspec.field_width; i++)
                    put_char(' ');
            put_char(c);
            if (fspec.flags & LEFT)
                for (int i = 1; i < fspec.field_width; i++)
                    put_char(' ');
            break;
        }
        case FORMAT_TYPE_STR: {
            const char *s = r.args;
            r.args += strlen(s) + 1;
            str = string(str, end, s, fspec);
            break;
        }
        case FORMAT_TYPE_PTR:
            if (keeps_value(fmt)) {
                str = pointer(fmt, str, end, r.get<void *>(), fspec);
            } else {
                // Rendered when stored: copy what fits, count all of it and
                // step over it even when nothing could be copied.
                size_t len = strlen(r.args);
                if (str < end) {
                    size_t copy = min(len, (size_t)(end - str));
                    memcpy(str, r.args, copy);
                }
                str += len;
                r.args += len + 1;
            }
            while (isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            put_char('%');
            break;
        case FORMAT_TYPE_INVALID:
            goto out;
        default: {
            unsigned long long num;
            switch (fspec.type) {
            case FORMAT_TYPE_LONG_LONG:
                num = r.get<long long>();
                break;
            case FORMAT_TYPE_ULONG:
                num = r.get<unsigned long>();
                break;
            case FORMAT_TYPE_LONG:
                num = r.get<long>();
                break;
            case FORMAT_TYPE_SIZE_T:
                if (fspec.flags & SIGN)
                    num = r.get<ssize_t>();
                else
                    num = r.get<size_t>();
                break;
            case FORMAT_TYPE_PTRDIFF:
                num = r.get<ptrdiff_t>();
                break;
            case FORMAT_TYPE_UBYTE:
                num = r.get<unsigned char>();
                break;
            case FORMAT_TYPE_BYTE:
                num = r.get<signed char>();
                break;
            case FORMAT_TYPE_USHORT:
                num = r.get<unsigned short>();
                break;
            case FORMAT_TYPE_SHORT:
                num = r.get<short>();
                break;
            case FORMAT_TYPE_UINT:
                num = r.get<unsigned int>();
                break;
            default:
                num = r.get<int>();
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
