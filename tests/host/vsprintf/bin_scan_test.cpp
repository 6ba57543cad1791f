#include "fmt.h"
#include <host/layer.h>

namespace {

TEST(BinPrintf, LayoutOfStoredItems)
{
    u32 w[8];
    memset(w, 0xee, sizeof(w));
    EXPECT_EQ(bprintf(w, 8, "%d %s", 5, "ab"), 2);
    const u8 *b = reinterpret_cast<const u8 *>(w);
    int v;
    memcpy(&v, b, 4);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(std::string((const char *)b + 4, 3), std::string("ab\0", 3));

    // Too small: only what fits completely, the size still reported.
    memset(w, 0xee, sizeof(w));
    EXPECT_EQ(bprintf(w, 1, "%d %s", 5, "ab"), 2);
    memcpy(&v, b, 4);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(b[4], 0xee);

    // A string that exactly reaches the end is stored with its NUL.
    memset(w, 0xee, sizeof(w));
    EXPECT_EQ(bprintf(w, 1, "%s", "abc"), 1);
    EXPECT_EQ(std::string((const char *)b, 4), std::string("abc\0", 4));

    // 'hh' takes one byte, then an int is aligned to 4.
    memset(w, 0xee, sizeof(w));
    EXPECT_EQ(bprintf(w, 8, "%hhd%d", 1, 2), 2);
    EXPECT_EQ(b[0], 1);
    memcpy(&v, b + 4, 4);
    EXPECT_EQ(v, 2);
    // 64-bit values are aligned to 4 only, low word first.
    memset(w, 0xee, sizeof(w));
    EXPECT_EQ(bprintf(w, 8, "%c%lld", 'x', 0x1122334455667788LL), 3);
    EXPECT_EQ(b[0], 'x');
    u32 lo, hi;
    memcpy(&lo, b + 4, 4);
    memcpy(&hi, b + 8, 4);
    EXPECT_EQ(lo, 0x55667788u);
    EXPECT_EQ(hi, 0x11223344u);
    EXPECT_EQ(bprintf(w, 8, "%hd", 1), 1);
    EXPECT_EQ(bprintf(nullptr, 0, "lit %% only"), 0);
}

__printf(1, 2) std::string roundtrip(const char *f, ...)
{
    u32 words[64];
    va_list ap;
    va_start(ap, f);
    int n = vbin_printf(words, 64, f, ap);
    va_end(ap);
    EXPECT_LE(n, 64);
    char out[256];
    int len = bstr_printf(out, sizeof(out), f, words);
    EXPECT_EQ(len, (int)strlen(out));
    return out;
}

TEST(BinPrintf, RoundTrip)
{
    EXPECT_EQ(roundtrip("%ld|%lu", -1L, 5UL), "-1|5");
    EXPECT_EQ(roundtrip("%zd|%zu|%td", (ssize_t)-2, (size_t)3, (ptrdiff_t)-4), "-2|3|-4");
    EXPECT_EQ(roundtrip("%hhd|%hhu|%hd|%hu", -1, 255, -2, 65535), "-1|255|-2|65535");
    EXPECT_EQ(roundtrip("%d|%u|%x", -3, 3000000000u, 255), "-3|3000000000|ff");
    EXPECT_EQ(roundtrip("%lld|%llx", -5LL, 0xabcdef0123ULL), "-5|abcdef0123");
    EXPECT_EQ(roundtrip("[%*d|%-*s|%.*s]", 4, 7, 3, "a", 2, "xyz"), "[   7|a  |xy]");
    EXPECT_EQ(roundtrip("%c%3c%%", 'a', 'b'), "a  b%");
    EXPECT_EQ(roundtrip("%s|%s", (char *)nullptr, (char *)1), "(null)|(efault)");
    // Rendered at store time versus resolved at print time.
    const u8 ip[4] = {192, 0, 2, 1};
    EXPECT_EQ(roundtrip("%pI4 %pS %px", ip, (void *)0x10, (void *)0x20),
              "192.0.2.1 0x10 " + ptr_digits("20"));
    EXPECT_EQ(roundtrip("%p", (void *)0x1234), ptrval());
    unsigned long map[1] = {0x5};
    EXPECT_EQ(roundtrip("%*pbl", 8, map), "0,2");
    EXPECT_EQ(roundtrip("a%qb%d", 5), "a");
}

TEST(BinPrintf, FullTextBufferStillCounts)
{
    u32 words[32];
    const u8 ip[4] = {10, 0, 0, 1};
    int n = bprintf(words, 32, "%s%pI4|%d", "abcd", ip, 12345);
    EXPECT_LE(n, 32);
    char out[8];
    memset(out, 'Z', sizeof(out));
    // "abcd" fills the buffer; the stored address text is stepped over so
    // the number after it is still read from the right place.
    EXPECT_EQ(bstr_printf(out, 4, "%s%pI4|%d", words), 4 + 8 + 1 + 5);
    EXPECT_EQ(std::string(out, 4), std::string("abc\0", 4));
    EXPECT_EQ(bstr_printf(out, 0, "%s%pI4|%d", words), 18);
    char big[32];
    EXPECT_EQ(bstr_printf(big, sizeof(big), "%s%pI4|%d", words), 18);
    EXPECT_STREQ(big, "abcd10.0.0.1|12345");
}

TEST(BinPrintf, RenderedTextThatDoesNotFitIsTerminated)
{
    u32 words[2];
    memset(words, 0xee, sizeof(words));
    const u8 ip[4] = {192, 168, 100, 200};
    int n = bprintf(words, 2, "%pI4", ip);
    EXPECT_EQ(n, 4); // "192.168.100.200" and its NUL
    const char *b = reinterpret_cast<const char *>(words);
    EXPECT_EQ(std::string(b), "192.168");
    // No words at all: nothing is written.
    EXPECT_EQ(bprintf(nullptr, 0, "%pI4", ip), 4);
}

TEST(Sscanf, Table)
{
    int a = -1, b = -1;
    char s[32];
    EXPECT_EQ(sscanf("12 abc", "%d %s", &a, s), 2);
    EXPECT_EQ(a, 12);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(sscanf("abc", "%d", &a), 0);
    EXPECT_EQ(sscanf("-", "%d", &a), 0);
    EXPECT_EQ(sscanf("+5", "%d", &a), 0);
    EXPECT_EQ(sscanf("", "%d", &a), 0);

    unsigned int x = 0;
    EXPECT_EQ(sscanf("0x1f", "%x", &x), 1);
    EXPECT_EQ(x, 31u);
    EXPECT_EQ(sscanf("0x1f", "%i", &a), 1);
    EXPECT_EQ(a, 31);
    EXPECT_EQ(sscanf("010", "%i", &a), 1);
    EXPECT_EQ(a, 8);
    EXPECT_EQ(sscanf("-0x10", "%i", &a), 1);
    EXPECT_EQ(a, -16);
    EXPECT_EQ(sscanf("17", "%o", &x), 1);
    EXPECT_EQ(x, 15u);
    EXPECT_EQ(sscanf("8", "%o", &x), 0);

    EXPECT_EQ(sscanf("12345", "%2d%3d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    int n = -1;
    EXPECT_EQ(sscanf("0x5", "%2x%n", &x, &n), 1);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sscanf("-12", "%2d", &a), 1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(sscanf("-12", "%1d", &a), 0);

    n = -1;
    EXPECT_EQ(sscanf("abc", "%n", &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sscanf("ab", "ab%n", &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sscanf("ab", "ax%n", &n), 0);

    char c1[4], c2[4], c3[4];
    EXPECT_EQ(sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", c1, c2, c3), 3);
    EXPECT_STREQ(c1, "00");
    EXPECT_STREQ(c2, "0a");
    EXPECT_STREQ(c3, "95");
    EXPECT_EQ(sscanf("abc", "%[abc]", s), 0);
    EXPECT_EQ(sscanf("cab-x", "%9[-abc]", s), 1);
    EXPECT_STREQ(s, "cab-");
    EXPECT_EQ(sscanf("xyz", "%9[abc]", s), 0);
    EXPECT_EQ(sscanf("abc", "%9[abc", s), 0);
    EXPECT_EQ(sscanf("abc", "%9[]", s), 0);

    char c = 0;
    EXPECT_EQ(sscanf("a b", "%*s %c", &c), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(sscanf("a b", "%*[a] %c", &c), 0);
    memset(s, 'Z', sizeof(s));
    EXPECT_EQ(sscanf("abcdef", "%3c", s), 1);
    EXPECT_EQ(std::string(s, 4), "abcZ");
    memset(s, 'Z', sizeof(s));
    EXPECT_EQ(sscanf("ab", "%5c", s), 1);
    EXPECT_EQ(std::string(s, 3), "abZ");
    // Only white space: an empty string, still counted.
    EXPECT_EQ(sscanf("   ", "%s", s), 1);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(sscanf(" x", " %s", s), 1);
    EXPECT_EQ(sscanf("abcdef", "%3s", s), 1);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(sscanf("5%", "%d%%", &a), 1);
    EXPECT_EQ(sscanf("5x", "%d%%%d", &a, &b), 1);
    EXPECT_EQ(sscanf("5", "%0d", &a), 0);
    EXPECT_EQ(sscanf("5", "%q", &a), 0);
}

TEST(Sscanf, QualifiersStoreTruncated)
{
    signed char hh;
    unsigned char uhh;
    short h;
    long l;
    unsigned long ul;
    long long ll;
    unsigned long long ull;
    size_t z;
    EXPECT_EQ(sscanf("300 511 70000", "%hhd %hhu %hd", &hh, &uhh, &h), 3);
    EXPECT_EQ(hh, 44);
    EXPECT_EQ(uhh, 255);
    EXPECT_EQ(h, 4464);
    EXPECT_EQ(sscanf("-7 7", "%ld %lu", &l, &ul), 2);
    EXPECT_EQ(l, -7);
    EXPECT_EQ(ul, 7u);
    EXPECT_EQ(sscanf("-9223372036854775808 18446744073709551615", "%lld %llu", &ll, &ull), 2);
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_EQ(ull, ~0ULL);
    EXPECT_EQ(sscanf("123456789", "%Ld", &ll), 1);
    EXPECT_EQ(ll, 123456789);
    EXPECT_EQ(sscanf("42", "%zu", &z), 1);
    EXPECT_EQ(z, 42u);
    int i;
    // Unsigned conversions do not look past a '-'.
    EXPECT_EQ(sscanf("-1", "%u", (unsigned int *)&i), 0);
    EXPECT_EQ(sscanf("4294967297", "%d", &i), 1);
    EXPECT_EQ(i, 1);
}

} // namespace
