// The value handlers against tables of writes and reads: number syntax and
// ranges, vectors and partial writes, positions in the three write modes,
// short reads, strings, bitmaps and the time conversions.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/sysctl.h>
#include <norix/jiffies.h>
#include <norix/bitmap.h>
#include <string>
#include <vector>

namespace {

struct Result {
    int ret;
    size_t len;
};

// One write of text at pos; the handler sees the bytes and a NUL.
Result write_text(const struct ctl_table *t, const std::string &text, loff_t pos = 0)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    size_t len = text.size();
    int ret = t->proc_handler(t, 1, buf.data(), &len, &pos);
    return { ret, len };
}

// One read of at most size bytes at pos.
std::string read_text(const struct ctl_table *t, size_t size = 256, loff_t pos = 0, int *ret = nullptr)
{
    std::vector<char> buf(size + 1, 0);
    size_t len = size;
    int r = t->proc_handler(t, 0, buf.data(), &len, &pos);
    if (ret)
        *ret = r;
    return std::string(buf.data(), len);
}

struct WriteCase {
    const char *text;
    int ret;
    int value; // expected value after the write (initial 7)
};

TEST(SysctlHandlers, IntegerSyntaxAndRange)
{
    const WriteCase cases[] = {
        { "42", 0, 42 },
        { "  42\n", 0, 42 },
        { "010", 0, 8 },          // a leading zero is octal
        { "09", -EINVAL, 7 },     // octal zero, then a byte outside the terminators
        { "0x10", 0, 16 },
        { "-0", 0, 0 },
        { "2147483647", 0, 2147483647 },
        { "2147483648", -EINVAL, 7 },
        { "-2147483648", 0, (int)0x80000000 },
        { "-2147483649", -EINVAL, 7 },
        { "4294967296", -EINVAL, 7 }, // beyond 32 bits
        { "5x", -EINVAL, 7 },
        { "x", -EINVAL, 7 },
        { "", 0, 7 }, // nothing written is no write
        { "   ", -EINVAL, 7 },
        { "-", -EINVAL, 7 },
        { "000000000000000000001", -EINVAL, 7 }, // fills the scratch: may go on
        { "00000000000000000001", 0, 1 },
    };
    for (const auto &c : cases) {
        int v = 7;
        struct ctl_table t = { .procname = "v", .data = &v, .maxlen = sizeof(int), .mode = 0644,
                               .proc_handler = proc_dointvec };
        EXPECT_EQ(write_text(&t, c.text).ret, c.ret) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(SysctlHandlers, VectorsConsumeWhatTheyStore)
{
    int one = 0;
    struct ctl_table t1 = { .procname = "one", .data = &one, .maxlen = sizeof(int), .mode = 0644,
                            .proc_handler = proc_dointvec };
    // Three numbers to a one-int entry: the first is stored, two bytes consumed.
    Result r = write_text(&t1, "1 2 3");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 2u);
    EXPECT_EQ(one, 1);

    int three[3] = { 9, 9, 9 };
    struct ctl_table t3 = { .procname = "three", .data = three, .maxlen = sizeof(three), .mode = 0644,
                            .proc_handler = proc_dointvec };
    r = write_text(&t3, "1\t-2 3\n");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 7u);
    EXPECT_EQ(three[1], -2);
    EXPECT_EQ(read_text(&t3), "1\t-2\t3\n");
    // Values before the failing one stay stored.
    EXPECT_EQ(write_text(&t3, "4 x 6").ret, -EINVAL);
    EXPECT_EQ(three[0], 4);
    EXPECT_EQ(three[1], -2);

    // A short read cuts the number and adds no newline; the next read at
    // a non-zero position is the end.
    int big = 12345;
    struct ctl_table tb = { .procname = "big", .data = &big, .maxlen = sizeof(int), .mode = 0644,
                            .proc_handler = proc_dointvec };
    EXPECT_EQ(read_text(&tb, 2), "12");
    EXPECT_EQ(read_text(&tb, 10, 2), "");
}

