// Whole-bitmap operations, range setting, shifting and cutting, region
// allocation, bit remapping and the bitmap allocators.
#include <norix/bitmap.h>
#include <norix/kernel.h>
#include <norix/slab.h>

namespace {

constexpr unsigned int lim_full(unsigned int nbits) { return nbits / BITS_PER_LONG; }

// Apply `op` to every whole word, then to the partial last word with its
// tail masked off; stop at the first word for which `op` says so.
template <typename Op>
inline bool each_word_masked(unsigned int nbits, Op op)
{
    unsigned int k, lim = lim_full(nbits);
    for (k = 0; k < lim; k++)
        if (op(k, ~0UL))
            return true;
    if (nbits % BITS_PER_LONG)
        return op(k, BITMAP_LAST_WORD_MASK(nbits));
    return false;
}

} // namespace

bool __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    return !each_word_masked(nbits, [=](unsigned int k, unsigned long m) { return ((b1[k] ^ b2[k]) & m) != 0; });
}

bool __bitmap_or_equal(const unsigned long *b1, const unsigned long *b2, const unsigned long *b3,
                       unsigned int nbits)
{
    return !each_word_masked(nbits, [=](unsigned int k, unsigned long m) {
        return (((b1[k] | b2[k]) ^ b3[k]) & m) != 0;
    });
}

bool __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    return each_word_masked(nbits, [=](unsigned int k, unsigned long m) { return (b1[k] & b2[k] & m) != 0; });
}

bool __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    return !each_word_masked(nbits, [=](unsigned int k, unsigned long m) { return (b1[k] & ~b2[k] & m) != 0; });
}

unsigned int __bitmap_weight(const unsigned long *b, unsigned int nbits)
{
    unsigned int w = 0;
    each_word_masked(nbits, [&](unsigned int k, unsigned long m) {
        w += hweight_long(b[k] & m);
        return false;
    });
    return w;
}

unsigned int __bitmap_weight_and(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    unsigned int w = 0;
    each_word_masked(nbits, [&](unsigned int k, unsigned long m) {
        w += hweight_long(b1[k] & b2[k] & m);
        return false;
    });
    return w;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    unsigned long result = 0;
    each_word_masked(nbits, [&](unsigned int k, unsigned long m) {
        result |= (dst[k] = b1[k] & b2[k] & m);
        return false;
    });
    return result != 0;
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    unsigned long result = 0;
    each_word_masked(nbits, [&](unsigned int k, unsigned long m) {
        result |= (dst[k] = b1[k] & ~b2[k] & m);
        return false;
    });
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = b1[k] | b2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = b1[k] ^ b2[k];
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
                      const unsigned long *mask, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_set >= 0) {
        *p++ |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
    }
    if (len)
        *p |= mask_to_set & BITMAP_LAST_WORD_MASK(size);
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_clear >= 0) {
        *p++ &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
    }
    if (len)
        *p &= ~(mask_to_clear & BITMAP_LAST_WORD_MASK(size));
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
    unsigned int k, lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

    // Source bits beyond nbits must not move down into the bitmap.
    auto word = [&](unsigned int i) { return i == lim - 1 ? src[i] & mask : src[i]; };
    for (k = 0; off + k < lim; k++) {
        unsigned long upper = 0, lower;
        if (rem && off + k + 1 < lim)
            upper = word(off + k + 1) << (BITS_PER_LONG - rem);
        lower = word(off + k) >> rem;
        dst[k] = lower | upper;
    }
    if (off)
        memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
    int k;
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

    for (k = (int)lim - (int)off - 1; k >= 0; k--) {
        unsigned long lower = 0, upper;
        // Walking down lets dst and src be the same bitmap.
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    if (off)
        memset(dst, 0, min(off, lim) * sizeof(unsigned long));
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits)
{
    const unsigned int len = BITS_TO_LONGS(nbits);

    if (dst != src)
        memmove(dst, src, len * sizeof(unsigned long));
    if (first >= nbits || !cut)
        return;
    // Clear the tail first: tail bits moving down would otherwise land in
    // the top bits, which must come out clear.
    if (nbits % BITS_PER_LONG)
        dst[len - 1] &= BITMAP_LAST_WORD_MASK(nbits);
    if (cut >= nbits - first) {
        __bitmap_clear(dst, first, nbits - first);
        return;
    }

    // BITS_PER_LONG bits from bit `pos`; bits past the end read as 0.
    // Reading only at or above the word being written keeps this correct
    // when working in place.
    auto fetch = [&](u64 pos) -> unsigned long {
        u64 w = pos / BITS_PER_LONG;
        unsigned int r = pos % BITS_PER_LONG;
        unsigned long lo = w < len ? dst[w] : 0;
        unsigned long hi = (r && w + 1 < len) ? dst[w + 1] : 0;
        return (lo >> r) | (r ? hi << (BITS_PER_LONG - r) : 0);
    };
    unsigned int i = first / BITS_PER_LONG;
    unsigned long keep = dst[i] & ~BITMAP_FIRST_WORD_MASK(first);
    dst[i] = keep | (fetch((u64)i * BITS_PER_LONG + cut) & BITMAP_FIRST_WORD_MASK(first));
    for (i++; i < len; i++)
        dst[i] = fetch((u64)i * BITS_PER_LONG + cut);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset)
{
    unsigned long index, end, i;
again:
    index = find_next_zero_bit(map, size, start);
    index = __ALIGN_MASK(index + align_offset, align_mask) - align_offset;
    end = index + nr;
    if (end > size)
        return end;
    i = find_next_bit(map, end, index);
    if (i < end) {
        start = i + 1;
        goto again;
    }
    return index;
}

