// Bitmap text parsers: tables of good and malformed input, and random
// bitmaps written out as text by the test and parsed back.
#include <norix/bitmap.h>
#include <norix/cpumask.h>
#include <norix/sprintf.h>

namespace {

std::vector<unsigned> bits_of(const unsigned long *m, unsigned n)
{
    std::vector<unsigned> v;
    for (unsigned i = 0; i < n; i++)
        if (test_bit(i, m))
            v.push_back(i);
    return v;
}

} // namespace

TEST(BitmapParse, Table)
{
    struct {
        const char *text;
        int nbits;
        int ret;
        std::vector<unsigned> bits;
    } cases[] = {
        {"ff,0000ffff", 64, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 32, 33, 34, 35, 36, 37, 38, 39}},
        {"1 2", 64, 0, {1, 32}},
        {"", 64, 0, {}},
        {",", 64, 0, {}},
        {"1,,5", 64, 0, {0, 2, 32}},
        {",44\n", 64, 0, {2, 6}},
        {"f", 40, 0, {0, 1, 2, 3}},
        {"F0", 8, 0, {4, 5, 6, 7}},
        {"10", 4, -EOVERFLOW, {}},
        {"f", 4, 0, {0, 1, 2, 3}},
        {"123456789", 64, -EOVERFLOW, {}},
        {"012345678", 64, -EOVERFLOW, {}},
        {"x12345678", 64, -EINVAL, {}},
        {"g", 64, -EINVAL, {}},
        {"1-2", 64, -EINVAL, {}},
        {"1,2,3", 64, -EOVERFLOW, {}},
        {"80000000,0", 33, -EOVERFLOW, {}},
        {"1,0", 33, 0, {32}},
    };
    for (auto &c : cases) {
        unsigned long m[3];
        memset(m, 0xa5, sizeof(m));
        int ret = bitmap_parse(c.text, ~0U, m, c.nbits);
        EXPECT_EQ(ret, c.ret) << '"' << c.text << '"';
        if (!c.ret && !ret)
            EXPECT_EQ(bits_of(m, c.nbits), c.bits) << '"' << c.text << '"';
    }
    // The length bounds the text as well as a newline or NUL.
    unsigned long m = 0;
    ASSERT_EQ(bitmap_parse("ffgarbage", 2, &m, 16), 0);
    EXPECT_EQ(m & 0xffff, 0xffUL);
}

TEST(BitmapParselist, Table)
{
    struct {
        const char *text;
        int nbits;
        int ret;
        std::vector<unsigned> bits;
    } cases[] = {
        {",0-3, 8\n", 16, 0, {0, 1, 2, 3, 8}},
        {"0-3,8", 16, 0, {0, 1, 2, 3, 8}},
        {"", 16, 0, {}},
        {" , \n", 16, 0, {}},
        {"ALL", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"all:1/2", 8, 0, {0, 2, 4, 6}},
        {"N", 8, 0, {7}},
        {"N-N", 8, 0, {7}},
        {"0-N:3/4", 10, 0, {0, 1, 2, 4, 5, 6, 8, 9}},
        {"0-31:4/8", 32, 0, {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27}},
        {"0-3:0/4", 16, 0, {}},
        {"1-3:1/2,5", 16, 0, {1, 3, 5}},
        {"0-3:1/2 5", 16, 0, {0, 2, 5}},
        {"3-1", 16, -EINVAL, {}},
        {"0-16", 16, -ERANGE, {}},
        {"16", 16, -ERANGE, {}},
        {"0-3:5/4", 16, -EINVAL, {}},
        {"0-3:1/0", 16, -EINVAL, {}},
        {"0-", 16, -EINVAL, {}},
        {"-1", 16, -EINVAL, {}},
        {"0x3", 16, -EINVAL, {}},
        {"1;2", 16, -EINVAL, {}},
        {"0-3:1/2x", 16, -EINVAL, {}},
        {"0-3:1", 16, -EINVAL, {}},
        {"4294967296", 16, -EOVERFLOW, {}},
        {"99999999999999999999999", 16, -EOVERFLOW, {}},
        // The implied group length end + 1 wraps to 0, which is checked
        // before the range.
        {"4294967295", 16, -EINVAL, {}},
        {"4294967294", 16, -ERANGE, {}},
        // A group length near 2^32 must not wrap back into the range.
        {"3-5:1/4294967295", 16, 0, {3}},
    };
    for (auto &c : cases) {
        unsigned long m[2];
        memset(m, 0xa5, sizeof(m));
        int ret = bitmap_parselist(c.text, m, c.nbits);
        EXPECT_EQ(ret, c.ret) << '"' << c.text << '"';
        if (!c.ret && !ret)
            EXPECT_EQ(bits_of(m, c.nbits), c.bits) << '"' << c.text << '"';
    }

    // '0-1023:2/256' over 1024 bits.
    std::vector<unsigned long> big(BITS_TO_LONGS(1024));
    ASSERT_EQ(bitmap_parselist("0-1023:2/256", big.data(), 1024), 0);
    EXPECT_EQ(bits_of(big.data(), 1024), (std::vector<unsigned>{0, 1, 256, 257, 512, 513, 768, 769}));
}

TEST(BitmapText, RandomRoundTrips)
{
    std::mt19937 rng(21);
    for (unsigned n : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 128u, 200u}) {
        for (int round = 0; round < 30; round++) {
            std::vector<unsigned long> m(BITS_TO_LONGS(n) + 1), got(BITS_TO_LONGS(n) + 1);
            unsigned density = rng() % 100;
            for (unsigned i = 0; i < n; i++)
                if (rng() % 100 < density)
                    __set_bit(i, m.data());

            // The list form, with ranges.
            std::string list;
            for (unsigned i = 0; i < n;) {
                if (!test_bit(i, m.data())) {
                    i++;
                    continue;
                }
                unsigned j = i;
                while (j + 1 < n && test_bit(j + 1, m.data()))
                    j++;
                list += (list.empty() ? "" : ",") + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
                i = j + 1;
            }
            ASSERT_EQ(bitmap_parselist(list.c_str(), got.data(), n), 0) << list;
            ASSERT_EQ(bits_of(got.data(), n), bits_of(m.data(), n)) << list;

            // The mask form, 32-bit words from the most significant down.
            std::string hex;
            for (int w = BITS_TO_U32(n) - 1; w >= 0; w--) {
                u32 word = 0;
                for (unsigned b = 0; b < 32 && w * 32 + b < n; b++)
                    if (test_bit(w * 32 + b, m.data()))
                        word |= 1u << b;
                char buf[16];
                snprintf(buf, sizeof(buf), "%s%08x", hex.empty() ? "" : ",", word);
                hex += buf;
            }
            memset(got.data(), 0xff, got.size() * sizeof(long));
            ASSERT_EQ(bitmap_parse(hex.c_str(), ~0U, got.data(), n), 0) << hex;
            ASSERT_EQ(bits_of(got.data(), n), bits_of(m.data(), n)) << hex;
        }
    }
}

TEST(BitmapText, CpumaskParsers)
{
    struct cpumask m;
    EXPECT_EQ(cpulist_parse("1", &m), 0);
    EXPECT_EQ(m.bits[0], 2UL);
    EXPECT_EQ(cpulist_parse("0-2", &m), -ERANGE);
    EXPECT_EQ(cpumask_parse("3", &m), 0);
    EXPECT_EQ(m.bits[0] & 3, 3UL);
    EXPECT_EQ(cpumask_parse("4", &m), -EOVERFLOW);
}
