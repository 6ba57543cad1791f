// Every format's stream from the standard tool, truncated, corrupted,
// concatenated and starved of memory. (Plain decoding of each tool's output
// in every calling mode is a real-peer test, tests/peers/test_decompress.py.)
#include "harness.h"

using namespace harness;
using peer::make_data;
using peer::run_tool;

namespace {

struct Format {
    const char *name;       // what decompress_method reports
    const char *compress;   // the tool, reading stdin and writing stdout
    decompress_fn fn;
    bool has_check;         // corruption is always detected
    bool prefix_ok;         // a cut stream may end cleanly at a chunk boundary
};

const Format formats[] = {
    {"gzip", "gzip -c -n -6", gunzip, false, false},
    {"bzip2", "bzip2 -c -1", bunzip2, true, false},
    {"lzma", "xz --format=lzma -c", unlzma, false, false},
    {"xz", "xz -c", unxz, true, false},
    {"lzo", "lzop -c", unlzo, false, false},
    {"lz4", "lz4 -l -c", unlz4, false, true},
    {"zstd", "zstd -c -q", unzstd, true, false},
};

class Decompress : public ::testing::TestWithParam<Format> {};

std::string fmt_name(const ::testing::TestParamInfo<Format> &info) { return info.param.name; }

TEST_P(Decompress, TruncatedInputFailsCleanly)
{
    const Format &f = GetParam();
    Bytes data = make_data(70000, 3);
    Bytes comp = run_tool(f.compress, data);
    size_t n = comp.size();
    // gzip's 8-byte trailer is skipped unread, so cuts inside it go unseen.
    size_t last = std::string(f.name) == "gzip" ? n - 9 : n - 1;
    for (size_t cut : {1ul, 2ul, 5ul, 13ul, 40ul, n / 3, n / 2, last - 4, last}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bytes part(comp.begin(), comp.begin() + cut);
        for (Mode mode : {Mode::mem_flush, Mode::stream}) {
            Outcome r = run(f.fn, part, mode);
            if (f.prefix_ok && r.rc == 0)
                EXPECT_TRUE(starts_with(data, r.out));
            else
                EXPECT_NE(r.rc, 0);
        }
    }
}

TEST_P(Decompress, CorruptedInputNeverEscapesItsBuffers)
{
    const Format &f = GetParam();
    Bytes data = make_data(70000, 4);
    Bytes comp = run_tool(f.compress, data);
    for (unsigned i = 0; i < 24; i++) {
        size_t at = (i * 2654435761u) % comp.size();
        SCOPED_TRACE("flip at " + std::to_string(at));
        Bytes bad = comp;
        bad[at] ^= 1u << (i % 8);
        for (Mode mode : {Mode::mem_flush, Mode::stream}) {
            Outcome r = run(f.fn, bad, mode);
            if (r.rc == 0 && f.has_check)
                EXPECT_TRUE(r.out == data);
        }
    }
}

TEST_P(Decompress, ConcatenatedArchivesAreFoundThroughPos)
{
    const Format &f = GetParam();
    Bytes a = make_data(1000, 11), b = make_data(5000, 12);
    Bytes ca = run_tool(f.compress, a), cb = run_tool(f.compress, b);
    Bytes both = ca;
    both.insert(both.end(), cb.begin(), cb.end());

    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    if (std::string(f.name) == "lz4") {
        // The legacy format treats a repeated magic as a chunk separator.
        Outcome r = run(f.fn, both, Mode::mem, ab.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == ab);
        EXPECT_EQ(r.pos, (long)both.size());
        return;
    }
    Outcome r = run(f.fn, both, Mode::mem, a.size());
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == a);
    ASSERT_EQ(r.pos, (long)ca.size());
    Bytes rest(both.begin() + r.pos, both.end());
    Outcome r2 = run(f.fn, rest, Mode::mem, b.size());
    EXPECT_EQ(r2.rc, 0);
    EXPECT_TRUE(r2.out == b);
}

TEST_P(Decompress, AllocationFailuresAreReportedAndLeakNothing)
{
    const Format &f = GetParam();
    Bytes data = make_data(5000, 5);
    Bytes comp = run_tool(f.compress, data);
    for (Mode mode : {Mode::mem, Mode::stream}) {
        for (long n = 0; n < 8; n++) {
            long before = host_live_allocs();
            host_fail_alloc_after(n);
            Outcome r = run(f.fn, comp, mode, data.size());
            host_fail_alloc_after(-1);
            if (r.rc == 0)
                EXPECT_TRUE(r.out == data);
            EXPECT_EQ(host_live_allocs(), before) << "mode " << (int)mode << " fail at " << n;
        }
    }
}

TEST_P(Decompress, ShortFlushAborts)
{
    const Format &f = GetParam();
    Bytes data = make_data(300000, 6);
    Bytes comp = run_tool(f.compress, data);
    g_refuse_flush_after = 1000;
    Outcome r = run(f.fn, comp, Mode::stream);
    EXPECT_NE(r.rc, 0);
    EXPECT_LE(r.out.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Tools, Decompress, ::testing::ValuesIn(formats), fmt_name);

TEST(DecompressMethod, GarbageAndShortInputSelectNothing)
{
    const char *name = "unset";
    const unsigned char one[] = {0x1f};
    EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
    EXPECT_EQ(name, nullptr);

    for (const char *g : {"PK\x03\x04", "\x00\x00", "\x5d\x01", "\x1f\x00", "\x89\x50", "\x28\xb4", "07070"}) {
        name = "unset";
        EXPECT_EQ(decompress_method(reinterpret_cast<const unsigned char *>(g), 4, &name), nullptr) << g;
        EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(decompress_method(reinterpret_cast<const unsigned char *>("\x1f\x9e"), 2, nullptr), gunzip);
}

TEST(DecompressMethod, OldGzipMagicIsRecognisedThenRefused)
{
    for (Bytes in : {Bytes{0x1f, 0x9e, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x1f, 0x8b}}) {
        const char *name = nullptr;
        decompress_fn fn = decompress_method(in.data(), in.size(), &name);
        ASSERT_EQ(fn, gunzip);
        EXPECT_STREQ(name, "gzip");
        Outcome r = run(fn, in, Mode::mem, 16);
        EXPECT_EQ(r.rc, -1);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], "Not a gzip file");
        EXPECT_EQ(r.pos, 0);
    }
}

} // namespace
