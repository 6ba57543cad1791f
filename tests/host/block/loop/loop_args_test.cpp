// Loop device sizes and status records, RAM-disk page spans and minors,
// and the range checks of the block ioctls.
#include <gtest/gtest.h>
#include <norix/loop.h>
#include <norix/blk-ioctl.h>
#include <norix/errno.h>
#include <host/layer.h>
#include "../../../../drivers/block/brd_geometry.h"

namespace {

TEST(LoopSize, OffsetLimitAndPartialSector)
{
    struct {
        loff_t offset, sizelimit, isize, sectors;
    } cases[] = {
        {0, 0, 1 << 20, 2048},                // the whole file
        {0, 0, (1 << 20) + 300, 2048},        // a partial last sector is dropped
        {4096, 0, 1 << 20, 2040},             // the offset is skipped
        {(2 << 20), 0, 1 << 20, 0},           // past the end: an empty device
        {0, 65536, 1 << 20, 128},             // the limit cuts
        {4096, (2 << 20), 1 << 20, 2040},     // a limit beyond the file does not
        {0, 1000, 1 << 20, 1},                // a limit is cut to whole sectors
        {-512, 0, 1 << 20, 2048},             // a negative offset is not added
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "/" << c.sizelimit << "/" << c.isize);
        EXPECT_EQ(lo_calculate_size(c.offset, c.sizelimit, c.isize), c.sectors);
    }
}

TEST(LoopSize, BlockSizes)
{
    for (unsigned long bs : {512UL, 1024UL, 2048UL, 4096UL})
        EXPECT_TRUE(loop_block_size_valid(bs)) << bs;
    for (unsigned long bs : {0UL, 256UL, 1536UL, 3000UL, 8192UL})
        EXPECT_FALSE(loop_block_size_valid(bs)) << bs;
}

struct loop_info64 info64_with(u32 type, u32 keysize, u64 offset, u64 limit)
{
    struct loop_info64 info {};
    info.lo_encrypt_type = type;
    info.lo_encrypt_key_size = keysize;
    info.lo_offset = offset;
    info.lo_sizelimit = limit;
    return info;
}

TEST(LoopStatus, Checks)
{
    host_take_log();
    struct loop_info64 ok = info64_with(0, 32, 1ULL << 40, 0);
    EXPECT_EQ(loop_info64_check(&ok), 0);

    struct loop_info64 key = info64_with(0, 33, 0, 0);
    EXPECT_EQ(loop_info64_check(&key), -EINVAL);

    struct loop_info64 xor_ = info64_with(LO_CRYPT_XOR, 0, 0, 0);
    EXPECT_EQ(loop_info64_check(&xor_), -EINVAL);
    EXPECT_NE(host_take_log().find("support for the xor transformation has been removed."), std::string::npos);

    struct loop_info64 crypto = info64_with(LO_CRYPT_CRYPTOAPI, 0, 0, 0);
    EXPECT_EQ(loop_info64_check(&crypto), -EINVAL);
    EXPECT_NE(host_take_log().find("support for cryptoloop has been removed.  Use dm-crypt instead."),
              std::string::npos);

    struct loop_info64 other = info64_with(7, 0, 0, 0);
    EXPECT_EQ(loop_info64_check(&other), -EINVAL);

    struct loop_info64 big_offset = info64_with(0, 0, 1ULL << 63, 0);
    EXPECT_EQ(loop_info64_check(&big_offset), -EOVERFLOW);
    struct loop_info64 big_limit = info64_with(0, 0, 0, ~0ULL);
    EXPECT_EQ(loop_info64_check(&big_limit), -EOVERFLOW);
}

TEST(LoopStatus, OldRecordConversions)
{
    // An offset of -1 is sign-extended, so the check refuses it.
    struct loop_info old {};
    old.lo_number = 3;
    old.lo_offset = -1;
    old.lo_flags = LO_FLAGS_AUTOCLEAR;
    old.lo_encrypt_key_size = 5; // not carried over
    strcpy(old.lo_name, "file");
    struct loop_info64 info;
    loop_info64_from_old(&old, &info);
    EXPECT_EQ(info.lo_offset, ~0ULL);
    EXPECT_EQ(info.lo_encrypt_key_size, 0u);
    EXPECT_EQ(info.lo_number, 3u);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.lo_file_name), "file");
    EXPECT_EQ(loop_info64_check(&info), -EOVERFLOW);

    // Back to the old record: what does not fit is refused, not cut.
    struct loop_info64 wide {};
    wide.lo_offset = 4096;
    wide.lo_device = 0x0801;
    wide.lo_inode = 12;
    EXPECT_EQ(loop_info64_to_old(&wide, &old), 0);
    EXPECT_EQ(old.lo_offset, 4096);
    EXPECT_EQ(old.lo_device, 0x0801);

    struct loop_info64 cases[3] = {};
    cases[0].lo_device = 0x10000;       // needs more than 16 bits
    cases[1].lo_inode = 1ULL << 32;     // more than 32 bits
    cases[2].lo_offset = 1ULL << 31;    // past the signed 32-bit offset
    for (auto &c : cases)
        EXPECT_EQ(loop_info64_to_old(&c, &old), -EOVERFLOW);
}

