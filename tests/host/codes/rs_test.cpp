// Reed-Solomon: codec sharing, round trips with errors and erasures up to
// the code's limit, and refusal beyond it.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/errno.h>
#include <norix/rslib.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr int NROOTS = 8;

struct Block {
    std::vector<u8> data;
    std::vector<u16> par;
};

Block encoded(rs_control *rs, std::mt19937 &rng, int len)
{
    Block b{ std::vector<u8>(len), std::vector<u16>(NROOTS, 0) };
    for (auto &x : b.data)
        x = rng();
    EXPECT_EQ(encode_rs8(rs, b.data.data(), len, b.par.data(), 0), 0);
    return b;
}

// Flips n distinct symbols (data and parity alike); returns their positions.
std::vector<int> corrupt(Block &b, std::mt19937 &rng, int n)
{
    int total = b.data.size() + NROOTS;
    std::set<int> pos;
    while ((int)pos.size() < n)
        pos.insert(rng() % total);
    for (int p : pos) {
        u8 flip = rng() % 255 + 1;
        if (p < (int)b.data.size())
            b.data[p] ^= flip;
        else
            b.par[p - b.data.size()] ^= flip;
    }
    return { pos.begin(), pos.end() };
}

class ReedSolomon : public ::testing::Test {
protected:
    rs_control *rs = nullptr;
    void SetUp() override { rs = init_rs(8, 0x11d, 0, 1, NROOTS); ASSERT_NE(rs, nullptr); }
    void TearDown() override { free_rs(rs); }
};

TEST_F(ReedSolomon, CorrectsUpToHalfTheRootsInErrors)
{
    std::mt19937 rng(11);
    for (int len : { 1, 50, 255 - NROOTS }) {
        for (int nerr = 0; nerr <= NROOTS / 2; nerr++) {
            Block good = encoded(rs, rng, len), b = good;
            corrupt(b, rng, nerr);
            int r = decode_rs8(rs, b.data.data(), b.par.data(), len, nullptr, 0, nullptr, 0, nullptr);
            EXPECT_EQ(r, nerr) << "len " << len;
            EXPECT_EQ(b.data, good.data);
            EXPECT_EQ(b.par, good.par);
        }
    }
}

TEST_F(ReedSolomon, ErasuresAndMixedErrors)
{
    std::mt19937 rng(12);
    const int len = 100;
    // e errors and E erasures are correctable while 2e + E <= nroots.
    for (auto [nerr, neras] : std::vector<std::pair<int, int>>{ { 0, 8 }, { 0, 5 }, { 1, 6 }, { 2, 4 }, { 3, 2 } }) {
        Block good = encoded(rs, rng, len), b = good;
        std::vector<int> pos = corrupt(b, rng, nerr + neras);
        std::shuffle(pos.begin(), pos.end(), rng);
        std::vector<int> eras(pos.begin(), pos.begin() + neras);
        eras.resize(NROOTS);
        int r = decode_rs8(rs, b.data.data(), b.par.data(), len, nullptr, neras, eras.data(), 0, nullptr);
        EXPECT_EQ(r, nerr + neras) << nerr << " errors, " << neras << " erasures";
        EXPECT_EQ(b.data, good.data);
        EXPECT_EQ(b.par, good.par);
    }
    // Asking for corrections instead: positions and values, data untouched.
    Block good = encoded(rs, rng, len), b = good;
    b.data[7] ^= 0x5a;
    b.par[2] ^= 0x01;
    int eras[NROOTS] = {};
    u16 corr[NROOTS] = {};
    Block before = b;
    ASSERT_EQ(decode_rs8(rs, b.data.data(), b.par.data(), len, nullptr, 0, eras, 0, corr), 2);
    EXPECT_EQ(b.data, before.data);
    std::set<std::pair<int, int>> got = { { eras[0], corr[0] }, { eras[1], corr[1] } };
    EXPECT_EQ(got, (std::set<std::pair<int, int>>{ { 7, 0x5a }, { len + 2, 0x01 } }));
}

TEST_F(ReedSolomon, BeyondTheLimitFailsWithoutTouchingData)
{
    std::mt19937 rng(13);
    int failed = 0, trials = 200;
    for (int i = 0; i < trials; i++) {
        Block b = encoded(rs, rng, 120);
        corrupt(b, rng, NROOTS / 2 + 1 + i % 3);
        Block before = b;
        int r = decode_rs8(rs, b.data.data(), b.par.data(), 120, nullptr, 0, nullptr, 0, nullptr);
        if (r == -EBADMSG) {
            failed++;
            EXPECT_EQ(b.data, before.data);
            EXPECT_EQ(b.par, before.par);
        } else {
            // A miscorrection can only land on another codeword.
            EXPECT_GT(r, 0);
            EXPECT_EQ(decode_rs8(rs, b.data.data(), b.par.data(), 120, nullptr, 0, nullptr, 0, nullptr), 0);
        }
    }
    // With 8 roots a wrong codeword within reach is rare.
    EXPECT_GT(failed, trials * 9 / 10);

    // More erasures than roots is refused outright.
    Block b = encoded(rs, rng, 20);
    int eras[NROOTS + 1] = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };
    b.data[0] ^= 1;
    EXPECT_EQ(decode_rs8(rs, b.data.data(), b.par.data(), 20, nullptr, NROOTS + 1, eras, 0, nullptr), -EBADMSG);
}

