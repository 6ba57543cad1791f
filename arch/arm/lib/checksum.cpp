// Internet checksum primitives. Sums are taken over little-endian
// halfwords in memory order from the buffer's start, so the folded result
// is the same whatever the buffer's alignment.
#include <asm/checksum.h>
#include <norix/string.h>

static u32 add32_with_carry(u32 a, u32 b)
{
    u64 s = (u64)a + b;
    return (u32)s + (u32)(s >> 32);
}

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
    auto *p = static_cast<const u8 *>(buff);
    u64 acc = sum;
    for (; len >= 2; len -= 2, p += 2)
        acc += (u32)p[0] | ((u32)p[1] << 8);
    if (len > 0)
        acc += p[0];
    // Fold the carries of the 64-bit accumulator back in.
    u32 folded = add32_with_carry((u32)acc, (u32)(acc >> 32));
    return folded;
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
{
    memcpy(dst, src, len);
    return csum_partial(dst, len, 0xffffffffu);
}

__wsum __csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, __wsum sum)
{
    u32 words[4];
    u32 acc = add32_with_carry(len, proto);
    memcpy(words, daddr, 16);
    for (u32 w : words)
        acc = add32_with_carry(acc, w);
    memcpy(words, saddr, 16);
    for (u32 w : words)
        acc = add32_with_carry(acc, w);
    return add32_with_carry(acc, sum);
}
