// BLAKE2s against the published vectors, with its buffering rules (the
// last block is held back for finalisation) and the wiping at the end;
// the ChaCha20 block function against the published block vector and its
// counter behaviour.
#include <norix/crypto/blake2s.h>
#include <norix/crypto/chacha.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(Blake2s, Vectors)
{
    u8 key[32], msg[1] = {}, out[32];
    for (int i = 0; i < 32; i++)
        key[i] = i;
    struct {
        const char *in;
        size_t inlen;
        size_t keylen;
        const char *digest;
    } cases[] = {
        { "abc", 3, 0, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982" },
        { "", 0, 0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9" },
        // Keyed with 00..1f.
        { nullptr, 0, 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49" },
    };
    for (auto &c : cases) {
        const u8 *in = c.in ? reinterpret_cast<const u8 *>(c.in) : msg;
        blake2s(out, in, c.keylen ? key : nullptr, 32, c.inlen, c.keylen);
        EXPECT_EQ(hex(out, 32), c.digest) << c.inlen << " " << c.keylen;
    }
}

TEST(Blake2s, PiecewiseEqualsOneShot)
{
    u8 msg[300];
    for (int i = 0; i < 300; i++)
        msg[i] = i * 7;
    u8 whole[32], pieces[32];
    for (size_t len : { 0u, 1u, 63u, 64u, 65u, 128u, 129u, 300u }) {
        blake2s(whole, msg, nullptr, 32, len, 0);
        struct blake2s_state st;
        blake2s_init(&st, 32);
        for (size_t pos = 0, step = 1; pos < len; step = step % 70 + 13) {
            size_t n = std::min(step, len - pos);
            blake2s_update(&st, msg + pos, n);
            pos += n;
        }
        blake2s_final(&st, pieces);
        EXPECT_EQ(hex(whole, 32), hex(pieces, 32)) << len;
    }
}

TEST(Blake2s, LastBlockHeldBackAndStateWiped)
{
    u8 block[64] = {};
    struct blake2s_state st;
    blake2s_init(&st, 32);
    blake2s_update(&st, block, 64);
    EXPECT_EQ(st.buflen, 64u);
    EXPECT_EQ(st.t[0], 0u);
    blake2s_update(&st, block, 1);
    EXPECT_EQ(st.buflen, 1u);
    EXPECT_EQ(st.t[0], 64u);

    // A keyed empty message compresses the key block alone, as the last.
    u8 key[32] = { 1 };
    blake2s_init_key(&st, 32, key, sizeof(key));
    EXPECT_EQ(st.buflen, 64u);
    u8 out[32];
    blake2s_final(&st, out);
    const u8 *raw = reinterpret_cast<const u8 *>(&st);
    for (size_t i = 0; i < sizeof(st); i++)
        ASSERT_EQ(raw[i], 0) << i;

    // A shorter digest is the start of nothing else: its own parameter.
    u8 short_out[16];
    blake2s(short_out, reinterpret_cast<const u8 *>("abc"), nullptr, 16, 3, 0);
    EXPECT_EQ(hex(short_out, 16), "aa4938119b1dc7b87cbad0ffd200d0ae");
}

TEST(Chacha, BlockVectorAndCounter)
{
    // Key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    u32 state[16];
    chacha_init_consts(state);
    for (int i = 0; i < 8; i++)
        state[4 + i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (u32)(4 * i + 3) << 24;
    state[12] = 1;
    state[13] = 0x09000000;
    state[14] = 0x4a000000;
    state[15] = 0;
    u8 stream[64];
    chacha20_block(state, stream);
    EXPECT_EQ(hex(stream, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                               "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ(state[12], 2u);

    // The counter wraps without touching the nonce.
    state[12] = 0xffffffff;
    chacha20_block(state, stream);
    EXPECT_EQ(state[12], 0u);
    EXPECT_EQ(state[13], 0x09000000u);
}

TEST(Chacha, HChachaAndRoundCounts)
{
    // HChaCha20 vector: key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00:31:41:59:27.
    u32 state[16], out[8];
    chacha_init_consts(state);
    for (int i = 0; i < 8; i++)
        state[4 + i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (u32)(4 * i + 3) << 24;
    state[12] = 0x09000000;
    state[13] = 0x4a000000;
    state[14] = 0x00000000;
    state[15] = 0x27594131;
    hchacha_block_generic(state, out, 20);
    u8 bytes[32];
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            bytes[4 * i + j] = out[i] >> (8 * j);
    EXPECT_EQ(hex(bytes, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    // Twelve rounds differ from twenty.
    u8 a[64], b[64];
    u32 s1[16], s2[16];
    memcpy(s1, state, sizeof(s1));
    memcpy(s2, state, sizeof(s2));
    chacha_block_generic(s1, a, 12);
    chacha_block_generic(s2, b, 20);
    EXPECT_NE(hex(a, 64), hex(b, 64));
}

} // namespace
