// CRC-16 and CRC-32 against published check values, the RFC 3720 CRC-32C
// vectors and zlib's CRC-32 (the cksum tool is a real-peer test).
#include <zlib.h>
#include <gtest/gtest.h>
#include <norix/crc16.h>
#include <norix/crc32.h>
#include <cstdio>
#include <string>
#include <vector>
#include <random>

namespace {

const u8 check[] = "123456789";

TEST(Crc, CheckValues)
{
    EXPECT_EQ(~crc32_le(~0u, check, 9), 0xcbf43926u);
    EXPECT_EQ(~__crc32c_le(~0u, check, 9), 0xe3069283u);
    EXPECT_EQ(~crc32_be(~0u, check, 9), 0xfc891918u);
    EXPECT_EQ(crc32_be(~0u, check, 9), 0x0376e6e7u); // no final complement
    EXPECT_EQ(crc16(0, check, 9), 0xbb3d);
    EXPECT_EQ(crc16(0xffff, check, 9), 0x4b37); // same polynomial, all-ones start
    EXPECT_EQ(crc32_le_base(~0u, check, 9), crc32_le(~0u, check, 9));
    EXPECT_EQ(__crc32c_le_base(~0u, check, 9), __crc32c_le(~0u, check, 9));
    EXPECT_EQ(crc32_be_base(~0u, check, 9), crc32_be(~0u, check, 9));
}

TEST(Crc, ZeroLengthKeepsCrc)
{
    for (u32 v : { 0u, 1u, 0xdeadbeefu, ~0u }) {
        EXPECT_EQ(crc32_le(v, check, 0), v);
        EXPECT_EQ(__crc32c_le(v, check, 0), v);
        EXPECT_EQ(crc32_be(v, check, 0), v);
        EXPECT_EQ(crc32_le_shift(v, 0), v);
        EXPECT_EQ(__crc32c_le_shift(v, 0), v);
        EXPECT_EQ(crc16((u16)v, check, 0), (u16)v);
    }
}

// RFC 3720 appendix B.4: the stored CRC bytes read as a little-endian word.
TEST(Crc, Crc32cRfc3720)
{
    u8 buf[48];
    auto c = [&](size_t n) { return ~__crc32c_le(~0u, buf, n); };
    memset(buf, 0, 32);
    EXPECT_EQ(c(32), 0x8a9136aau);
    memset(buf, 0xff, 32);
    EXPECT_EQ(c(32), 0x62a8ab43u);
    for (int i = 0; i < 32; i++)
        buf[i] = i;
    EXPECT_EQ(c(32), 0x46dd794eu);
    for (int i = 0; i < 32; i++)
        buf[i] = 31 - i;
    EXPECT_EQ(c(32), 0x113fdb5cu);
    const u8 pdu[48] = { 0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                         0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 };
    memcpy(buf, pdu, 48);
    EXPECT_EQ(c(48), 0xd9963a56u);
}

// Bit-at-a-time references, independent of the tables.
u32 ref_le(u32 crc, const u8 *p, size_t n, u32 poly)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}
u32 ref_be(u32 crc, const u8 *p, size_t n)
{
    while (n--) {
        crc ^= (u32)*p++ << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
    }
    return crc;
}

TEST(Crc, EveryAlignmentAndShortLength)
{
    alignas(8) u8 buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = (u8)(i * 37 + 11);
    for (int off = 0; off < 4; off++)
        for (size_t len = 0; len <= 16; len++) {
            const u8 *p = buf + off;
            SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
            EXPECT_EQ(crc32_le(0x12345678, p, len), ref_le(0x12345678, p, len, 0xedb88320));
            EXPECT_EQ(__crc32c_le(0x12345678, p, len), ref_le(0x12345678, p, len, 0x82f63b78));
            EXPECT_EQ(crc32_be(0x12345678, p, len), ref_be(0x12345678, p, len));
        }
}

TEST(Crc, MatchesZlibAndRunsInPieces)
{
    std::mt19937 rng(7);
    std::vector<u8> data(100001);
    for (auto &b : data)
        b = rng();
    for (size_t len : { 1u, 7u, 8u, 9u, 4095u, 100000u }) { // from an odd address
        u32 want = crc32(0, data.data() + 1, len); // zlib inverts on both ends
        EXPECT_EQ(~crc32_le(~0u, data.data() + 1, len), want) << len;
    }
    // Pieces of any size give the same running CRC.
    u32 whole = crc32_le(~0u, data.data(), data.size());
    u32 run = ~0u;
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1021 + 1)
        run = crc32_le(run, data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(run, whole);
}

TEST(Crc, ShiftEqualsAppendingZeros)
{
    std::vector<u8> zeros(1000000, 0);
    for (size_t len : { 1u, 3u, 4u, 5u, 1000000u })
        for (u32 v : { 0x1u, 0xcbf43926u, 0x80000000u }) {
            EXPECT_EQ(crc32_le_shift(v, len), crc32_le(v, zeros.data(), len)) << len;
            EXPECT_EQ(__crc32c_le_shift(v, len), __crc32c_le(v, zeros.data(), len)) << len;
        }
    // Combining the CRCs of two pieces.
    const u8 *a = check, *b = check + 4;
    u32 whole = __crc32c_le(~0u, check, 9);
    EXPECT_EQ(__crc32c_le_shift(__crc32c_le(~0u, a, 4), 5) ^ __crc32c_le(0, b, 5), whole);
}

} // namespace
