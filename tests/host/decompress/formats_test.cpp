// What each front end does beyond decoding: its container's header fields,
// its messages and its limits.
#include "harness.h"

using namespace harness;
using peer::make_data;
using peer::run_tool;

namespace {

TEST(Gunzip, StoredFileNameIsSkippedAndItsEndChecked)
{
    Bytes data = make_data(3000, 1);
    std::string path = peer::scratch_dir() + "/a-stored-name.txt";
    peer::write_file(path, data);
    Bytes comp = run_tool("gzip -c " + path, {});
    unlink(path.c_str());
    ASSERT_TRUE(comp[3] & 0x08);
    Outcome r = run(gunzip, comp, Mode::mem, data.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == data);

    // The name runs to the end of what is there.
    Bytes cut(comp.begin(), comp.begin() + 14);
    Outcome bad = run(gunzip, cut, Mode::mem, 16);
    EXPECT_EQ(bad.rc, -1);
    EXPECT_TRUE(has_error(bad, "header error"));
}

TEST(Gunzip, BoundedOutputAndBrokenDeflateReportUncompressionError)
{
    Bytes data = make_data(70000, 2);
    Bytes comp = run_tool("gzip -c -n", data);
    long pos = 0;
    Bytes in = comp, out(1000);
    g_errors.clear();
    EXPECT_EQ(__gunzip(in.data(), in.size(), nullptr, nullptr, out.data(), out.size(), &pos, error), -1);
    EXPECT_TRUE(std::find(g_errors.begin(), g_errors.end(), "uncompression error") != g_errors.end());

    // A reserved block type in the first deflate block.
    Bytes bad = comp;
    bad[10] |= 0x06;
    Outcome r = run(gunzip, bad, Mode::mem_flush);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(has_error(r, "uncompression error"));

    g_refuse_flush_after = 0;
    Outcome w = run(gunzip, comp, Mode::stream);
    EXPECT_EQ(w.rc, -1);
    EXPECT_TRUE(has_error(w, "write error"));
}

TEST(Bunzip2, HeaderDigitsAndEmptyStream)
{
    Bytes empty = run_tool("bzip2 -c -9", {});
    Outcome e = run(bunzip2, empty, Mode::mem, 0);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.pos, (long)empty.size());

    for (unsigned char digit : {0x30, 0x3a}) {
        Bytes bad = empty;
        bad[3] = digit;
        Outcome r = run(bunzip2, bad, Mode::mem, 1);
        EXPECT_EQ(r.rc, -2);
    }
    Bytes garbage = {'B', 'Z', 'h', '9', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(run(bunzip2, garbage, Mode::mem, 1).rc, -2);
}

TEST(Bunzip2, BlockCrcMismatchAndRandomisedBlock)
{
    Bytes data = make_data(250000, 3);
    Bytes comp = run_tool("bzip2 -c -1", data);
    // The first block's CRC sits right after its 48-bit signature.
    Bytes bad_crc = comp;
    bad_crc[4 + 6] ^= 0x40;
    Outcome r = run(bunzip2, bad_crc, Mode::mem_flush);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(has_error(r, "Data integrity error when decompressing."));

    Bytes randomised = comp;
    randomised[4 + 10] |= 0x80;
    EXPECT_EQ(run(bunzip2, randomised, Mode::stream).rc, -7);

    Outcome ok = run(bunzip2, comp, Mode::stream);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_LE(ok.max_flush, 4096u);
    EXPECT_GE(ok.flushes, data.size() / 4096);

    g_refuse_flush_after = 5000;
    Outcome w = run(bunzip2, comp, Mode::stream);
    EXPECT_EQ(w.rc, -4);
    EXPECT_TRUE(has_error(w, "Compressed file ends unexpectedly"));
}

TEST(Bunzip2, LongRunsOfOneByte)
{
    // Runs longer than four bytes go through the repeat-count byte, and
    // runs of exactly four leave a count of zero.
    Bytes data;
    for (int i = 0; i < 50; i++) {
        data.insert(data.end(), 4, 'a' + i % 3);
        data.insert(data.end(), 300 + i, 'x');
        data.push_back('y');
    }
    Bytes comp = run_tool("bzip2 -c", data);
    Outcome r = run(bunzip2, comp, Mode::mem, data.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == data);
}

Bytes with_lzma_size(Bytes comp, uint64_t size)
{
    for (int i = 0; i < 8; i++)
        comp[5 + i] = size >> (8 * i);
    return comp;
}

TEST(Unlzma, HeaderFieldsAndLimits)
{
    Bytes data = make_data(70000, 4);
    Bytes comp = run_tool("xz --format=lzma -c", data);
    ASSERT_EQ(comp[0], 0x5d);

    // A stored size stops the decoder there, end marker or not.
    Bytes sized = with_lzma_size(comp, 50000);
    Outcome r = run(unlzma, sized, Mode::mem, 50000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == Bytes(data.begin(), data.begin() + 50000));
    Outcome rs = run(unlzma, sized, Mode::stream);
    EXPECT_EQ(rs.rc, 0);
    EXPECT_EQ(rs.out.size(), 50000u);

    Bytes bad = comp;
    bad[0] = 225;
    Outcome b = run(unlzma, bad, Mode::mem, data.size());
    EXPECT_EQ(b.rc, -1);
    EXPECT_TRUE(has_error(b, "bad header"));

    // Dictionary size 0 acts as 1: the first longer match is corrupt.
    Bytes tiny = comp;
    for (int i = 1; i <= 4; i++)
        tiny[i] = 0;
    Outcome t = run(unlzma, tiny, Mode::stream);
    EXPECT_EQ(t.rc, -1);
    EXPECT_TRUE(has_error(t, "LZMA data is corrupt"));

    Bytes cut(comp.begin(), comp.begin() + comp.size() / 2);
    Outcome c = run(unlzma, cut, Mode::mem_flush);
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(has_error(c, "unexpected EOF"));
}

TEST(Unlzma, SmallDictionaryFlushesWholeWindows)
{
    Bytes data = make_data(70000, 5);
    Bytes comp = run_tool("xz --format=lzma --lzma1=preset=6,dict=4KiB -c", data);
    Outcome r = run(unlzma, comp, Mode::stream);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.max_flush, 4096u);
    EXPECT_EQ(r.flushes, data.size() / 4096 + 1);
}

