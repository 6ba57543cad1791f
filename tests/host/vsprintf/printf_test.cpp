#include "fmt.h"
#include <norix/errno.h>
#include <host/layer.h>

namespace {

TEST(Vsnprintf, IntegerConversions)
{
    EXPECT_EQ(fmt("%d", 0), "0");
    EXPECT_EQ(fmt("%d|%i", -42, 42), "-42|42");
    EXPECT_EQ(fmt("%u", 4294967295u), "4294967295");
    EXPECT_EQ(fmt("%.0d", 0), "0");
    EXPECT_EQ(fmt("%08.3d", 5), "00000005");
    EXPECT_EQ(fmt("%.3d", 5), "005");
    EXPECT_EQ(fmt("%5.3d", -5), " -005");
    EXPECT_EQ(fmt("%2d", 100), "100");
    EXPECT_EQ(fmt("%#o", 0), "0");
    EXPECT_EQ(fmt("%#o", 8), "010");
    EXPECT_EQ(fmt("%o", 8), "10");
    EXPECT_EQ(fmt("%#x", 0), "0x0");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%#X", 255), "0XFF");
    EXPECT_EQ(fmt("%#d", 255), "255");
    EXPECT_EQ(fmt("%#010x", 255), "0x000000ff");
    EXPECT_EQ(fmt("%#10x", 255), "      0xff");
    EXPECT_EQ(fmt("%-05d|", 5), "5    |");
    EXPECT_EQ(fmt("%05d", -5), "-0005");
    EXPECT_EQ(fmt("%+d", 5), "+5");
    EXPECT_EQ(fmt("% d", 5), " 5");
    EXPECT_EQ(fmt("%+d", -5), "-5");
    EXPECT_EQ(fmt("%+ d", 5), "+5");
    EXPECT_EQ(fmt("%+u", 5), "5");
    EXPECT_EQ(fmt("%hhu", -1), "255");
    EXPECT_EQ(fmt("%hhd", 300), "44");
    EXPECT_EQ(fmt("%hd", 65535), "-1");
    EXPECT_EQ(fmt("%hu", 65537), "1");
    EXPECT_EQ(fmt("%zd", ~(size_t)0), "-1");
    EXPECT_EQ(fmt("%zu", (size_t)4000000000u), "4000000000");
    EXPECT_EQ(fmt("%td", (ptrdiff_t)-3), "-3");
    EXPECT_EQ(fmt("%ld", -1L), "-1");
    EXPECT_EQ(fmt("%lx", 0xabcdefL), "abcdef");
    EXPECT_EQ(fmt("%lld|%Ld", -9223372036854775807LL - 1, 1LL << 40),
              "-9223372036854775808|1099511627776");
    EXPECT_EQ(fmt("%llu", ~0ULL), "18446744073709551615");
    EXPECT_EQ(fmt("%llx", 0x123456789abcdefULL), "123456789abcdef");
    EXPECT_EQ(fmt("%llo", ~0ULL), "1777777777777777777777");
    EXPECT_EQ(fmt("%*d|", -5, 3), "3    |");
    EXPECT_EQ(fmt("%*d|", 5, 3), "    3|");
    EXPECT_EQ(fmt("%.*d", -1, 0), "0");
    EXPECT_EQ(fmt("%.*d", 4, 7), "0007");
    EXPECT_EQ(fmt("%-*.*d|", 6, 3, 7), "007   |");
}

TEST(Vsnprintf, DecimalMatchesDivision)
{
    // The reciprocal and base-10000 paths against a plain conversion.
    std::mt19937_64 rng(1);
    std::vector<unsigned long long> values = {0, 9, 10, 99, 100, 9999, 10000, 99999999, 100000000,
                                              4294967295ULL, 4294967296ULL, 999999999999ULL,
                                              1000000000000ULL, 281474976710655ULL, 281474976710656ULL,
                                              ~0ULL, ~0ULL - 1, 10000000000000000000ULL};
    for (int i = 0; i < 20000; i++)
        values.push_back(rng() >> (rng() % 64));
    for (unsigned long long v : values) {
        ASSERT_EQ(fmt("%llu", v), std::to_string(v));
        ASSERT_EQ(fmt("%lld", (long long)v), std::to_string((long long)v));
    }
}

TEST(Vsnprintf, Strings)
{
    EXPECT_EQ(fmt("%.s", "abc"), "abc");
    EXPECT_EQ(fmt("%.1s", "abc"), "a");
    EXPECT_EQ(fmt("%s", (char *)nullptr), "(null)");
    EXPECT_EQ(fmt("%.3s", (char *)nullptr), "(nu");
    EXPECT_EQ(fmt("%10s", (char *)nullptr), "    (null)");
    EXPECT_EQ(fmt("%s", (char *)1), "(efault)");
    EXPECT_EQ(fmt("%s", (char *)4095), "(efault)");
    EXPECT_EQ(fmt("%s", (char *)-12L), "(efault)");
    EXPECT_EQ(fmt("%5s", "ab"), "   ab");
    EXPECT_EQ(fmt("%-5s|", "ab"), "ab   |");
    EXPECT_EQ(fmt("%c%c", 'a', 'b'), "ab");
    EXPECT_EQ(fmt("%3c", 'a'), "  a");
    EXPECT_EQ(fmt("%-3c|", 'a'), "a  |");
    EXPECT_EQ(fmt("x%cy", 0), std::string("x\0y", 3));
    EXPECT_EQ(fmt("100%%"), "100%");
    EXPECT_EQ(fmt("%5%|"), "%|");
    // A precision bounds the read: the source need not be terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(fmt("%.3s", unterminated), "xyz");
}

TEST(Vsnprintf, TruncationAndReturnValues)
{
    char buf[16];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(nullptr, 0, "abcdef"), 6);
    EXPECT_EQ(snprintf(buf, 0, "abcdef"), 6);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(snprintf(buf, 4, "abcdef"), 6);
    EXPECT_EQ(std::string(buf, 5), std::string("abc\0Z", 5));
    EXPECT_EQ(scnprintf(buf, 4, "abcdef"), 3);
    EXPECT_EQ(scnprintf(buf, 0, "abcdef"), 0);
    EXPECT_EQ(scnprintf(buf, 16, "abcdef"), 6);
    EXPECT_EQ(scnprintf(buf, 7, "abcdef"), 6);
    EXPECT_EQ(scnprintf(buf, 6, "abcdef"), 5);
    EXPECT_EQ(snprintf(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');

    // Right-justified padding shifts only what fits.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 3, "%5s", "ab"), 5);
    EXPECT_EQ(std::string(buf, 4), std::string("  \0Z", 4));
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 5, "%6s", "abc"), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("   a\0Z", 6));
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 6, "xy%6s", "abc"), 8);
    EXPECT_EQ(std::string(buf, 6), std::string("xy   \0", 6));
    // Numbers and literals cut at every size stay terminated.
    const std::string full = "val=-00042|end";
    for (size_t size = 1; size <= full.size() + 1; size++) {
        char b[32];
        memset(b, 'Z', sizeof(b));
        ASSERT_EQ(snprintf(b, size, "val=%06d|end", -42), (int)full.size());
        ASSERT_EQ(std::string(b), full.substr(0, size - 1));
        ASSERT_EQ(b[size], 'Z');
    }

    char big[32];
    EXPECT_EQ(sprintf(big, "%s-%d", "ab", 7), 4);
    EXPECT_STREQ(big, "ab-7");
}

