// The zstd decoder on the zstd tool's output across levels and options
// (raw, RLE and compressed blocks, Huffman literals with one and four
// streams, every FSE table mode, long windows, with and without the content
// checksum); several frames and skippable frames through the library calls;
// and damaged frames.
#include "harness.h"
#include <norix/decompress/zstd.h>

using namespace harness;
using peer::make_data;
using peer::run_tool;

namespace {

// Text-like data, a long run of one byte (RLE blocks) and random bytes (raw
// blocks).
Bytes mixed_data(size_t n, unsigned seed)
{
    Bytes out = make_data(n / 2, seed);
    out.insert(out.end(), n / 4, 'z');
    unsigned x = seed + 77;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        out.push_back((unsigned char)(x >> 16));
    }
    return out;
}

// Every frame of src in one call, into exactly `room` bytes.
size_t decode_dctx(const Bytes &src, Bytes *out, size_t room)
{
    std::vector<unsigned char> wksp(zstd_dctx_workspace_bound());
    struct zstd_dctx *d = zstd_init_dctx(wksp.data(), wksp.size());
    out->assign(room, 0);
    size_t r = zstd_decompress_dctx(d, out->data(), room, src.data(), src.size());
    if (!zstd_is_error(r))
        out->resize(r);
    return r;
}

// Streams src through buffers of in_step and out_step bytes; the number of
// frame ends seen, or -1 on an error.
int decode_stream(const Bytes &src, Bytes *out, size_t in_step, size_t out_step, size_t max_window)
{
    std::vector<unsigned char> wksp(zstd_dstream_workspace_bound(max_window));
    struct zstd_dstream *s = zstd_init_dstream(max_window, wksp.data(), wksp.size());
    Bytes buf(out_step);
    struct zstd_in_buffer in = {src.data(), 0, 0};
    int frames = 0;
    while (in.pos < src.size()) {
        in.size = std::min(src.size(), in.pos + in_step);
        struct zstd_out_buffer o = {buf.data(), out_step, 0};
        size_t r = zstd_decompress_stream(s, &o, &in);
        if (zstd_is_error(r))
            return -1;
        out->insert(out->end(), buf.begin(), buf.begin() + o.pos);
        if (r == 0)
            frames++;
    }
    // Output still held back after the last input byte.
    for (;;) {
        struct zstd_out_buffer o = {buf.data(), out_step, 0};
        size_t r = zstd_decompress_stream(s, &o, &in);
        if (zstd_is_error(r))
            return -1;
        out->insert(out->end(), buf.begin(), buf.begin() + o.pos);
        if (r == 0) {
            frames++;
            break;
        }
        if (o.pos == 0)
            break;
    }
    return frames;
}

struct ZstdCase {
    const char *options;
    size_t size;
};

const ZstdCase zstd_cases[] = {
    {"-1", 400000},         {"-3", 400000},           {"-9", 400000},
    {"-19", 400000},        {"--ultra -22", 300000},  {"-1 --long=24", 400000},
    {"-5 --no-check", 400000}, {"-3 -B4096", 100000},   {"--fast=5", 200000},
    {"-3", 0},              {"-3", 1},
};

class ZstdOptions : public ::testing::TestWithParam<ZstdCase> {};

