#pragma once
// Bit search in bitmaps. Every search returns `size` when no bit
// qualifies, and never a value above `size`. Bitmaps of one word whose size
// is a compile-time constant are searched inline.
#include <norix/bitops.h>
#include <norix/kernel.h>

#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
#define small_const_nbits(nbits) (__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

// The single-bitmap searches. The architecture may provide faster ones.
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long start);

unsigned long _find_first_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size);
unsigned long _find_next_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                 unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                    unsigned long start);
unsigned long _find_next_or_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                unsigned long start);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *a1, const unsigned long *a2, unsigned long size,
                                    unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *a1, const unsigned long *a2,
                                        const unsigned long *a3, unsigned long size, unsigned long n);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset);

// The n-th set bit (n = 0 is the lowest) of a single word; BITS_PER_LONG if
// there are not that many.
static inline unsigned long fns(unsigned long word, unsigned int n)
{
    while (word && n--)
        word &= word - 1;
    return word ? __ffs(word) : BITS_PER_LONG;
}

static __always_inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                                   unsigned long offset)
{
    if (small_const_nbits(size)) {
        if (unlikely(offset >= size))
            return size;
        unsigned long val = *addr & GENMASK(size - 1, offset);
        return val ? __ffs(val) : size;
    }
    return _find_next_bit(addr, size, offset);
}

static __always_inline unsigned long find_next_and_bit(const unsigned long *a1, const unsigned long *a2,
                                                       unsigned long size, unsigned long offset)
{
    if (small_const_nbits(size)) {
        if (unlikely(offset >= size))
            return size;
        unsigned long val = *a1 & *a2 & GENMASK(size - 1, offset);
        return val ? __ffs(val) : size;
    }
    return _find_next_and_bit(a1, a2, size, offset);
}

static __always_inline unsigned long find_next_andnot_bit(const unsigned long *a1, const unsigned long *a2,
                                                          unsigned long size, unsigned long offset)
{
    if (small_const_nbits(size)) {
        if (unlikely(offset >= size))
            return size;
        unsigned long val = *a1 & ~*a2 & GENMASK(size - 1, offset);
        return val ? __ffs(val) : size;
    }
    return _find_next_andnot_bit(a1, a2, size, offset);
}

static __always_inline unsigned long find_next_or_bit(const unsigned long *a1, const unsigned long *a2,
                                                      unsigned long size, unsigned long offset)
{
    if (small_const_nbits(size)) {
        if (unlikely(offset >= size))
            return size;
        unsigned long val = (*a1 | *a2) & GENMASK(size - 1, offset);
        return val ? __ffs(val) : size;
    }
    return _find_next_or_bit(a1, a2, size, offset);
}

static __always_inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                                        unsigned long offset)
{
    if (small_const_nbits(size)) {
        if (unlikely(offset >= size))
            return size;
        unsigned long val = *addr | ~GENMASK(size - 1, offset);
        return val == ~0UL ? size : ffz(val);
    }
    return _find_next_zero_bit(addr, size, offset);
}

static __always_inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    if (small_const_nbits(size)) {
        unsigned long val = *addr & GENMASK(size - 1, 0);
        return val ? __ffs(val) : size;
    }
    return _find_first_bit(addr, size);
}

static __always_inline unsigned long find_first_and_bit(const unsigned long *a1, const unsigned long *a2,
                                                        unsigned long size)
{
    if (small_const_nbits(size)) {
        unsigned long val = *a1 & *a2 & GENMASK(size - 1, 0);
        return val ? __ffs(val) : size;
    }
    return _find_first_and_bit(a1, a2, size);
}

static __always_inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    if (small_const_nbits(size)) {
        unsigned long val = *addr | ~GENMASK(size - 1, 0);
        return val == ~0UL ? size : ffz(val);
    }
    return _find_first_zero_bit(addr, size);
}

static __always_inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (small_const_nbits(size)) {
        unsigned long val = *addr & GENMASK(size - 1, 0);
        return val ? __fls(val) : size;
    }
    return _find_last_bit(addr, size);
}

static __always_inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
                                                  unsigned long n)
{
    if (n >= size)
        return size;
    if (small_const_nbits(size)) {
        unsigned long val = *addr & GENMASK(size - 1, 0);
        return val ? min(fns(val, n), size) : size;
    }
    return __find_nth_bit(addr, size, n);
}

static __always_inline unsigned long find_nth_and_bit(const unsigned long *a1, const unsigned long *a2,
                                                      unsigned long size, unsigned long n)
{
    if (n >= size)
        return size;
    if (small_const_nbits(size)) {
        unsigned long val = *a1 & *a2 & GENMASK(size - 1, 0);
        return val ? min(fns(val, n), size) : size;
    }
    return __find_nth_and_bit(a1, a2, size, n);
}

static __always_inline unsigned long find_nth_andnot_bit(const unsigned long *a1, const unsigned long *a2,
                                                         unsigned long size, unsigned long n)
{
    if (n >= size)
        return size;
    if (small_const_nbits(size)) {
        unsigned long val = *a1 & ~*a2 & GENMASK(size - 1, 0);
        return val ? min(fns(val, n), size) : size;
    }
    return __find_nth_andnot_bit(a1, a2, size, n);
}

static __always_inline unsigned long find_nth_and_andnot_bit(const unsigned long *a1, const unsigned long *a2,
                                                             const unsigned long *a3, unsigned long size,
                                                             unsigned long n)
{
    if (n >= size)
        return size;
    if (small_const_nbits(size)) {
        unsigned long val = *a1 & *a2 & ~*a3 & GENMASK(size - 1, 0);
        return val ? min(fns(val, n), size) : size;
    }
    return __find_nth_and_andnot_bit(a1, a2, a3, size, n);
}

#define for_each_set_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_bit_from(bit, addr, size) \
    for (; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit_from(bit, addr, size) \
    for (; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_and_bit(bit, addr1, addr2, size) \
    for ((bit) = 0; (bit) = find_next_and_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_andnot_bit(bit, addr1, addr2, size) \
    for ((bit) = 0; (bit) = find_next_andnot_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_or_bit(bit, addr1, addr2, size) \
    for ((bit) = 0; (bit) = find_next_or_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
// Each 8-bit clump that holds a set bit, with its value in `clump`.
#define for_each_set_clump8(start, clump, bits, size)                 \
    for ((start) = find_next_clump8(&(clump), (bits), (size), 0);     \
         (start) < (size);                                            \
         (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
