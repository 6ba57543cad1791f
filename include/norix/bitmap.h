#pragma once
// Bitmaps: arrays of unsigned long used as sets of small integers. Bit n is
// bit n % BITS_PER_LONG of word n / BITS_PER_LONG. Bits of the last word at
// and above nbits are don't-care: the comparing and counting operations
// ignore them, the others compute them like any bit (see each function).
// One-word bitmaps of constant size are handled inline.
#include <norix/bitops.h>
#include <norix/find.h>
#include <norix/string.h>
#include <norix/gfp_types.h>
#include <norix/errno.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// Region operations on 2^order bits aligned to their own size.
enum {
    REG_OP_ISFREE = 0,
    REG_OP_ALLOC = 1,
    REG_OP_RELEASE = 2,
};

// Out-of-line forms (lib/bitmap.cpp).
bool __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
bool __bitmap_or_equal(const unsigned long *b1, const unsigned long *b2, const unsigned long *b3,
                       unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
                      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
bool __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *b, unsigned int nbits);
unsigned int __bitmap_weight_and(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits);

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);
static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

[[nodiscard]] int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);

int bitmap_pos_to_ord(const unsigned long *bitmap, unsigned int pos, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_, unsigned int nbits);

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits);
void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits);

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node);
unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node);
void bitmap_free(const unsigned long *bitmap);

size_t memweight(const void *ptr, size_t bytes);

// Text forms (lib/bitmap-str.cpp).
[[nodiscard]] int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

// ---- inline wrappers --------------------------------------------------

static inline unsigned int bitmap_size(unsigned int nbits)
{
    return BITS_TO_LONGS(nbits) * sizeof(unsigned long);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = 0;
    else
        memset(dst, 0, bitmap_size(nbits));
}

static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = ~0UL;
    else
        memset(dst, 0xff, bitmap_size(nbits));
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = *src;
    else
        memcpy(dst, src, bitmap_size(nbits));
}

// Copy and clear the tail bits of the last word.
static inline void bitmap_copy_clear_tail(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    bitmap_copy(dst, src, nbits);
    if (nbits % BITS_PER_LONG)
        dst[nbits / BITS_PER_LONG] &= BITMAP_LAST_WORD_MASK(nbits);
}

static inline bool bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                              unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return (*dst = *b1 & *b2 & BITMAP_LAST_WORD_MASK(nbits)) != 0;
    return __bitmap_and(dst, b1, b2, nbits);
}

static inline void bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                             unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = *b1 | *b2;
    else
        __bitmap_or(dst, b1, b2, nbits);
}

static inline void bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                              unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = *b1 ^ *b2;
    else
        __bitmap_xor(dst, b1, b2, nbits);
}

static inline bool bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
                                 unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return (*dst = *b1 & ~*b2 & BITMAP_LAST_WORD_MASK(nbits)) != 0;
    return __bitmap_andnot(dst, b1, b2, nbits);
}

static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = ~*src;
    else
        __bitmap_complement(dst, src, nbits);
}

static inline bool bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return !((*b1 ^ *b2) & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_equal(b1, b2, nbits);
}

static inline bool bitmap_or_equal(const unsigned long *b1, const unsigned long *b2, const unsigned long *b3,
                                   unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return !(((*b1 | *b2) ^ *b3) & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_or_equal(b1, b2, b3, nbits);
}

static inline bool bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return ((*b1 & *b2) & BITMAP_LAST_WORD_MASK(nbits)) != 0;
    return __bitmap_intersects(b1, b2, nbits);
}

static inline bool bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return !((*b1 & ~*b2) & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_subset(b1, b2, nbits);
}

static inline bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return !(*src & BITMAP_LAST_WORD_MASK(nbits));
    return find_first_bit(src, nbits) == nbits;
}

static inline bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return !(~*src & BITMAP_LAST_WORD_MASK(nbits));
    return find_first_zero_bit(src, nbits) == nbits;
}

static __always_inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return hweight_long(*src & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_weight(src, nbits);
}

static __always_inline unsigned int bitmap_weight_and(const unsigned long *b1, const unsigned long *b2,
                                                      unsigned int nbits)
{
    if (small_const_nbits(nbits))
        return hweight_long(*b1 & *b2 & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_weight_and(b1, b2, nbits);
}

static __always_inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
    if (__builtin_constant_p(nbits) && nbits == 1)
        __set_bit(start, map);
    else if (small_const_nbits(start + nbits))
        *map |= GENMASK(start + nbits - 1, start);
    else
        __bitmap_set(map, start, nbits);
}

static __always_inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
    if (__builtin_constant_p(nbits) && nbits == 1)
        __clear_bit(start, map);
    else if (small_const_nbits(start + nbits))
        *map &= ~GENMASK(start + nbits - 1, start);
    else
        __bitmap_clear(map, start, nbits);
}

static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                      unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = (*src & BITMAP_LAST_WORD_MASK(nbits)) >> shift;
    else
        __bitmap_shift_right(dst, src, shift, nbits);
}

static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                     unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = (*src << shift) & BITMAP_LAST_WORD_MASK(nbits);
    else
        __bitmap_shift_left(dst, src, shift, nbits);
}

static inline void bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
                                  const unsigned long *mask, unsigned int nbits)
{
    if (small_const_nbits(nbits))
        *dst = (*old & ~*mask) | (*new_ & *mask);
    else
        __bitmap_replace(dst, old, new_, mask, nbits);
}

// The 8 bits of the bitmap starting at a multiple of 8.
static inline unsigned long bitmap_get_value8(const unsigned long *map, unsigned long start)
{
    const unsigned long offset = start % BITS_PER_LONG;
    return (map[BIT_WORD(start)] >> offset) & 0xff;
}
