// LZO1X and LZO-RLE: the compressor's output decoded here, and the decoder
// held to its bounds on damaged streams (lzop's side is a real-peer test).
#include <norix/lzo.h>
#include "peer_tools.h"

using peer::Bytes;
using peer::make_data;

namespace {

Bytes compress(const Bytes &in, bool rle)
{
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    // Exactly the documented worst case, so an overrun shows.
    Bytes out(lzo1x_worst_compress(in.size()));
    size_t out_len = out.size();
    int rc = rle ? lzorle1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data())
                 : lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
    EXPECT_EQ(rc, LZO_E_OK);
    EXPECT_LE(out_len, out.size());
    out.resize(out_len);
    return out;
}

struct Decoded {
    int rc;
    size_t len;
    Bytes out;
};

// Input and output in heap buffers of exactly the given sizes.
Decoded decompress(const Bytes &in, size_t cap)
{
    std::unique_ptr<unsigned char[]> src(new unsigned char[std::max<size_t>(in.size(), 1)]);
    std::copy(in.begin(), in.end(), src.get());
    std::unique_ptr<unsigned char[]> dst(new unsigned char[std::max<size_t>(cap, 1)]);
    size_t len = cap;
    int rc = lzo1x_decompress_safe(src.get(), in.size(), dst.get(), &len);
    return {rc, len, Bytes(dst.get(), dst.get() + std::min(len, cap))};
}

Bytes zeros_with_tail(size_t zeros)
{
    Bytes d(zeros, 0);
    for (int i = 0; i < 40; i++)
        d.push_back(i * 37 + 1);
    return d;
}

TEST(Lzo, EmptyAndTinyInputs)
{
    EXPECT_EQ(compress({}, false), (Bytes{0x11, 0x00, 0x00}));
    EXPECT_EQ(compress({}, true), (Bytes{0x11, 0x01, 0x11, 0x00, 0x00}));
    for (bool rle : {false, true}) {
        Decoded d = decompress(compress({}, rle), 0);
        EXPECT_EQ(d.rc, LZO_E_OK);
        EXPECT_EQ(d.len, 0u);
    }
    for (size_t n = 1; n <= 20; n++) {
        Bytes in = make_data(n, n);
        for (bool rle : {false, true}) {
            Bytes c = compress(in, rle);
            size_t at = rle ? 2 : 0;
            ASSERT_EQ(c.size(), at + 1 + n + 3) << n;
            EXPECT_EQ(c[at], 17 + n);
            EXPECT_EQ(Bytes(c.end() - 3, c.end()), (Bytes{0x11, 0, 0}));
            Decoded d = decompress(c, n);
            EXPECT_EQ(d.rc, LZO_E_OK);
            EXPECT_EQ(d.out, in);
        }
    }
}

TEST(Lzo, RoundTrips)
{
    std::vector<Bytes> inputs;
    for (size_t n : {21ul, 22ul, 100ul, 5000ul, 49151ul, 49152ul, 49153ul, 200000ul, 1ul << 20})
        inputs.push_back(make_data(n, n + 1));
    Bytes random(100000);
    unsigned x = 99;
    for (auto &b : random)
        b = (x = x * 1103515245 + 12345) >> 16;
    inputs.push_back(random);
    inputs.push_back(Bytes(4096, 0));
    inputs.push_back(zeros_with_tail(100000));
    inputs.push_back(Bytes(70000, 'q'));
    for (const Bytes &in : inputs) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(in.size()) + (rle ? " rle" : " plain"));
            Bytes c = compress(in, rle);
            Decoded d = decompress(c, in.size());
            EXPECT_EQ(d.rc, LZO_E_OK);
            EXPECT_EQ(d.len, in.size());
            EXPECT_TRUE(d.out == in);
        }
    }
}

