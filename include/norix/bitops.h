#pragma once
// Single-bit operations on arrays of unsigned long, and the bit-scan
// primitives the bitmap and arithmetic code are built on.
//
// set_bit, clear_bit, change_bit are atomic but impose no ordering; the
// test_and_ forms are atomic and fully ordered. The __ forms are plain
// read-modify-write for bitmaps the caller already serialises.
#include <norix/types.h>
#include <norix/compiler.h>

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr) (1ULL << ((nr) % BITS_PER_LONG_LONG))
#define BIT_ULL_WORD(nr) ((nr) / BITS_PER_LONG_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U64(nr) (((nr) + 63) / 64)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr) (((nr) + 7) / 8)

// Bits h..l inclusive, h >= l.
#define GENMASK(h, l) (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) (((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

// ---- bit scans --------------------------------------------------------

// Index of the lowest set bit; undefined for 0.
static __always_inline unsigned int __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; undefined for 0.
static __always_inline unsigned int __fls(unsigned long word) { return BITS_PER_LONG - 1 - __builtin_clzl(word); }
// Index of the lowest clear bit; undefined for ~0UL.
static __always_inline unsigned int ffz(unsigned long word) { return __ffs(~word); }
// 1-based position of the lowest set bit, 0 for 0. Host builds keep the C
// library's, which means the same.
#ifndef __NORIX_HOST__
static __always_inline int ffs(int x) { return __builtin_ffs(x); }
#endif
// 1-based position of the highest set bit, 0 for 0.
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static __always_inline unsigned int __ffs64(u64 word) { return __builtin_ctzll(word); }
static __always_inline unsigned long fls_long(unsigned long l) { return l ? BITS_PER_LONG - __builtin_clzl(l) : 0; }

static __always_inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static __always_inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
static __always_inline u64 rol64(u64 word, unsigned int shift) { return (word << (shift & 63)) | (word >> ((-shift) & 63)); }
static __always_inline u64 ror64(u64 word, unsigned int shift) { return (word >> (shift & 63)) | (word << ((-shift) & 63)); }

// Population counts. The software forms avoid multiplication (no fast
// multiplier is assumed); constants fold at compile time.
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

static __always_inline unsigned int hweight32(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w) : __sw_hweight32(w);
}
static __always_inline unsigned int hweight16(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w & 0xffff) : __sw_hweight16(w);
}
static __always_inline unsigned int hweight8(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w & 0xff) : __sw_hweight8(w);
}
static __always_inline unsigned long hweight64(u64 w)
{
    return __builtin_constant_p(w) ? (unsigned long)__builtin_popcountll(w) : __sw_hweight64(w);
}
static __always_inline unsigned long hweight_long(unsigned long w)
{
    return BITS_PER_LONG == 32 ? hweight32((unsigned int)w) : hweight64(w);
}

// ---- single bits ------------------------------------------------------

static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
// Bit locks: acquire on taking, release on dropping.
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}
// Only for a lock word no other CPU modifies while the lock is held.
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = __atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_RELAXED);
    __atomic_store_n(addr + BIT_WORD(nr), old & ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
static __always_inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return old & BIT_MASK(nr);
}
static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return old & BIT_MASK(nr);
}
static __always_inline bool __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
    return old & BIT_MASK(nr);
}
static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
    return 1UL & (addr[BIT_WORD(nr)] >> (nr & (BITS_PER_LONG - 1)));
}
static __always_inline bool test_bit_acquire(unsigned long nr, const volatile unsigned long *addr)
{
    return 1UL & (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_ACQUIRE) >> (nr & (BITS_PER_LONG - 1)));
}
static __always_inline void assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
    if (value)
        set_bit(nr, addr);
    else
        clear_bit(nr, addr);
}
static __always_inline void __assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
    if (value)
        __set_bit(nr, addr);
    else
        __clear_bit(nr, addr);
}

#include <norix/find.h>