TEST(SysctlHandlers, WritesAtAPositionFollowTheMode)
{
    int v = 1;
    struct ctl_table t = { .procname = "pos", .data = &v, .maxlen = sizeof(int), .mode = 0644,
                           .proc_handler = proc_dointvec };
    host_take_log();
    Result r = write_text(&t, "55", 3);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 2u);
    EXPECT_EQ(v, 1) << "strict: ignored";

    sysctl_writes_strict = SYSCTL_WRITES_WARN;
    EXPECT_EQ(write_text(&t, "55", 3).ret, 0);
    EXPECT_EQ(v, 55);
    EXPECT_EQ(write_text(&t, "56", 3).ret, 0);
    std::string log = host_take_log();
    size_t first = log.find("wrote to pos when file position was not 0!");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("when file position", first + 20), std::string::npos) << "warned once";

    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    EXPECT_EQ(write_text(&t, "57", 3).ret, 0);
    EXPECT_EQ(v, 57);
    EXPECT_EQ(host_take_log(), "");
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
}

TEST(SysctlHandlers, BoundsAndUnsignedForms)
{
    int i = 0;
    struct ctl_table mm = { .procname = "mm", .data = &i, .maxlen = sizeof(int), .mode = 0644,
                            .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_NEG_ONE, .extra2 = SYSCTL_ONE };
    EXPECT_EQ(write_text(&mm, "-1").ret, 0);
    EXPECT_EQ(write_text(&mm, "2").ret, -EINVAL);
    EXPECT_EQ(i, -1);

    unsigned int u = 3, lo = 2, hi = 10;
    struct ctl_table ut = { .procname = "u", .data = &u, .maxlen = sizeof(u), .mode = 0644,
                            .proc_handler = proc_douintvec };
    EXPECT_EQ(write_text(&ut, "4294967295").ret, 0);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(write_text(&ut, "-1").ret, -EINVAL);
    EXPECT_EQ(read_text(&ut), "4294967295\n");
    struct ctl_table um = ut;
    um.proc_handler = proc_douintvec_minmax;
    um.extra1 = &lo;
    um.extra2 = &hi;
    EXPECT_EQ(write_text(&um, "11").ret, -EINVAL);
    EXPECT_EQ(write_text(&um, "10 junk").ret, 0) << "the rest of one value's write is not looked at";
    EXPECT_EQ(u, 10u);
    unsigned int two[2];
    struct ctl_table uv = { .procname = "uv", .data = two, .maxlen = sizeof(two), .mode = 0644,
                            .proc_handler = proc_douintvec };
    EXPECT_EQ(write_text(&uv, "1").ret, -EINVAL) << "one value only";

    u8 byte = 5;
    unsigned int bad_max = 256;
    struct ctl_table b8 = { .procname = "b8", .data = &byte, .maxlen = 1, .mode = 0644,
                            .proc_handler = proc_dou8vec_minmax };
    EXPECT_EQ(write_text(&b8, "255").ret, 0);
    EXPECT_EQ(byte, 255);
    EXPECT_EQ(write_text(&b8, "256").ret, -EINVAL);
    b8.extra2 = &bad_max;
    EXPECT_EQ(write_text(&b8, "1").ret, -EINVAL);

    bool flag = false;
    struct ctl_table bt = { .procname = "b", .data = &flag, .maxlen = 1, .mode = 0644, .proc_handler = proc_dobool };
    EXPECT_EQ(write_text(&bt, "2").ret, 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(read_text(&bt), "1\n");
    bt.maxlen = 4;
    EXPECT_EQ(write_text(&bt, "0").ret, -EINVAL);

    unsigned long ul[2] = { 0, 0 }, ulmax = 100;
    struct ctl_table lt = { .procname = "l", .data = ul, .maxlen = sizeof(ul), .mode = 0644,
                            .proc_handler = proc_doulongvec_minmax, .extra2 = &ulmax };
    EXPECT_EQ(write_text(&lt, "7 100").ret, 0);
    EXPECT_EQ(ul[1], 100u);
    EXPECT_EQ(write_text(&lt, "-1").ret, -EINVAL);
    EXPECT_EQ(write_text(&lt, "101").ret, -EINVAL);
    EXPECT_EQ(read_text(&lt), "7\t100\n");
}

TEST(SysctlHandlers, TimeConversions)
{
    int j = 0;
    struct ctl_table sec = { .procname = "s", .data = &j, .maxlen = sizeof(int), .mode = 0644,
                             .proc_handler = proc_dointvec_jiffies };
    EXPECT_EQ(write_text(&sec, "2").ret, 0);
    EXPECT_EQ(j, 2 * HZ);
    EXPECT_EQ(read_text(&sec), "2\n");
    EXPECT_EQ(write_text(&sec, "21474837").ret, -EINVAL);

    struct ctl_table ms = sec;
    ms.proc_handler = proc_dointvec_ms_jiffies;
    EXPECT_EQ(write_text(&ms, "1").ret, 0);
    EXPECT_EQ(j, 1) << "a started jiffy counts whole";
    EXPECT_EQ(write_text(&ms, "-1").ret, 0);
    EXPECT_EQ(j, 1073741822);
    EXPECT_EQ(write_text(&ms, "250").ret, 0);
    EXPECT_EQ(read_text(&ms), "250\n");

    struct ctl_table ticks = sec;
    ticks.proc_handler = proc_dointvec_userhz_jiffies;
    EXPECT_EQ(write_text(&ticks, "300").ret, 0);
    EXPECT_EQ(j, 300);
}

TEST(SysctlHandlers, StringsContinueAtThePositionInStrictMode)
{
    char s[8] = "old";
    struct ctl_table t = { .procname = "str", .data = s, .maxlen = sizeof(s), .mode = 0644,
                           .proc_handler = proc_dostring };
    EXPECT_EQ(write_text(&t, "abcdefghij").ret, 0);
    EXPECT_STREQ(s, "abcdefg");
    EXPECT_EQ(write_text(&t, "xy", 3).ret, 0);
    EXPECT_STREQ(s, "abcxy");
    EXPECT_EQ(write_text(&t, "zz", 9).ret, 0);
    EXPECT_STREQ(s, "abcxy") << "beyond the end: nothing changes";
    EXPECT_EQ(write_text(&t, "new\nrest").ret, 0);
    EXPECT_STREQ(s, "new");
    // Reads in pieces.
    EXPECT_EQ(read_text(&t, 2), "ne");
    EXPECT_EQ(read_text(&t, 10, 2), "w\n");
    EXPECT_EQ(read_text(&t, 10, 9), "");
}

TEST(SysctlHandlers, LargeBitmapRanges)
{
    unsigned long *bits = bitmap_zalloc(64, GFP_KERNEL);
    bitmap_set(bits, 40, 1);
    struct ctl_table t = { .procname = "bm", .data = &bits, .maxlen = 64, .mode = 0644,
                           .proc_handler = proc_do_large_bitmap };
    EXPECT_EQ(write_text(&t, "1-3,5\n").ret, 0);
    EXPECT_EQ(read_text(&t), "1-3,5\n") << "a write at 0 replaces the bitmap";
    EXPECT_EQ(write_text(&t, "9", 6).ret, 0);
    EXPECT_EQ(read_text(&t), "1-3,5,9\n") << "a write further on adds";
    EXPECT_EQ(write_text(&t, "3-1").ret, -EINVAL);
    EXPECT_EQ(write_text(&t, "64").ret, -EINVAL);
    EXPECT_EQ(read_text(&t), "1-3,5,9\n");
    bitmap_free(bits);
}

} // namespace