TEST(Lzo, ZeroRunsUseTheRunInstruction)
{
    Bytes page(4096, 0);
    Bytes c = compress(page, true);
    EXPECT_LT(c.size(), 48u); // two runs, then the last 20 bytes as literals
    size_t runs = 0, covered = 0;
    for (size_t i = 2; i + 3 < c.size(); i++) {
        if ((c[i] & 0xf8) == 0x18 && (c[i + 1] & 0xfc) == 0xfc && c[i + 2] == 0xff) {
            size_t len = (c[i] & 7) + 8 * c[i + 3] + 4;
            EXPECT_LE(len, 2051u);
            runs++;
            covered += len;
            i += 3;
        }
    }
    EXPECT_GE(runs, 2u);
    EXPECT_GT(covered, 4000u);
    Decoded d = decompress(c, page.size());
    EXPECT_EQ(d.rc, LZO_E_OK);
    EXPECT_TRUE(d.out == page);

    // The plain format has no run instruction: the same bytes are a match.
    Bytes p = compress(page, false);
    EXPECT_TRUE(decompress(p, page.size()).out == page);
}

TEST(Lzo, AmbiguousLongFarMatchIsShortened)
{
    // A 262-byte repeat at distance 16384 + 0x403f: the long-match encoding
    // of that distance and length reads like a run instruction, so the
    // compressor must cut it to 260 bytes.
    const size_t dist = 16384 + 0x403f;
    Bytes rep = make_data(262, 77);
    for (auto &b : rep)
        b |= 0x80; // no zero words, no accidental runs
    Bytes in = rep;
    while (in.size() < dist)
        in.push_back("ABCD"[in.size() % 4]);
    in.insert(in.end(), rep.begin(), rep.end());
    in.push_back(0x01);
    while (in.size() < dist + 1000)
        in.push_back("wxyz"[in.size() % 4]);

    Bytes c = compress(in, true);
    bool cut = false;
    for (size_t i = 2; i + 3 < c.size(); i++)
        if (c[i] == 0x18 && c[i + 1] == 260 - 9 && (c[i + 2] & 0xfc) == 0xfc && c[i + 3] == 0x00)
            cut = true;
    EXPECT_TRUE(cut) << "the far match was not found or not shortened";
    Decoded d = decompress(c, in.size());
    EXPECT_EQ(d.rc, LZO_E_OK);
    EXPECT_TRUE(d.out == in);
    // Without the version header the same match is taken whole.
    EXPECT_TRUE(decompress(compress(in, false), in.size()).out == in);
}

TEST(Lzo, DecoderErrorCodes)
{
    Bytes in = make_data(30000, 5);
    for (bool rle : {false, true}) {
        Bytes c = compress(in, rle);
        Decoded shorter = decompress(Bytes(c.begin(), c.end() - 1), in.size());
        EXPECT_EQ(shorter.rc, LZO_E_INPUT_OVERRUN);

        Decoded small = decompress(c, in.size() - 1);
        EXPECT_EQ(small.rc, LZO_E_OUTPUT_OVERRUN);
        EXPECT_LE(small.len, in.size() - 1);
        EXPECT_TRUE(std::equal(small.out.begin(), small.out.end(), in.begin()));

        Bytes trailing = c;
        trailing.push_back(0);
        EXPECT_EQ(decompress(trailing, in.size()).rc, LZO_E_INPUT_NOT_CONSUMED);
    }
    EXPECT_EQ(decompress({0x11, 0x00}, 10).rc, LZO_E_INPUT_OVERRUN);
    // One literal, then a 3-byte match 9 bytes back.
    EXPECT_EQ(decompress({0x12, 'a', 0x40, 0x01, 0x11, 0, 0}, 10).rc, LZO_E_LOOKBEHIND_OVERRUN);
    // An end instruction whose length is not 3.
    Decoded bad_end = decompress({0x12, 'a', 0x12, 0, 0}, 10);
    EXPECT_EQ(bad_end.rc, LZO_E_ERROR);
    EXPECT_EQ(bad_end.len, 1u);
}

TEST(Lzo, DamagedStreamsStayInBounds)
{
    Bytes in = make_data(20000, 6);
    for (bool rle : {false, true}) {
        Bytes c = compress(in, rle);
        unsigned x = 7;
        for (int i = 0; i < 400; i++) {
            Bytes bad = c;
            x = x * 1103515245 + 12345;
            bad[(x >> 8) % bad.size()] ^= 1 + (x >> 24) % 255;
            if (i % 3 == 0)
                bad.resize((x >> 4) % bad.size());
            Decoded d = decompress(bad, in.size());
            if (d.rc == LZO_E_OK)
                EXPECT_LE(d.len, in.size());
        }
    }
}

} // namespace