TEST_P(ZstdOptions, DecodesToTheOriginalInEveryMode)
{
    const ZstdCase &c = GetParam();
    Bytes data = mixed_data(c.size, 3);
    data.resize(c.size);
    // From a pipe: the content size is left out and the window is the
    // level's, not the input's.
    Bytes comp = run_tool(std::string("cat | zstd -q -c ") + c.options, data);
    for (Mode mode : {Mode::mem, Mode::mem_flush, Mode::fill_mem, Mode::stream}) {
        SCOPED_TRACE("mode " + std::to_string((int)mode));
        Outcome r = run(unzstd, comp, mode, data.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(r.pos, (long)comp.size());
    }
    Bytes out;
    EXPECT_EQ(decode_dctx(comp, &out, data.size()), data.size());
    EXPECT_TRUE(out == data);
}

INSTANTIATE_TEST_SUITE_P(Tool, ZstdOptions, ::testing::ValuesIn(zstd_cases));

Bytes skippable(uint32_t magic_low, size_t n)
{
    Bytes f = {(unsigned char)(0x50 | magic_low), 0x2a, 0x4d, 0x18, (unsigned char)n, (unsigned char)(n >> 8), 0, 0};
    f.insert(f.end(), n, 0xee);
    return f;
}

TEST(ZstdDecoder, FramesAndSkippableFramesInOneInput)
{
    Bytes a = mixed_data(150000, 4), b = make_data(20000, 5);
    Bytes ca = run_tool("zstd -q -c -7", a), cb = run_tool("zstd -q -c --no-check -1", b);
    Bytes all = skippable(0, 3);
    all.insert(all.end(), ca.begin(), ca.end());
    Bytes skip = skippable(0xf, 300);
    all.insert(all.end(), skip.begin(), skip.end());
    all.insert(all.end(), cb.begin(), cb.end());
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());

    Bytes out;
    EXPECT_EQ(decode_dctx(all, &out, want.size()), want.size());
    EXPECT_TRUE(out == want);
    // One byte short of room.
    EXPECT_EQ(zstd_get_error_code(decode_dctx(all, &out, want.size() - 1)), ZSTD_error_dstSize_tooSmall);

    for (auto [in_step, out_step] : {std::pair<size_t, size_t>{1, 1}, {5, 4000}, {1 << 20, 7}, {1000, 1 << 17}}) {
        SCOPED_TRACE(std::to_string(in_step) + "/" + std::to_string(out_step));
        Bytes streamed;
        EXPECT_EQ(decode_stream(all, &streamed, in_step, out_step, 1 << 23), 4);
        EXPECT_TRUE(streamed == want);
    }

    // The front end decodes the first frame and reports where it ended.
    Outcome r = run(unzstd, Bytes(all.begin() + 11, all.end()), Mode::stream);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == a);
    EXPECT_EQ(r.pos, (long)ca.size());
}

TEST(ZstdDecoder, ChecksumAndHeaderErrors)
{
    Bytes data = make_data(50000, 6);
    Bytes comp = run_tool("zstd -q -c -3", data);
    Bytes bad = comp;
    bad[bad.size() - 2] ^= 1; // inside the content checksum
    Bytes out;
    EXPECT_EQ(zstd_get_error_code(decode_dctx(bad, &out, data.size())), ZSTD_error_checksum_wrong);
    Outcome r = run(unzstd, bad, Mode::stream);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(has_error(r, "ZSTD-compressed data is corrupt"));

    // A window of 2^31 bytes.
    Bytes wide = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 21 << 3, 0x01, 0x00, 0x00};
    EXPECT_TRUE(has_error(run(unzstd, wide, Mode::stream), "ZSTD-compressed data has too large a window size"));

    // The reserved descriptor bit, and a dictionary the decoder cannot have.
    Bytes reserved = {0x28, 0xb5, 0x2f, 0xfd, 0x08, 0x50, 0x01, 0x00, 0x00};
    EXPECT_TRUE(has_error(run(unzstd, reserved, Mode::mem, 16), "ZSTD-compressed data is probably corrupt"));
    Bytes dict = {0x28, 0xb5, 0x2f, 0xfd, 0x01, 0x50, 0x07, 0x01, 0x00, 0x00};
    EXPECT_EQ(run(unzstd, dict, Mode::stream).rc, -1);
}

TEST(ZstdDecoder, DamagedFramesFailCleanly)
{
    Bytes data = mixed_data(200000, 8);
    for (const char *opts : {"-3", "-19 --no-check", "-1 --no-check -B8192"}) {
        SCOPED_TRACE(opts);
        Bytes comp = run_tool(std::string("zstd -q -c ") + opts, data);
        bool checked = std::string(opts).find("no-check") == std::string::npos;
        for (size_t at = 0; at < comp.size(); at += 1 + comp.size() / 151) {
            Bytes bad = comp;
            bad[at] ^= 0x80 >> (at % 7);
            Bytes out;
            if (!zstd_is_error(decode_dctx(bad, &out, data.size())) && checked)
                EXPECT_TRUE(out == data) << "flip at " << at;
            Outcome r = run(unzstd, bad, Mode::stream);
            if (r.rc == 0 && checked)
                EXPECT_TRUE(r.out == data) << "flip at " << at;
        }
        for (size_t cut : {4ul, 6ul, 9ul, comp.size() / 3, comp.size() - 4, comp.size() - 1}) {
            Bytes part(comp.begin(), comp.begin() + cut);
            Bytes out;
            EXPECT_TRUE(zstd_is_error(decode_dctx(part, &out, data.size()))) << "cut at " << cut;
            EXPECT_EQ(run(unzstd, part, Mode::stream).rc, -1) << "cut at " << cut;
        }
    }
}

} // namespace
