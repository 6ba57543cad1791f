// The .xz decoder on the xz tool's output across its options: integrity
// checks, presets, LZMA2 literal and position settings, small dictionaries
// that wrap, several blocks with stated sizes, incompressible chunks; the
// decoder driven through tiny buffers; and damaged streams.
#include "harness.h"
#include <norix/decompress/xz.h>
#include <zlib.h>

using namespace harness;
using peer::make_data;
using peer::run_tool;

namespace {

// Half text-like data, half random bytes (stored as uncompressed chunks).
Bytes mixed_data(size_t n, unsigned seed)
{
    Bytes out = make_data(n / 2, seed);
    unsigned x = seed + 99;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        out.push_back((unsigned char)(x >> 16));
    }
    Bytes tail = make_data(n / 4, seed + 1);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Drives the decoder directly with at most in_step input and out_step output
// bytes per call.
enum xz_ret decode_in_steps(const Bytes &comp, Bytes *out, size_t in_step, size_t out_step)
{
    struct xz_dec *s = xz_dec_init(XZ_DYNALLOC, (u32)-1);
    Bytes buf(out_step);
    struct xz_buf b = {comp.data(), 0, 0, buf.data(), 0, out_step};
    enum xz_ret ret;
    do {
        b.in_size = std::min(comp.size(), b.in_pos + in_step);
        ret = xz_dec_run(s, &b);
        out->insert(out->end(), buf.begin(), buf.begin() + b.out_pos);
        b.out_pos = 0;
    } while (ret == XZ_OK);
    xz_dec_end(s);
    return ret;
}

// One XZ_SINGLE call into a buffer of exactly `room` bytes.
enum xz_ret decode_single(const Bytes &comp, Bytes *out, size_t room)
{
    struct xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    out->assign(room, 0);
    struct xz_buf b = {comp.data(), 0, comp.size(), out->data(), 0, room};
    enum xz_ret ret = xz_dec_run(s, &b);
    out->resize(b.out_pos);
    xz_dec_end(s);
    return ret;
}

struct XzCase {
    const char *options;
    size_t size;
};

const XzCase xz_cases[] = {
    {"--check=none", 100000},
    {"--check=crc32", 100000},
    {"--check=crc64", 100000},
    {"--check=sha256", 100000},
    {"-0", 300000},
    {"-9e", 300000},
    {"--lzma2=dict=4KiB", 300000},
    {"--lzma2=preset=6,lc=0,lp=4,pb=4", 200000},
    {"--lzma2=preset=1,lc=4,lp=0,pb=0,mode=fast", 200000},
    {"-T2 --block-size=40000", 300000},
    {"--block-size=30000 --check=crc64", 200000},
    {"--check=crc32", 0},
    {"--check=sha256", 1},
};

class XzOptions : public ::testing::TestWithParam<XzCase> {};

TEST_P(XzOptions, DecodesToTheOriginalInEveryMode)
{
    const XzCase &c = GetParam();
    Bytes data = mixed_data(c.size, 3);
    data.resize(c.size);
    Bytes comp = run_tool(std::string("xz -c ") + c.options, data);
    for (Mode mode : {Mode::mem, Mode::mem_flush, Mode::fill_mem, Mode::stream}) {
        SCOPED_TRACE("mode " + std::to_string((int)mode));
        Outcome r = run(unxz, comp, mode, data.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(r.pos, (long)comp.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, XzOptions, ::testing::ValuesIn(xz_cases));

TEST(XzDecoder, ResumesAtAnyBufferBoundary)
{
    Bytes data = mixed_data(120000, 5);
    Bytes comp = run_tool("xz -c --check=crc64 --lzma2=dict=4KiB --block-size=50000", data);
    for (auto [in_step, out_step] : {std::pair<size_t, size_t>{1, 1}, {7, 3}, {1, 4096}, {4096, 1}, {100000, 333}}) {
        SCOPED_TRACE(std::to_string(in_step) + "/" + std::to_string(out_step));
        Bytes out;
        EXPECT_EQ(decode_in_steps(comp, &out, in_step, out_step), XZ_STREAM_END);
        EXPECT_TRUE(out == data);
    }
}

TEST(XzDecoder, NoProgressTwiceIsABufferError)
{
    Bytes comp = run_tool("xz -c", make_data(5000, 6));
    comp.resize(comp.size() - 10);
    Bytes out;
    EXPECT_EQ(decode_in_steps(comp, &out, comp.size(), 65536), XZ_BUF_ERROR);
}

// Every damaged copy fails or, where no check guards the data, at least
// stays inside its buffers (the sanitizers watch).
TEST(XzDecoder, DamagedStreamsFailCleanly)
{
    Bytes data = mixed_data(60000, 7);
    for (const char *opts : {"--check=crc32 --lzma2=dict=4KiB", "--check=none", "--check=sha256 -T2 --block-size=9000"}) {
        SCOPED_TRACE(opts);
        Bytes comp = run_tool(std::string("xz -c ") + opts, data);
        bool checked = std::string(opts).find("none") == std::string::npos;
        for (size_t at = 0; at < comp.size(); at += 1 + comp.size() / 97) {
            Bytes bad = comp;
            bad[at] ^= 0x40 >> (at % 7);
            for (Mode mode : {Mode::mem_flush, Mode::stream}) {
                Outcome r = run(unxz, bad, mode);
                if (r.rc == 0 && checked)
                    EXPECT_TRUE(r.out == data) << "flip at " << at;
                if (r.rc != 0)
                    EXPECT_EQ(r.errors.size(), 1u);
            }
            Bytes out;
            if (decode_single(bad, &out, data.size()) == XZ_STREAM_END && checked)
                EXPECT_TRUE(out == data) << "flip at " << at;
        }
        for (size_t cut : {12ul, 13ul, 24ul, comp.size() / 2, comp.size() - 12, comp.size() - 1}) {
            Bytes part(comp.begin(), comp.begin() + cut);
            Bytes out;
            EXPECT_NE(decode_single(part, &out, data.size()), XZ_STREAM_END) << "cut at " << cut;
            EXPECT_EQ(run(unxz, part, Mode::stream).rc, -1) << "cut at " << cut;
        }
    }
}

void put_le32(Bytes &b, size_t at, uLong v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (unsigned char)(v >> (8 * i));
}

uLong crc_of(const Bytes &b, size_t from, size_t to) { return crc32(0, b.data() + from, to - from); }

// Sizes that disagree with the data, under valid CRCs: the block header's
// stated uncompressed size, an index record and the footer's backward size.
TEST(XzDecoder, StatedSizesMustMatchTheData)
{
    Bytes data = make_data(3000, 9);
    Bytes comp = run_tool("xz -c -T2 --block-size=100000", data);
    const size_t block = 12;
    ASSERT_EQ(comp[block + 1] & 0xc0, 0xc0) << "both sizes stated in the block header";
    size_t header_size = (comp[block] + 1) * 4;
    size_t footer = comp.size() - 12;
    size_t index_size = ((size_t)comp[footer + 4] + 1) * 4;
    size_t index = footer - index_size;
    ASSERT_EQ(comp[index], 0);

    // Skip the compressed size to the uncompressed size's first byte.
    size_t at = block + 2;
    while (comp[at] & 0x80)
        at++;
    Bytes stated = comp;
    stated[at + 1] ^= 1;
    put_le32(stated, block + header_size - 4, crc_of(stated, block, block + header_size - 4));

    // The index indicator, the record count, then the first record.
    Bytes record = comp;
    record[index + 2] ^= 1;
    put_le32(record, index + index_size - 4, crc_of(record, index, index + index_size - 4));

    Bytes backward = comp;
    backward[footer + 4] += 1;
    put_le32(backward, footer, crc_of(backward, footer + 4, footer + 10));

    for (const Bytes *bad : {&stated, &record, &backward}) {
        Outcome r = run(unxz, *bad, Mode::mem_flush);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(has_error(r, "XZ-compressed data is corrupt"));
    }
    EXPECT_EQ(run(unxz, comp, Mode::mem_flush).rc, 0);
}

TEST(XzDecoder, FilterChainsAreRefusedAsUnsupported)
{
    Bytes comp = run_tool("xz -c --arm --lzma2", make_data(4000, 8));
    Outcome r = run(unxz, comp, Mode::mem_flush);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(has_error(r, "Input was encoded with settings that are not supported by this XZ decoder"));
}

} // namespace
