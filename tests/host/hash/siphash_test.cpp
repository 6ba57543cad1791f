// SipHash-2-4 against published vectors (the comparison with openssl over
// every length is a real-peer test); HalfSipHash-1-3 against a plain
// transcription of the reference construction with those round counts.
#include <gtest/gtest.h>
#include <norix/siphash.h>
#include <cstring>
#include <vector>

namespace {

const siphash_key_t test_key = { { 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL } };
const hsiphash_key_t test_hkey = { { 0x03020100UL, 0x07060504UL } };

u8 msg[300];
struct init_msg {
    init_msg()
    {
        for (int i = 0; i < 300; i++)
            msg[i] = (u8)i;
    }
} init_msg_once;

TEST(SipHash, PublishedVectors)
{
    EXPECT_EQ(__siphash_unaligned(msg, 0, &test_key), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(__siphash_unaligned(msg, 1, &test_key), 0x74f839c593dc67fdULL);
    EXPECT_EQ(__siphash_unaligned(msg, 63, &test_key), 0x958a324ceb064572ULL);
    for (size_t n = 0; n < 64; n++) {
        // Every alignment reads the same words.
        u8 shifted[80];
        memcpy(shifted + 3, msg, n);
        EXPECT_EQ(__siphash_unaligned(shifted + 3, n, &test_key), __siphash_unaligned(msg, n, &test_key)) << n;
    }
}

TEST(SipHash, LengthByteWrapsAt256)
{
    // Only the low 8 bits of the length enter the final word: a 256-byte
    // message differs from the 0-byte one only through its data words.
    u64 h256 = __siphash_unaligned(msg, 256, &test_key);
    EXPECT_NE(h256, __siphash_unaligned(msg, 0, &test_key));
    EXPECT_NE(h256, __siphash_unaligned(msg, 255, &test_key));
}

template <typename... W>
std::vector<u8> le_bytes(W... w)
{
    std::vector<u8> out;
    auto put = [&](auto x) {
        for (size_t i = 0; i < sizeof(x); i++)
            out.push_back((u8)(x >> (8 * i)));
    };
    (put(w), ...);
    return out;
}

TEST(SipHash, WordFormsEqualBufferForm)
{
    const u64 a = 0x0123456789abcdefULL, b = 0xfedcba9876543210ULL, c = 0x1122334455667788ULL,
              d = 0x99aabbccddeeff00ULL;
    const u32 x = 0xdeadbeef, y = 0x01020304, z = 0xa5a5a5a5, w = 0x7f000001;
    auto buf = [](const std::vector<u8> &v) { return __siphash_unaligned(v.data(), v.size(), &test_key); };
    EXPECT_EQ(siphash_1u64(a, &test_key), buf(le_bytes(a)));
    EXPECT_EQ(siphash_2u64(a, b, &test_key), buf(le_bytes(a, b)));
    EXPECT_EQ(siphash_3u64(a, b, c, &test_key), buf(le_bytes(a, b, c)));
    EXPECT_EQ(siphash_4u64(a, b, c, d, &test_key), buf(le_bytes(a, b, c, d)));
    EXPECT_EQ(siphash_1u32(x, &test_key), buf(le_bytes(x)));
    EXPECT_EQ(siphash_2u32(x, y, &test_key), buf(le_bytes(x, y)));
    EXPECT_EQ(siphash_3u32(x, y, z, &test_key), buf(le_bytes(x, y, z)));
    EXPECT_EQ(siphash_4u32(x, y, z, w, &test_key), buf(le_bytes(x, y, z, w)));

    auto hbuf = [](const std::vector<u8> &v) { return __hsiphash_unaligned(v.data(), v.size(), &test_hkey); };
    EXPECT_EQ(hsiphash_1u32(x, &test_hkey), hbuf(le_bytes(x)));
    EXPECT_EQ(hsiphash_2u32(x, y, &test_hkey), hbuf(le_bytes(x, y)));
    EXPECT_EQ(hsiphash_3u32(x, y, z, &test_hkey), hbuf(le_bytes(x, y, z)));
    EXPECT_EQ(hsiphash_4u32(x, y, z, w, &test_hkey), hbuf(le_bytes(x, y, z, w)));
}

// The reference HalfSipHash construction, written out with its own rounds
// counts as parameters.
u32 ref_halfsiphash(const u8 *in, size_t inlen, const u8 k[8], int crounds, int drounds)
{
    auto rotl = [](u32 x, int b) { return (x << b) | (x >> (32 - b)); };
    auto u8to32 = [](const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; };
    u32 v0 = 0, v1 = 0, v2 = 0x6c796765, v3 = 0x74656462;
    u32 k0 = u8to32(k), k1 = u8to32(k + 4);
    v3 ^= k1;
    v2 ^= k0;
    v1 ^= k1;
    v0 ^= k0;
    auto sipround = [&] {
        v0 += v1; v1 = rotl(v1, 5); v1 ^= v0; v0 = rotl(v0, 16);
        v2 += v3; v3 = rotl(v3, 8); v3 ^= v2; v0 += v3;
        v3 = rotl(v3, 7); v3 ^= v0; v2 += v1; v1 = rotl(v1, 13);
        v1 ^= v2; v2 = rotl(v2, 16);
    };
    const u8 *end = in + inlen - (inlen % 4);
    for (; in != end; in += 4) {
        u32 m = u8to32(in);
        v3 ^= m;
        for (int i = 0; i < crounds; i++)
            sipround();
        v0 ^= m;
    }
    u32 b = (u32)inlen << 24;
    for (int i = (int)(inlen & 3) - 1; i >= 0; i--)
        b |= (u32)in[i] << (8 * i);
    v3 ^= b;
    for (int i = 0; i < crounds; i++)
        sipround();
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < drounds; i++)
        sipround();
    return v1 ^ v3;
}

TEST(HalfSipHash, MatchesReferenceConstruction)
{
    const u8 k[8] = { 0, 1, 2, 3, 4, 5, 6, 7 };
    for (size_t n = 0; n < 64; n++)
        EXPECT_EQ(__hsiphash_unaligned(msg, n, &test_hkey), ref_halfsiphash(msg, n, k, 1, 3)) << n;
    EXPECT_EQ(__hsiphash_unaligned(msg, 256, &test_hkey), ref_halfsiphash(msg, 256, k, 1, 3));
    // Lengths either side of the word boundary, from an odd address.
    for (size_t n : { 3u, 4u, 5u })
        EXPECT_EQ(__hsiphash_unaligned(msg + 1, n, &test_hkey), ref_halfsiphash(msg + 1, n, k, 1, 3)) << n;
}

} // namespace