TEST(Unxz, MessagesForEachFailure)
{
    Bytes data = make_data(20000, 6);
    Bytes comp = run_tool("xz -c --check=crc32", data);
    Outcome ok = run(unxz, comp, Mode::stream);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_TRUE(ok.out == data);

    Bytes magic = comp;
    magic[5] = 1;
    EXPECT_TRUE(has_error(run(unxz, magic, Mode::mem_flush), "Input is not in the XZ format (wrong magic bytes)"));

    Bytes cut(comp.begin(), comp.end() - 3);
    Outcome c = run(unxz, cut, Mode::mem_flush);
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(has_error(c, "XZ-compressed data is corrupt"));

    // A payload bit flip trips the check.
    Bytes flip = comp;
    flip[comp.size() / 2] ^= 0x10;
    Outcome f = run(unxz, flip, Mode::stream);
    EXPECT_EQ(f.rc, -1);
}

// An lzop container written by hand, for header variants the tool does not
// produce. Blocks are stored (compressed size equal to the size).
Bytes lzop_stored(uint16_t version, uint32_t flags, const Bytes &data, size_t name_len)
{
    Bytes out = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
    auto be16 = [&out](unsigned v) { out.push_back(v >> 8); out.push_back(v); };
    auto be32 = [&](uint32_t v) { be16(v >> 16); be16(v & 0xffff); };
    be16(version);
    be16(0x2080);
    be16(0x0940);
    out.push_back(1);
    if (version >= 0x0940)
        out.push_back(5);
    be32(flags);
    if (flags & 0x800)
        be32(0);
    be32(0100644);
    be32(0);
    if (version >= 0x0940)
        be32(0);
    out.push_back(name_len);
    out.insert(out.end(), name_len, 'n');
    be32(0); // header checksum, not checked
    for (size_t off = 0; off < data.size(); off += 256 * 1024) {
        size_t n = std::min<size_t>(256 * 1024, data.size() - off);
        be32(n);
        be32(n);
        be32(0);
        out.insert(out.end(), data.begin() + off, data.begin() + off + n);
    }
    be32(0);
    return out;
}

TEST(Unlzo, HeaderVersionsFilterAndName)
{
    Bytes data = make_data(300000, 7);
    for (uint16_t version : {0x0930, 0x0940, 0x1030}) {
        for (uint32_t flags : {0x0u, 0x800u}) {
            for (size_t name_len : {0ul, 255ul}) {
                SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(flags) + "/" + std::to_string(name_len));
                Bytes file = lzop_stored(version, flags, data, name_len);
                Outcome m = run(unlzo, file, Mode::mem, data.size());
                EXPECT_EQ(m.rc, 0);
                EXPECT_TRUE(m.out == data);
                EXPECT_EQ(m.pos, (long)file.size());
                Outcome s = run(unlzo, file, Mode::stream);
                EXPECT_EQ(s.rc, 0);
                EXPECT_TRUE(s.out == data);
            }
        }
    }
}

