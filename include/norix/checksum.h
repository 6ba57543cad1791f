#pragma once
// Combining 32-bit one's-complement partial sums (RFC 1071): the carry out
// of bit 31 is added back in, and a block summed at an odd byte offset of
// the whole is rotated by 8 bits before it joins.
#include <norix/types.h>
#include <norix/bitops.h>
#include <asm/checksum.h>

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}

static inline __wsum csum_shift(__wsum sum, size_t offset) { return (offset & 1) ? ror32(sum, 8) : sum; }

static inline __wsum csum_block_add(__wsum csum, __wsum csum2, size_t offset)
{
    return csum_add(csum, csum_shift(csum2, offset));
}

// Copy from user memory and sum; 0 after a fault or for a range outside
// user space (a successful sum is never 0).
__wsum csum_and_copy_from_user(const void *src, void *dst, int len);
