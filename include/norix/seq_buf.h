#pragma once
// Text accumulated in a caller's fixed buffer with a sticky overflow state:
// once a write did not fit, every later one fails too, so the caller checks
// once at the end (lib/seq_buf.cpp). A buffer has no lock; its owner
// serialises use.
#include <norix/types.h>
#include <norix/compiler.h>
#include <stdarg.h>

struct seq_buf {
    char *buffer;
    size_t size;
    size_t len;      // size + 1 marks overflow
    loff_t readpos;
};

static inline void seq_buf_clear(struct seq_buf *s)
{
    s->len = 0;
    s->readpos = 0;
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const struct seq_buf *s)
{
    return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
    s->len = s->size + 1;
}

static inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
    if (seq_buf_has_overflowed(s))
        return 0;
    return s->size - s->len;
}

static inline size_t seq_buf_used(const struct seq_buf *s)
{
    return s->len < s->size ? s->len : s->size;
}

// NUL-terminates the content, in the last byte when it is full.
static inline void seq_buf_terminate(struct seq_buf *s)
{
    if (!s->size)
        return;
    if (seq_buf_buffer_left(s))
        s->buffer[s->len] = '\0';
    else
        s->buffer[s->size - 1] = '\0';
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                     const void *buf, size_t len, bool ascii);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
