// The fifo core: element copies across the wrap point, records with length
// headers, allocation.
//
// Ordering between the one producer and the one consumer: each side reads
// the other's counter with acquire semantics before touching the slots the
// counter covers, and moves its own counter only after a barrier that
// completes its slot accesses. The consumer's barrier is a full one: its
// reads of a slot must be done before the producer can see the slot free
// and overwrite it, and a store barrier does not order earlier loads.
#include <norix/kfifo.h>
#include <norix/log2.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/errno.h>

// Free elements, as the producer sees them.
static inline unsigned int kfifo_unused(struct __kfifo *fifo)
{
    return (fifo->mask + 1) - (fifo->in - smp_load_acquire(&fifo->out));
}

// Queued elements, as the consumer sees them.
static inline unsigned int kfifo_used(struct __kfifo *fifo)
{
    return smp_load_acquire(&fifo->in) - fifo->out;
}

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = nullptr;
    fifo->mask = 0;

    // A fifo of zero-sized elements would report elements stored that hold
    // nothing.
    if (size < 2 || esize == 0)
        return -EINVAL;

    // In 64 bits: a count above 2^31 rounds to 2^32, which no 32-bit
    // counter arithmetic can address.
    u64 capacity = u64(1) << order_base_2(size);
    if (esize > U32_MAX || capacity * esize > U32_MAX)
        return -ENOMEM;

    fifo->data = kmalloc(size_t(capacity * esize), gfp_mask);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = unsigned(capacity) - 1;
    return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = buffer;

    if (esize == 0 || size / esize < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = unsigned(rounddown_pow_of_two(size / esize)) - 1;
    return 0;
}

// The byte ranges of len elements from counter position off: the part up
// to the end of the buffer and the part wrapped to its start.
struct kfifo_span {
    unsigned int off;
    unsigned int first;
    unsigned int rest;
};

static inline kfifo_span kfifo_span_at(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
    unsigned int esize = fifo->esize;
    unsigned int size = (fifo->mask + 1) * esize;
    unsigned int bytes = len * esize;

    off = (off & fifo->mask) * esize;
    unsigned int first = min(bytes, size - off);
    return { off, first, bytes - first };
}

static void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    u8 *data = static_cast<u8 *>(fifo->data);

    // Zero-length records may come with no buffer at all.
    if (s.first)
        memcpy(data + s.off, src, s.first);
    if (s.rest)
        memcpy(data, static_cast<const u8 *>(src) + s.first, s.rest);
    // The data must be visible before the counter that publishes it.
    smp_wmb();
}

static void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    const u8 *data = static_cast<const u8 *>(fifo->data);

    if (s.first)
        memcpy(dst, data + s.off, s.first);
    if (s.rest)
        memcpy(static_cast<u8 *>(dst) + s.first, data, s.rest);
    // The reads must be complete before the counter frees the slots.
    smp_mb();
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    WRITE_ONCE(fifo->in, fifo->in + len);
    return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
    len = min(len, kfifo_used(fifo));
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    WRITE_ONCE(fifo->out, fifo->out + len);
    return len;
}

// ---- records ----

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1u << (recsize << 3)) - 1;
    return len > max ? max : len;
}

// The header is stored one byte per element position, low byte first.
static unsigned int kfifo_peek_header(struct __kfifo *fifo, size_t recsize)
{
    const u8 *data = static_cast<const u8 *>(fifo->data);
    unsigned int mask = fifo->mask;
    unsigned int len = data[fifo->out & mask];

    if (recsize > 1)
        len |= unsigned(data[(fifo->out + 1) & mask]) << 8;
    return len;
}

static void kfifo_poke_header(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
    u8 *data = static_cast<u8 *>(fifo->data);
    unsigned int mask = fifo->mask;

    data[fifo->in & mask] = u8(len);
    if (recsize > 1)
        data[(fifo->in + 1) & mask] = u8(len >> 8);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // A header cannot describe a longer record: storing one anyway would
    // leave the reader parsing record bytes as headers. Keep to what the
    // header holds and report the length stored.
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;

    kfifo_poke_header(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
    WRITE_ONCE(fifo->in, fifo->in + len + recsize);
    return len;
}

// Copies at most len bytes of the next record; *n gets its full length.
static unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize,
                                     unsigned int *n)
{
    *n = kfifo_peek_header(fifo, recsize);
    len = min(len, *n);
    kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
    return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;

    if (kfifo_used(fifo) == 0)
        return 0;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;

    if (kfifo_used(fifo) == 0)
        return 0;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    WRITE_ONCE(fifo->out, fifo->out + n + recsize);
    return len;
}

// An empty fifo has no next record: its header bytes are stale (or were
// never written), and skipping by them would move `out` past `in`.
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
    if (kfifo_used(fifo) == 0)
        return 0;
    return kfifo_peek_header(fifo, recsize);
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
    if (kfifo_used(fifo) == 0)
        return;
    unsigned int n = kfifo_peek_header(fifo, recsize);
    smp_mb();
    WRITE_ONCE(fifo->out, fifo->out + n + recsize);
}
