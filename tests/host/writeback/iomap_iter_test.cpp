// The iomap iterator over a file system that maps in fixed extents: each
// step sees one mapping and advances by what it processed; a step of 0
// bytes ends the walk unless it marked the mapping stale; errors of a step
// or of iomap_begin end it; iomap_end sees every consumed mapping.
#include <gtest/gtest.h>
#include <norix/fs.h>
#include <norix/iomap.h>
#include <vector>

namespace {

struct Call {
    loff_t pos;
    loff_t length;
    ssize_t written;
};
std::vector<loff_t> begins;
std::vector<Call> ends;
int begin_error_at = -1;

// Extents of 4096 bytes, the odd ones holes.
int fixed_begin(struct inode *, loff_t pos, loff_t length, unsigned, struct iomap *iomap, struct iomap *)
{
    if ((int)begins.size() == begin_error_at)
        return -EIO;
    begins.push_back(pos);
    iomap->offset = pos & ~4095LL;
    iomap->length = 4096;
    iomap->type = (pos / 4096) % 2 ? IOMAP_HOLE : IOMAP_MAPPED;
    iomap->addr = iomap->type == IOMAP_MAPPED ? (u64)iomap->offset + 1048576 : IOMAP_NULL_ADDR;
    return 0;
}

int record_end(struct inode *, loff_t pos, loff_t length, ssize_t written, unsigned, struct iomap *)
{
    ends.push_back({pos, length, written});
    return 0;
}

const struct iomap_ops ops = {.iomap_begin = fixed_begin, .iomap_end = record_end};

struct IomapIter : ::testing::Test {
    struct inode inode{};
    void SetUp() override
    {
        begins.clear();
        ends.clear();
        begin_error_at = -1;
    }
    struct iomap_iter iter(loff_t pos, u64 len) { return {.inode = &inode, .pos = pos, .len = len}; }
};

TEST_F(IomapIter, WalksOneMappingPerStep)
{
    auto it = iter(1000, 10000); // 1000 .. 11000: three extents
    std::vector<u64> lengths;
    std::vector<sector_t> sectors;
    int ret;
    while ((ret = iomap_iter(&it, &ops)) > 0) {
        lengths.push_back(iomap_length(&it));
        sectors.push_back(iomap_sector(&it.iomap, it.pos));
        it.processed = (s64)iomap_length(&it);
    }
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(lengths, (std::vector<u64>{3096, 4096, 2808}));
    EXPECT_EQ(begins, (std::vector<loff_t>{1000, 4096, 8192}));
    EXPECT_EQ(sectors[0], (sector_t)((1048576 + 1000) >> 9));
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[2].pos, 8192);
    EXPECT_EQ(ends[2].length, 2808);
    EXPECT_EQ(ends[2].written, 2808);
    EXPECT_EQ(it.pos, 11000);
    EXPECT_EQ(it.len, 0u);
}

TEST_F(IomapIter, PartialStepsZeroStepsStaleAndErrors)
{
    // A step that does part of its mapping is asked again from there.
    auto part = iter(0, 8192);
    ASSERT_EQ(iomap_iter(&part, &ops), 1);
    part.processed = 100;
    ASSERT_EQ(iomap_iter(&part, &ops), 1);
    EXPECT_EQ(part.pos, 100);
    EXPECT_EQ(iomap_length(&part), 3996u);

    // 0 bytes ends the walk, and iomap_end hears of nothing written.
    part.processed = 0;
    EXPECT_EQ(iomap_iter(&part, &ops), 0);
    EXPECT_EQ(ends.back().written, 0);

    // Stale with 0 bytes maps the same position again.
    begins.clear();
    auto stale = iter(0, 4096);
    ASSERT_EQ(iomap_iter(&stale, &ops), 1);
    stale.iomap.flags |= IOMAP_F_STALE;
    stale.processed = 0;
    ASSERT_EQ(iomap_iter(&stale, &ops), 1);
    EXPECT_EQ(begins, (std::vector<loff_t>{0, 0}));

    // A step's error is the walk's result.
    stale.processed = -ENOSPC;
    EXPECT_EQ(iomap_iter(&stale, &ops), -ENOSPC);

    // So is iomap_begin's.
    begins.clear();
    begin_error_at = 1;
    auto failing = iter(0, 8192);
    ASSERT_EQ(iomap_iter(&failing, &ops), 1);
    failing.processed = 4096;
    EXPECT_EQ(iomap_iter(&failing, &ops), -EIO);
}

TEST_F(IomapIter, MoreThanTheMappingIsAFault)
{
    auto it = iter(0, 8192);
    ASSERT_EQ(iomap_iter(&it, &ops), 1);
    it.processed = 5000;
    EXPECT_EQ(iomap_iter(&it, &ops), -EIO);
}

} // namespace