TEST_F(ReedSolomon, SyndromesMasksAndLengths)
{
    std::mt19937 rng(14);
    Block b = encoded(rs, rng, 30);
    b.data[3] ^= 0xff;
    Block before = b;
    std::vector<u16> s(NROOTS, rs->codec->nn); // all zero, in index form
    EXPECT_EQ(decode_rs8(rs, b.data.data(), b.par.data(), 30, s.data(), 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(b.data, before.data);

    // Erased media reads as all ones: with that mask it encodes like zeros.
    std::vector<u8> ones(64, 0xff), zeros(64, 0);
    std::vector<u16> p1(NROOTS, 0), p0(NROOTS, 0);
    ASSERT_EQ(encode_rs8(rs, ones.data(), 64, p1.data(), 0xff), 0);
    ASSERT_EQ(encode_rs8(rs, zeros.data(), 64, p0.data(), 0), 0);
    EXPECT_EQ(p1, std::vector<u16>(NROOTS, 0));
    EXPECT_EQ(p1, p0);
    // A masked block decodes and corrects with the same mask.
    ones[10] = 0x0f;
    EXPECT_EQ(decode_rs8(rs, ones.data(), p1.data(), 64, nullptr, 0, nullptr, 0xff, nullptr), 1);
    EXPECT_EQ(ones[10], 0xff);

    // Encoding in pieces equals encoding at once.
    Block whole = encoded(rs, rng, 40);
    std::vector<u16> par(NROOTS, 0);
    ASSERT_EQ(encode_rs8(rs, whole.data.data(), 15, par.data(), 0), 0);
    ASSERT_EQ(encode_rs8(rs, whole.data.data() + 15, 25, par.data(), 0), 0);
    EXPECT_EQ(par, whole.par);

    std::vector<u8> big(256);
    EXPECT_EQ(encode_rs8(rs, big.data(), 255 - NROOTS + 1, par.data(), 0), -ERANGE);
}

TEST(ReedSolomonCodec, SharingAndConstruction)
{
    long live = host_live_allocs();
    rs_control *a = init_rs(8, 0x11d, 0, 1, 6);
    rs_control *b = init_rs(8, 0x11d, 0, 1, 6);
    rs_control *c = init_rs(8, 0x11d, 1, 1, 6);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->codec, b->codec);
    EXPECT_NE(a->codec, c->codec);
    EXPECT_EQ(a->codec->users, 2);
    free_rs(a);
    EXPECT_EQ(b->codec->users, 1);
    free_rs(b);
    free_rs(c);
    free_rs(nullptr);
    EXPECT_EQ(host_live_allocs(), live);

    // A field polynomial that is irreducible but not primitive, and bad
    // parameters.
    EXPECT_EQ(init_rs(8, 0x11b, 0, 1, 6), nullptr);
    EXPECT_EQ(init_rs(0, 0x3, 0, 1, 1), nullptr);
    EXPECT_EQ(init_rs(8, 0x11d, -1, 1, 6), nullptr);
    EXPECT_EQ(init_rs(8, 0x11d, 0, 0, 6), nullptr);
    EXPECT_EQ(init_rs(8, 0x11d, 0, 1, 256), nullptr);
    EXPECT_EQ(init_rs(8, 0x11d, 256, 1, 6), nullptr);
    EXPECT_EQ(host_live_allocs(), live);

    // Allocation failures at each step leave nothing behind.
    for (long n = 0; n < 6; n++) {
        host_fail_alloc_after(n);
        rs_control *r = init_rs(8, 0x11d, 0, 1, 4);
        host_fail_alloc_after(-1);
        free_rs(r);
        EXPECT_EQ(host_live_allocs(), live) << n;
    }

    // A field built by a function (here the same field as 0x11d), another
    // prime and first root, and a 10-bit symbol codec for 8-bit data.
    static auto gf = [](int x) { return x == 0 ? 1 : ((x << 1) & 0x100 ? ((x << 1) ^ 0x11d) : (x << 1)); };
    rs_control *nc = init_rs_non_canonical(8, +gf, 0, 1, 6);
    ASSERT_NE(nc, nullptr);
    for (auto *r : { nc, init_rs(8, 0x187, 112, 11, 32), init_rs(10, 0x409, 0, 1, 6) }) {
        ASSERT_NE(r, nullptr);
        std::mt19937 rng(15);
        int nroots = r->codec->nroots, len = 100;
        std::vector<u8> d(len), good;
        std::vector<u16> p(nroots, 0), pgood;
        for (auto &x : d)
            x = rng();
        ASSERT_EQ(encode_rs8(r, d.data(), len, p.data(), 0), 0);
        good = d;
        pgood = p;
        for (int i = 0; i < nroots / 2; i++)
            d[i * 5] ^= 0x80 | i;
        EXPECT_EQ(decode_rs8(r, d.data(), p.data(), len, nullptr, 0, nullptr, 0, nullptr), nroots / 2);
        EXPECT_EQ(d, good);
        EXPECT_EQ(p, pgood);
        free_rs(r);
    }
    EXPECT_EQ(host_live_allocs(), live);
}

} // namespace