TEST(Vsnprintf, SizeAboveIntMaxWarnsAndWritesNothing)
{
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    unsigned long w = host_warn_count();
    EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "abc"), 0);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(scnprintf(buf, (size_t)INT_MAX + 1, "abc"), 0);
    EXPECT_EQ(host_warn_count() - w, 1u);
    host_take_log();
}

TEST(Vsnprintf, UnsupportedConversionsStopOutput)
{
    char buf[32];
    int n = 1234;
    host_take_log();
    unsigned long w = host_warn_count();
    EXPECT_EQ(snprintf(buf, sizeof(buf), "abc%n", &n), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(n, 1234);
    EXPECT_EQ(fmt("%d%q%d", 1, 2), "1");
    EXPECT_EQ(fmt("%jd", (long long)5), "");
    EXPECT_EQ(fmt("50%"), "50");
    // One warning for all of them, whatever the character.
    EXPECT_EQ(host_warn_count() - w, 1u);
    std::string log = host_take_log();
    EXPECT_NE(log.find("Please remove unsupported %n in format string"), std::string::npos) << log;
}

TEST(Vsnprintf, StarWidthAndPrecisionAreClamped)
{
    host_take_log();
    std::string s = fmt("%*d", 9000000, 1);
    EXPECT_EQ(s.size(), 8388607u);
    EXPECT_EQ(s.back(), '1');
    s = fmt("%*d", -9000000, 1);
    EXPECT_EQ(s.size(), 8388607u);
    EXPECT_EQ(s.front(), '1');
    s = fmt("%.*d", 40000, 1);
    EXPECT_EQ(s.size(), 32767u);
    std::string log = host_take_log();
    EXPECT_NE(log.find("field width 9000000 too large"), std::string::npos) << log;
    EXPECT_NE(log.find("precision 40000 too large"), std::string::npos) << log;
    // A literal width keeps only its low 24 bits.
    EXPECT_EQ(fmt("%16777219d", 1), "  1");
}

TEST(NumToStr, Table)
{
    char b[8];
    memset(b, 'Z', sizeof(b));
    EXPECT_EQ(num_to_str(b, 5, 42, 5), 5);
    EXPECT_EQ(std::string(b, 6), "   42Z");
    EXPECT_EQ(num_to_str(b, 4, 42, 5), 0);
    EXPECT_EQ(num_to_str(b, 8, 7, 0), 1);
    EXPECT_EQ(b[0], '7');
    EXPECT_EQ(num_to_str(b, 2, 123, 0), 0);
    EXPECT_EQ(num_to_str(b, 3, 123, 0), 3);
    EXPECT_EQ(std::string(b, 3), "123");
}

} // namespace