TEST(Unlzo, BadSizesAndHeaders)
{
    Bytes data = make_data(1000, 8);
    Bytes file = lzop_stored(0x1030, 0, data, 3);
    size_t blk = file.size() - 4 - 1000 - 12;

    Bytes big = file;
    big[blk + 1] = 0x08; // uncompressed size above 256 KiB
    EXPECT_TRUE(has_error(run(unlzo, big, Mode::mem, 1000), "dest len longer than block size"));

    Bytes zero = file;
    for (int i = 4; i < 8; i++)
        zero[blk + i] = 0;
    EXPECT_TRUE(has_error(run(unlzo, zero, Mode::mem, 1000), "file corrupted"));

    Bytes larger = file;
    larger[blk + 6] = 0x10; // compressed larger than uncompressed
    EXPECT_TRUE(has_error(run(unlzo, larger, Mode::stream), "file corrupted"));

    Bytes short_hdr(file.begin(), file.begin() + 32);
    EXPECT_TRUE(has_error(run(unlzo, short_hdr, Mode::mem, 1000), "invalid header"));
    Bytes name_past_end(file.begin(), file.begin() + 40);
    EXPECT_TRUE(has_error(run(unlzo, name_past_end, Mode::stream), "invalid header"));

    // A block that claims compression but does not decode: its end marker
    // (just before the 4-byte end of stream) is damaged.
    Bytes comp = run_tool("lzop -c", make_data(5000, 9));
    ASSERT_EQ(comp[comp.size() - 7], 0x11);
    Bytes broken = comp;
    broken[comp.size() - 7] = 0x12;
    Outcome b = run(unlzo, broken, Mode::mem_flush);
    EXPECT_EQ(b.rc, -1);
    EXPECT_TRUE(has_error(b, "Compressed data violation"));
}

TEST(Unlz4, LargeInputSpansChunksAndBadChunksFail)
{
    // Past 8 MiB the tool starts a second chunk.
    Bytes data = make_data(9u << 20, 10);
    Bytes comp = run_tool("lz4 -l -c", data);
    Outcome s = run(unlz4, comp, Mode::stream);
    EXPECT_EQ(s.rc, 0);
    EXPECT_TRUE(s.out == data);
    EXPECT_EQ(s.flushes, 2u);

    Bytes hdr = comp;
    hdr[0] ^= 1;
    EXPECT_TRUE(has_error(run(unlz4, hdr, Mode::mem_flush), "invalid header"));

    Bytes small = run_tool("lz4 -l -c", make_data(3000, 11));
    Bytes overlong = small;
    overlong[5] = 0x40; // chunk length beyond what is there
    EXPECT_TRUE(has_error(run(unlz4, overlong, Mode::mem_flush), "data corrupted"));
    Bytes toolong = small;
    toolong[7] = 0x10;
    EXPECT_TRUE(has_error(run(unlz4, toolong, Mode::stream), "chunk length is longer than allocated"));

    Bytes in = small;
    g_errors.clear();
    EXPECT_NE(unlz4(in.data(), in.size(), fill, nullptr, nullptr, nullptr, error), 0);
    EXPECT_EQ(g_errors.at(0), "NULL output pointer and no flush function provided");
}

TEST(Unzstd, HeaderChecksAndTrailingData)
{
    Bytes data = make_data(300000, 12);
    Bytes comp = run_tool("zstd -c -q", data);

    Bytes junk = comp;
    junk.insert(junk.end(), {1, 2, 3, 4, 5});
    Outcome m = run(unzstd, junk, Mode::mem, data.size());
    EXPECT_EQ(m.rc, 0);
    EXPECT_TRUE(m.out == data);
    EXPECT_EQ(m.pos, (long)comp.size());

    Bytes head(comp.begin(), comp.begin() + 3);
    Outcome h = run(unzstd, head, Mode::stream);
    EXPECT_EQ(h.rc, -1);
    EXPECT_TRUE(has_error(h, "ZSTD-compressed data has an incomplete frame header"));

    Bytes magic = comp;
    magic[1] = 0;
    EXPECT_TRUE(has_error(run(unzstd, magic, Mode::mem, data.size()),
                          "Input is not in the ZSTD format (wrong magic bytes)"));

    Bytes cut(comp.begin(), comp.end() - 100);
    EXPECT_TRUE(has_error(run(unzstd, cut, Mode::stream), "ZSTD-compressed data is truncated"));

    // Output bounded below the frame's size.
    long pos;
    Bytes in = comp, out(1000);
    g_errors.clear();
    EXPECT_EQ(__unzstd(in.data(), in.size(), nullptr, nullptr, out.data(), out.size(), &pos, error), -1);
    EXPECT_EQ(g_errors.size(), 1u);
}

} // namespace
