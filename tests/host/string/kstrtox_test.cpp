#include <norix/kstrtox.h>
#include <norix/errno.h>

namespace {

struct UintCase {
    const char *s;
    unsigned int base;
    int err;
    unsigned int val;
};

TEST(Kstrtox, UintTable)
{
    const UintCase cases[] = {
        {"42", 10, 0, 42},
        {"42\n", 10, 0, 42},
        {"42\n\n", 10, -EINVAL, 0},
        {" 42", 10, -EINVAL, 0},
        {"42 ", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0},
        {"\n", 10, -EINVAL, 0},
        {"+42", 10, 0, 42},
        {"++42", 10, -EINVAL, 0},
        {"-1", 10, -EINVAL, 0},
        {"0x1A", 0, 0, 26},
        {"0X1a", 0, 0, 26},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"0x", 0, -EINVAL, 0},
        {"08", 0, -EINVAL, 0},
        {"0x1f", 16, 0, 31},
        {"1f", 16, 0, 31},
        {"1F", 16, 0, 31},
        {"0x", 16, -EINVAL, 0},
        {"12", 8, 0, 10},
        {"19", 8, -EINVAL, 0},
        {"101", 2, 0, 5},
        {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -ERANGE, 0},
        {"99999999999999999999999", 10, -ERANGE, 0},
    };
    for (const auto &c : cases) {
        unsigned int v = 0xdeadbeef;
        EXPECT_EQ(kstrtouint(c.s, c.base, &v), c.err) << '"' << c.s << '"';
        EXPECT_EQ(v, c.err ? 0xdeadbeefu : c.val) << '"' << c.s << '"';
    }
}

TEST(Kstrtox, SignedAndNarrow)
{
    int i = 7;
    EXPECT_EQ(kstrtoint("-42", 10, &i), 0);
    EXPECT_EQ(i, -42);
    EXPECT_EQ(kstrtoint("-+42", 10, &i), -EINVAL);
    EXPECT_EQ(kstrtoint("2147483647", 10, &i), 0);
    EXPECT_EQ(i, 2147483647);
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
    EXPECT_EQ(kstrtoint("-2147483649", 10, &i), -ERANGE);
    EXPECT_EQ(kstrtoint("-0", 10, &i), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(kstrtoint("-0x10", 0, &i), 0);
    EXPECT_EQ(i, -16);

    u8 u8v = 1;
    EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
    EXPECT_EQ(u8v, 255);
    EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
    EXPECT_EQ(u8v, 255);
    s8 s8v = 1;
    EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    EXPECT_EQ(s8v, -128);
    EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
    u16 u16v;
    EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
    EXPECT_EQ(kstrtou16("0xffff", 16, &u16v), 0);
    EXPECT_EQ(u16v, 0xffff);
    s16 s16v;
    EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
    EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
    EXPECT_EQ(s16v, -32768);

    unsigned long ul;
    EXPECT_EQ(kstrtoul("4294967295", 10, &ul), 0);
    EXPECT_EQ(ul, 4294967295ul);
    long l;
    EXPECT_EQ(kstrtol("-2147483648", 10, &l), 0);
    EXPECT_EQ(l, -2147483648l);
}

TEST(Kstrtox, SixtyFourBitLimits)
{
    unsigned long long u;
    EXPECT_EQ(kstrtoull("18446744073709551615", 10, &u), 0);
    EXPECT_EQ(u, ~0ULL);
    EXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
    EXPECT_EQ(kstrtoull("ffffffffffffffff", 16, &u), 0);
    EXPECT_EQ(kstrtoull("10000000000000000", 16, &u), -ERANGE);
    EXPECT_EQ(kstrtoull("1777777777777777777777", 8, &u), 0);
    EXPECT_EQ(u, ~0ULL);
    EXPECT_EQ(kstrtoull("2000000000000000000000", 8, &u), -ERANGE);
    long long s;
    EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &s), 0);
    EXPECT_EQ(s, LLONG_MIN);
    EXPECT_EQ(kstrtoll("9223372036854775807", 10, &s), 0);
    EXPECT_EQ(s, LLONG_MAX);
    EXPECT_EQ(kstrtoll("9223372036854775808", 10, &s), -ERANGE);
    EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &s), -ERANGE);
}

TEST(Kstrtox, Bool)
{
    for (const char *t : {"on", "On", "Y", "yes", "1", "true", "T", "oN"}) {
        bool b = false;
        EXPECT_EQ(kstrtobool(t, &b), 0) << t;
        EXPECT_TRUE(b) << t;
    }
    for (const char *f : {"off", "n", "0", "false", "OF", "N"}) {
        bool b = true;
        EXPECT_EQ(kstrtobool(f, &b), 0) << f;
        EXPECT_FALSE(b) << f;
    }
    for (const char *bad : {"o", "ox", "2", "", " y"}) {
        bool b = true;
        EXPECT_EQ(kstrtobool(bad, &b), -EINVAL) << bad;
        EXPECT_TRUE(b);
    }
    bool b;
    EXPECT_EQ(kstrtobool(nullptr, &b), -EINVAL);
}

TEST(Kstrtox, Lenient)
{
    char *end;
    const char *s = "12abc";
    EXPECT_EQ(simple_strtoul(s, &end, 10), 12u);
    EXPECT_EQ(end, s + 2);
    s = "abc";
    EXPECT_EQ(simple_strtoul(s, &end, 10), 0u);
    EXPECT_EQ(end, s);
    s = "0x";
    EXPECT_EQ(simple_strtoul(s, &end, 16), 0u);
    EXPECT_EQ(end, s + 2);
    s = "-0x10";
    EXPECT_EQ(simple_strtol(s, &end, 0), -16);
    EXPECT_EQ(end, s + 5);
    EXPECT_EQ(simple_strtoll("-077", nullptr, 0), -63);
    EXPECT_EQ(simple_strtoull("ff", nullptr, 16), 255u);
    // Overflow wraps instead of failing.
    EXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1u);
    // A limit that the prefix alone uses up.
    s = "0x5";
    EXPECT_EQ(simple_strntoull(s, 2, &end, 16), 0u);
    EXPECT_EQ(end, s + 2);
    EXPECT_EQ(simple_strntoull("12345", 3, &end, 10), 123u);
}

TEST(Kstrtox, ParseIntegerOverflowBit)
{
    unsigned long long v;
    unsigned int rv = _parse_integer_limit("18446744073709551616", 10, &v, 100);
    EXPECT_TRUE(rv & KSTRTOX_OVERFLOW);
    EXPECT_EQ(rv & ~KSTRTOX_OVERFLOW, 20u);
    rv = _parse_integer_limit("18446744073709551615x", 10, &v, 100);
    EXPECT_EQ(rv, 20u);
    EXPECT_EQ(v, ~0ULL);
}

} // namespace
