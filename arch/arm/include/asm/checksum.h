#pragma once
// Internet checksum primitives (RFC 1071 arithmetic): 32-bit partial sums
// with end-around carry, folded to 16 bits by the caller.
#include <norix/types.h>

typedef u32 __wsum;
typedef u16 __sum16;

__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies and sums, starting from 0xffffffff so that the result is never 0.
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len);
__wsum __csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, __wsum sum);

static inline __sum16 csum_fold(__wsum sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__sum16)~sum;
}

// The same from user memory: 0 if a fault occurred (a successful sum
// starts from 0xffffffff and so is never 0).
__wsum csum_partial_copy_from_user(const void *src, void *dst, int len);