TEST(LoopStatus, PortableDeviceNumbers)
{
    // major 8 minor 1; major 259 minor 0x12345 spreads over both halves.
    EXPECT_EQ(loop_encode_dev((8U << 20) | 1), 0x0801u);
    EXPECT_EQ(loop_encode_dev((259U << 20) | 0x12345), 0x45u | (259u << 8) | (0x12300u << 12));
}

TEST(RamDisk, PageSpans)
{
    // A page written at sector 4 covers device pages 0 and 1.
    struct brd_span s = brd_span_of(4, 4096);
    EXPECT_EQ(brd_page_index(4), 0u);
    EXPECT_EQ(s.offset, 2048u);
    EXPECT_EQ(s.first, 2048u);
    EXPECT_EQ(s.second, 2048u);
    EXPECT_EQ(brd_page_index(4 + s.first / 512), 1u);

    s = brd_span_of(8, 4096);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.second, 0u);
    s = brd_span_of(15, 512);
    EXPECT_EQ(s.offset, 3584u);
    EXPECT_EQ(s.second, 0u);

    EXPECT_TRUE(brd_segment_aligned(512, 1024));
    EXPECT_FALSE(brd_segment_aligned(0, 256));
    EXPECT_FALSE(brd_segment_aligned(100, 512));
}

TEST(RamDisk, MinorsPerDevice)
{
    struct {
        int in, out;
        bool capped;
    } cases[] = {{0, 1, false}, {1, 1, false}, {3, 4, false}, {5, 8, false},
                 {256, 256, false}, {257, 256, true}, {300, 256, true}};
    for (auto &c : cases) {
        bool capped;
        EXPECT_EQ(brd_fix_max_part(c.in, &capped), c.out) << c.in;
        EXPECT_EQ(capped, c.capped) << c.in;
    }
}

TEST(BlockIoctl, RangeChecks)
{
    const u64 dev = 2048;
    EXPECT_TRUE(blk_discard_range_ok(512, 1024, dev));
    EXPECT_TRUE(blk_discard_range_ok(0, 2048, dev));
    EXPECT_FALSE(blk_discard_range_ok(1024, 1536, dev)); // past the end
    EXPECT_FALSE(blk_discard_range_ok(100, 512, dev));   // not whole sectors
    EXPECT_FALSE(blk_discard_range_ok(512, 100, dev));
    EXPECT_FALSE(blk_discard_range_ok(~0ULL - 511, 1024, ~0ULL)); // wraps

    EXPECT_TRUE(blk_zeroout_range_ok(512, 1024, dev));
    EXPECT_FALSE(blk_zeroout_range_ok(512, 0, dev));    // empty
    EXPECT_FALSE(blk_zeroout_range_ok(1536, 1024, dev)); // ends at or past the size
    EXPECT_FALSE(blk_zeroout_range_ok(~0ULL - 511, 1024, ~0ULL)); // wraps

    EXPECT_TRUE(blkpg_range_ok(4096, 4096, 512));
    EXPECT_FALSE(blkpg_range_ok(-512, 4096, 512));
    EXPECT_FALSE(blkpg_range_ok(4096, 0, 512));
    EXPECT_FALSE(blkpg_range_ok(0x7fffffffffffff00LL, 4096, 512)); // overflows
    EXPECT_FALSE(blkpg_range_ok(4096, 2048, 4096));                // not whole blocks
}

TEST(BlockIoctl, ReadaheadUnits)
{
    EXPECT_EQ(blk_ra_pages_from_sectors(256), 32u);
    EXPECT_EQ(blk_ra_sectors_from_pages(32), 256);
    // The byte count wraps in 32 bits: 2^23 sectors are 2^32 bytes.
    EXPECT_EQ(blk_ra_pages_from_sectors((1UL << 23) + 8), 1u);
}

} // namespace