// One operation on the region of 2^order bits at pos, which must be
// aligned to its own size.
static int reg_op(unsigned long *bitmap, unsigned int pos, int order, int reg_op)
{
    unsigned int nbits_reg = 1U << order;
    unsigned int index = pos / BITS_PER_LONG;
    unsigned int offset = pos % BITS_PER_LONG;
    unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    unsigned int nbitsinlong = min(nbits_reg, (unsigned int)BITS_PER_LONG);
    unsigned long mask = (1UL << (nbitsinlong - 1));

    mask += mask - 1;
    mask <<= offset;
    switch (reg_op) {
    case REG_OP_ISFREE:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return 0;
        return 1;
    case REG_OP_ALLOC:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        break;
    case REG_OP_RELEASE:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        break;
    }
    return 0;
}

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
    unsigned int pos, end;

    for (pos = 0; (end = pos + (1U << order)) <= bits; pos = end) {
        if (!reg_op(bitmap, pos, order, REG_OP_ISFREE))
            continue;
        reg_op(bitmap, pos, order, REG_OP_ALLOC);
        return pos;
    }
    return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
    if (!reg_op(bitmap, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    reg_op(bitmap, pos, order, REG_OP_ALLOC);
    return 0;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
    reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
    if (pos >= nbits || !test_bit(pos, buf))
        return -1;
    return bitmap_weight(buf, pos);
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
    int w = bitmap_weight(new_, bits);
    int n = bitmap_pos_to_ord(old, oldbit, bits);

    if (n < 0 || w == 0)
        return oldbit;
    return find_nth_bit(new_, bits, n % w);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_, unsigned int nbits)
{
    unsigned int oldbit, w;

    // Remapping in place would read bits this loop has already moved.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);

    w = bitmap_weight(new_, nbits);
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, oldbit, nbits);

        if (n < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(find_nth_bit(new_, nbits, n % w), dst);
    }
}

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits)
{
    int n;

    for (n = nbits; n > 0; n -= 64) {
        u64 val = *buf++;
        *bitmap++ = (unsigned long)val;
        if constexpr (BITS_PER_LONG == 32) {
            if (n > 32)
                *bitmap++ = (unsigned long)(val >> 32);
        }
    }
    // Clear the tail bits of the last word written.
    if (nbits % BITS_PER_LONG)
        bitmap[-1] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits)
{
    const unsigned long *end = bitmap + BITS_TO_LONGS(nbits);

    while (bitmap < end) {
        *buf = *bitmap++;
        if constexpr (BITS_PER_LONG == 32) {
            if (bitmap < end)
                *buf |= (u64)(*bitmap++) << 32;
        }
        buf++;
    }
    if (nbits % 64)
        buf[-1] &= GENMASK_ULL((nbits - 1) % 64, 0);
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// One memory node: the node only names where the caller would like it.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
    return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
    kfree(bitmap);
}
