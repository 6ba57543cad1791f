// Reading and seeking a seq file: growth, partial reads, restarts.
#include "seq_file_fixture.h"
#include <host/layer.h>

TEST_F(SeqFileFixture, LargeRecordDoublesTheBufferAndReadsOutWhole)
{
    prod.records = { { "head\n" }, { std::string(10000, 'x') + "\n" }, { "tail\n" } };
    open();
    EXPECT_EQ(read_all(3000), expected());
    EXPECT_EQ(seq()->size, 16384u);
    // The buffer never shrinks: a second pass needs no new doubling.
    int shows = prod.shows;
    file.f_pos = 0;
    EXPECT_EQ(read_all(100000), expected());
    EXPECT_EQ(seq()->size, 16384u);
    EXPECT_EQ(prod.shows - shows, 3);
    EXPECT_EQ(prod.starts, prod.stops);
}

TEST_F(SeqFileFixture, ChunkSizeDoesNotChangeTheStream)
{
    for (int i = 0; i < 60; i++)
        prod.records.push_back({ "record " + std::to_string(i) + std::string((size_t)(i * 37) % 300, '.') + "\n",
                                 i % 7 == 3 ? 1 : 0 });
    prod.records.push_back({ "" }); // an empty record is passed over
    prod.records.push_back({ "last\n" });
    open();
    std::string whole = read_all(1 << 20);
    EXPECT_EQ(whole, expected());
    for (size_t chunk : { 1, 7, 4095, 4096, 4097 }) {
        SCOPED_TRACE(chunk);
        file.f_pos = 0;
        EXPECT_EQ(read_all(chunk), whole);
    }
    EXPECT_EQ(prod.starts, prod.stops);
}

TEST_F(SeqFileFixture, PreadRegeneratesUpToItsOffset)
{
    for (int i = 0; i < 20; i++)
        prod.records.push_back({ std::string(100 + (size_t)i, (char)('a' + i)) + "\n" });
    open();
    std::string whole = expected();
    EXPECT_EQ(read_all(512), whole);

    std::string got;
    // Offset 0 after the end starts from the first record again.
    ASSERT_EQ(pread(got, 10, 0), 10);
    EXPECT_EQ(got, whole.substr(0, 10));
    for (loff_t off : { (loff_t)1, (loff_t)101, (loff_t)1500, (loff_t)whole.size() - 1 }) {
        SCOPED_TRACE(off);
        ASSERT_GT(pread(got, 300, off), 0);
        EXPECT_EQ(got, whole.substr((size_t)off, got.size()));
    }
    EXPECT_EQ(pread(got, 10, (loff_t)whole.size() + 5), 0);
}

TEST_F(SeqFileFixture, Lseek)
{
    prod.records = { { "0123456789\n" }, { "abcdefghij\n" } };
    open();
    struct {
        loff_t offset;
        int whence;
        loff_t result;
    } cases[] = {
        { 0, SEEK_END, -EINVAL }, { -1, SEEK_SET, -EINVAL }, { 3, SEEK_SET, 3 }, { 10, SEEK_CUR, 13 },
        { -20, SEEK_CUR, -EINVAL }, { 1000, SEEK_SET, 1000 }, { 5, 7, -EINVAL },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(seq_lseek(&file, c.offset, c.whence), c.result);
    }
    char b[8];
    EXPECT_EQ(seq_read(&file, b, sizeof(b), &file.f_pos), 0); // beyond the end
    EXPECT_EQ(seq_lseek(&file, 13, SEEK_SET), 13);
    EXPECT_EQ(read_all(4), "cdefghij\n");
}

TEST_F(SeqFileFixture, EveryRecordSkippedIsAnEmptyFile)
{
    prod.records = { { "a\n", 1 }, { "b\n", 1 }, { "c\n", 1 } };
    open();
    EXPECT_EQ(read_all(64), "");
    EXPECT_EQ(prod.starts, prod.stops);
}

TEST_F(SeqFileFixture, ShowErrorsEndTheRead)
{
    prod.records = { { "fine\n" }, { "bad\n", -EIO }, { "unseen\n" } };
    open();
    char b[64];
    // Text before the failing record is delivered; the error comes next.
    ssize_t n = seq_read(&file, b, sizeof(b), &file.f_pos);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(b, 5), "fine\n");
    EXPECT_EQ(seq_read(&file, b, sizeof(b), &file.f_pos), -EIO);
    // A failed repositioning leaves the file at its start.
    EXPECT_EQ(seq_lseek(&file, 7, SEEK_SET), -EIO);
    EXPECT_EQ(file.f_pos, 0);
    EXPECT_EQ(seq()->read_pos, 0);
    EXPECT_EQ(prod.starts, prod.stops);
}

TEST_F(SeqFileFixture, NextThatDoesNotAdvanceIsReportedAndStillEnds)
{
    prod.records = { { "r\n" } };
    prod.stuck_next = true;
    prod.stuck_limit = 3;
    open();
    host_take_log();
    EXPECT_EQ(read_all(4096), "r\nr\nr\n");
    EXPECT_NE(host_take_log().find("seq_file: buggy .next function"), std::string::npos);
}

TEST_F(SeqFileFixture, ZeroByteReadTouchesNothing)
{
    prod.records = { { "x\n" } };
    open();
    char b[1];
    EXPECT_EQ(seq_read(&file, b, 0, &file.f_pos), 0);
    EXPECT_EQ(prod.starts, 0);
    EXPECT_EQ(seq()->buf, nullptr);
}

static int show_big(struct seq_file *m, void *v)
{
    seq_puts(m, (const char *)m->private_);
    return 0;
}

TEST(SingleOpen, WholeFileIsOneRecord)
{
    std::string text(9000, 'q');
    for (bool sized : { false, true }) {
        SCOPED_TRACE(sized);
        struct file f {};
        if (sized)
            ASSERT_EQ(single_open_size(&f, show_big, text.data(), 12000), 0);
        else
            ASSERT_EQ(single_open(&f, show_big, text.data()), 0);
        std::vector<char> b(20000);
        loff_t pos = 0;
        ASSERT_EQ(seq_read(&f, b.data(), b.size(), &pos), (ssize_t)text.size());
        EXPECT_EQ(std::string(b.data(), text.size()), text);
        EXPECT_EQ(((struct seq_file *)f.private_data)->size, sized ? 12000u : 16384u);
        EXPECT_EQ(seq_read(&f, b.data(), b.size(), &pos), 0);
        single_release(nullptr, &f);
    }
    struct file f {};
    EXPECT_EQ(single_open_size(&f, show_big, text.data(), SEQ_MAX_BUF + 1), -ENOMEM);
    EXPECT_EQ(f.private_data, nullptr);
}

TEST(SeqOpen, PrivateStateAndPwriteBit)
{
    struct file f {};
    f.f_mode = FMODE_PWRITE | FMODE_PREAD;
    void *state = __seq_open_private(&f, &SeqFileFixture::table_ops, 32);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(((struct seq_file *)f.private_data)->private_, state);
    EXPECT_EQ(f.f_mode, (fmode_t)FMODE_PREAD);
    EXPECT_EQ(((char *)state)[31], 0);
    seq_release_private(nullptr, &f);
}
