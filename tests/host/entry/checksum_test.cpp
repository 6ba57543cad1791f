// Internet checksums: the folded result does not depend on the buffer's
// alignment and matches a plain RFC 1071 sum; the copying form starts at
// 0xffffffff.
#include <asm/checksum.h>
#include <gtest/gtest.h>
#include <cstring>

namespace {

// Reference: big-endian 16-bit words, ones'-complement sum, complemented.
u16 rfc1071(const u8 *p, int len)
{
    u32 s = 0;
    for (int i = 0; i + 1 < len; i += 2)
        s += (p[i] << 8) | p[i + 1];
    if (len & 1)
        s += p[len - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

u16 swab16(u16 v) { return (u16)((v << 8) | (v >> 8)); }

TEST(Checksum, SameAtEveryAlignmentAndAsTheReference)
{
    alignas(8) u8 buf[200];
    u8 data[150];
    for (int i = 0; i < 150; i++)
        data[i] = (u8)(i * 37 + 11);
    for (int len : { 0, 1, 2, 7, 8, 9, 33, 150 }) {
        for (int offset = 0; offset < 4; offset++) {
            std::memcpy(buf + offset, data, len);
            u16 folded = csum_fold(csum_partial(buf + offset, len, 0));
            // The sum is over little-endian halfwords: swap to compare.
            EXPECT_EQ(swab16(folded), rfc1071(data, len)) << "len " << len << " offset " << offset;
        }
    }
}

TEST(Checksum, CopyStartsFromAllOnesAndCopies)
{
    u8 src[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, dst[9] = {};
    EXPECT_EQ(csum_partial_copy_nocheck(src, dst, 0), 0xffffffffu);
    __wsum s = csum_partial_copy_nocheck(src, dst, 9);
    EXPECT_EQ(std::memcmp(src, dst, 9), 0);
    EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(src, 9, 0xffffffffu)));
    EXPECT_NE(s, 0u);
}

TEST(Checksum, Ipv6PseudoHeaderAddsEveryWordWithCarry)
{
    u32 saddr[4] = { 0xffffffff, 0xffffffff, 0, 1 }, daddr[4] = { 0x80000000, 0x80000000, 2, 3 };
    // The expected sum, its carries folded back by hand.
    u64 want = 0x0600 + 0x11 + 0x80000000ull + 0x80000000ull + 2 + 3 + 0xffffffffull + 0xffffffffull + 0 + 1 + 5;
    while (want >> 32)
        want = (want & 0xffffffff) + (want >> 32);
    EXPECT_EQ(__csum_ipv6_magic(saddr, daddr, 0x0600, 0x11, 5), (u32)want);
}

} // namespace
