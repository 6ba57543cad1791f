// Word-at-a-time bit searches. Each search combines its bitmaps one word at
// a time through a small fetch function, so the single-bitmap, AND, AND-NOT
// and OR forms share one loop. A hit in the tail bits of the last word is
// clamped to the size, so no last-word masking is needed.
#include <norix/bitops.h>
#include <norix/bitmap.h>
#include <norix/kernel.h>

namespace {

template <typename Fetch>
inline unsigned long find_first(unsigned long size, Fetch fetch)
{
    for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
        unsigned long val = fetch(idx);
        if (val)
            return min(idx * BITS_PER_LONG + __ffs(val), size);
    }
    return size;
}

template <typename Fetch>
inline unsigned long find_next(unsigned long size, unsigned long start, Fetch fetch)
{
    if (unlikely(start >= size))
        return size;
    unsigned long idx = start / BITS_PER_LONG;
    unsigned long val = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
    while (!val) {
        idx++;
        if (idx * BITS_PER_LONG >= size)
            return size;
        val = fetch(idx);
    }
    return min(idx * BITS_PER_LONG + __ffs(val), size);
}

template <typename Fetch>
inline unsigned long find_nth(unsigned long size, unsigned long n, Fetch fetch)
{
    unsigned long idx, val = 0, w;
    for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
        if (idx * BITS_PER_LONG + n >= size)
            return size;
        val = fetch(idx);
        w = hweight_long(val);
        if (w > n)
            goto found;
        n -= w;
    }
    if (size % BITS_PER_LONG) {
        val = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
        if (hweight_long(val) > n)
            goto found;
    }
    return size;
found:
    return min(idx * BITS_PER_LONG + fns(val, n), size);
}

} // namespace

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_first(size, [=](unsigned long i) { return addr[i]; });
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_first(size, [=](unsigned long i) { return ~addr[i]; });
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start)
{
    return find_next(size, start, [=](unsigned long i) { return addr[i]; });
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long start)
{
    return find_next(size, start, [=](unsigned long i) { return ~addr[i]; });
}

unsigned long _find_first_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size)
{
    return find_first(size, [=](unsigned long i) { return a1[i] & a2[i]; });
}

unsigned long _find_next_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                 unsigned long start)
{
    return find_next(size, start, [=](unsigned long i) { return a1[i] & a2[i]; });
}

unsigned long _find_next_andnot_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                    unsigned long start)
{
    return find_next(size, start, [=](unsigned long i) { return a1[i] & ~a2[i]; });
}

unsigned long _find_next_or_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                unsigned long start)
{
    return find_next(size, start, [=](unsigned long i) { return a1[i] | a2[i]; });
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (!size)
        return 0;
    unsigned long idx = (size - 1) / BITS_PER_LONG;
    unsigned long val = addr[idx] & BITMAP_LAST_WORD_MASK(size);
    for (;;) {
        if (val)
            return idx * BITS_PER_LONG + __fls(val);
        if (!idx)
            return size;
        val = addr[--idx];
    }
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
    return find_nth(size, n, [=](unsigned long i) { return addr[i]; });
}

unsigned long __find_nth_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                 unsigned long n)
{
    return find_nth(size, n, [=](unsigned long i) { return a1[i] & a2[i]; });
}

unsigned long __find_nth_andnot_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                    unsigned long n)
{
    return find_nth(size, n, [=](unsigned long i) { return a1[i] & ~a2[i]; });
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *a1, const unsigned long *a2,
                                        const unsigned long *a3, unsigned long size, unsigned long n)
{
    return find_nth(size, n, [=](unsigned long i) { return a1[i] & a2[i] & ~a3[i]; });
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset)
{
    offset = find_next_bit(addr, size, offset);
    if (offset == size)
        return size;
    offset = round_down(offset, 8);
    *clump = bitmap_get_value8(addr, offset);
    return offset;
}
