// Sequence buffers: bounded text building without allocation, for reports
// made where allocating is not possible or not wise.
#include <norix/seq_buf.h>
#include <norix/hexdump.h>
#include <norix/kernel.h>
#include <norix/sprintf.h>
#include <norix/string.h>

static bool seq_buf_can_fit(const struct seq_buf *s, size_t len)
{
    return s->len + len <= s->size;
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
    WARN_ON(s->size == 0);

    if (s->len < s->size) {
        int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // The text must fit together with its NUL.
        if (s->len + len < s->size) {
            s->len += len;
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
    size_t len = strlen(str) + 1;

    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, str, len);
        // The NUL is stored but the next write overwrites it.
        s->len += len - 1;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = (char)c;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

#define MAX_MEMHEX_BYTES 8U

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
    char hex[MAX_MEMHEX_BYTES * 2 + 1];
    const u8 *data = static_cast<const u8 *>(mem);

    WARN_ON(s->size == 0);
    while (len) {
        unsigned int chunk = len < MAX_MEMHEX_BYTES ? len : MAX_MEMHEX_BYTES;
        char *p = hex;
        // Last byte first: a little-endian number reads most significant
        // digit first.
        for (unsigned int i = chunk; i-- > 0;)
            p = hex_byte_pack(p, data[i]);
        *p++ = ' ';
        seq_buf_putmem(s, hex, p - hex);
        if (seq_buf_has_overflowed(s))
            return -1;
        len -= chunk;
        data += chunk;
    }
    return 0;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                     const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        int ret;
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
            break;
        }
        if (ret)
            return ret;
    }
    return 0;
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
    if (s->size == 0 || s->len == 0)
        return;

    seq_buf_terminate(s);
    const char *start = s->buffer;
    const char *lf;
    while ((lf = strchr(start, '\n'))) {
        int len = (int)(lf - start + 1);
        printk("%s%.*s", lvl, len, start);
        start = lf + 1;
    }
    // Text after the last newline still gets a line of its own.
    if (*start)
        printk("%s%s\n", lvl, start);
}
