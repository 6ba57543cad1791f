#include <norix/string.h>
#include <norix/errno.h>
#include <host/layer.h>

namespace {

TEST(Strscpy, FitsAndTruncates)
{
    char d[8];
    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strscpy(d, "abc", 4), 3);
    EXPECT_STREQ(d, "abc");

    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strscpy(d, "abc", 3), -E2BIG);
    EXPECT_EQ(std::string(d, 3), std::string("ab\0", 3));
    EXPECT_EQ(d[3], 'x');

    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strscpy(d, "abc", 0), -E2BIG);
    EXPECT_EQ(d[0], 'x');

    EXPECT_EQ(strscpy(d, "", 1), 0);
    EXPECT_EQ(d[0], '\0');
    EXPECT_EQ(strscpy(d, "a", 1), -E2BIG);
    EXPECT_EQ(d[0], '\0');
}

TEST(Strscpy, EveryAlignmentAndLength)
{
    // Word phase and byte phase meet at every offset and length.
    alignas(8) char src[64];
    for (int off = 0; off < 8; off++) {
        for (int len = 0; len < 40; len++) {
            memset(src, 0, sizeof(src));
            for (int i = 0; i < len; i++)
                src[off + i] = 'a' + (i % 26);
            for (size_t count = 1; count < 48; count++) {
                char dst[64];
                memset(dst, '#', sizeof(dst));
                ssize_t r = strscpy(dst, src + off, count);
                if ((size_t)len < count) {
                    ASSERT_EQ(r, len) << off << " " << len << " " << count;
                    ASSERT_EQ(std::string(dst), std::string(src + off));
                } else {
                    ASSERT_EQ(r, -E2BIG);
                    ASSERT_EQ(std::string(dst), std::string(src + off, count - 1));
                }
                // Nothing at or beyond count is touched.
                for (size_t i = count; i < sizeof(dst); i++)
                    ASSERT_EQ(dst[i], '#') << off << " " << len << " " << count;
            }
        }
    }
}

TEST(Strscpy, HugeCountWarnsOnceAndWritesNothing)
{
    char d[4] = {'x', 'x', 'x', 'x'};
    unsigned long before = host_warn_count();
    EXPECT_EQ(strscpy(d, "a", (size_t)INT_MAX + 1), -E2BIG);
    EXPECT_EQ(strscpy(d, "a", (size_t)INT_MAX + 1), -E2BIG);
    EXPECT_EQ(host_warn_count() - before, 1u);
    EXPECT_EQ(d[0], 'x');
    host_take_log();
}

TEST(Strscpy, PadZeroesTail)
{
    char d[8];
    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strscpy_pad(d, "ab", 8), 2);
    EXPECT_EQ(std::string(d, 8), std::string("ab\0\0\0\0\0\0", 8));
    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strscpy_pad(d, "abcdefgh", 4), -E2BIG);
    EXPECT_EQ(std::string(d, 5), std::string("abc\0x", 5));
}

TEST(Copies, LcpyNcpyNcat)
{
    char d[8];
    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strlcpy(d, "abcdef", 4), 6u);
    EXPECT_STREQ(d, "abc");
    memset(d, 'x', sizeof(d));
    EXPECT_EQ(strlcpy(d, "abcdef", 0), 6u);
    EXPECT_EQ(d[0], 'x');

    memset(d, 'x', sizeof(d));
    strncpy(d, "ab", 5);
    EXPECT_EQ(std::string(d, 6), std::string("ab\0\0\0x", 6));
    memset(d, 'x', sizeof(d));
    strncpy(d, "abcdef", 3);
    EXPECT_EQ(std::string(d, 4), "abcx");

    strcpy(d, "x");
    strncat(d, "abc", 2);
    EXPECT_STREQ(d, "xab");
    strncat(d, "zzz", 0);
    EXPECT_STREQ(d, "xab");

    strcpy(d, "ab");
    EXPECT_EQ(strlcat(d, "cdefgh", 6), 8u);
    EXPECT_STREQ(d, "abcde");
    char *e = stpcpy(d, "hi");
    EXPECT_EQ(e, d + 2);
    EXPECT_EQ(*e, '\0');
    EXPECT_STREQ(strcat(d, "yo"), "hiyo");
}

TEST(Copies, MemmoveOverlapAndFills)
{
    char b[16];
    for (int i = 0; i < 16; i++)
        b[i] = 'a' + i;
    memmove(b + 2, b, 10);
    EXPECT_EQ(std::string(b, 12), "ababcdefghij");
    for (int i = 0; i < 16; i++)
        b[i] = 'a' + i;
    memmove(b, b + 3, 10);
    EXPECT_EQ(std::string(b, 10), "defghijklm");
    EXPECT_EQ(memmove(b, b + 1, 0), b);

    alignas(4) char m[19];
    memset(m, 0x5a, sizeof(m));
    memset(m + 1, 0, 17);
    EXPECT_EQ(m[0], 0x5a);
    EXPECT_EQ(memchr_inv(m + 1, 0, 17), nullptr);
    EXPECT_EQ(m[18], 0x5a);
    char c[19];
    memcpy(c, m, sizeof(m));
    EXPECT_EQ(memcmp(c, m, sizeof(m)), 0);

    u16 w[5] = {};
    memset16(w, 0xbeef, 4);
    EXPECT_EQ(w[3], 0xbeef);
    EXPECT_EQ(w[4], 0);

    char p[6];
    memcpy_and_pad(p, 6, "abc", 3, '-');
    EXPECT_EQ(std::string(p, 6), "abc---");
    memcpy_and_pad(p, 2, "xyz", 3, '-');
    EXPECT_EQ(std::string(p, 6), "xyc---");
}

TEST(Compare, Table)
{
    EXPECT_EQ(strcmp("a", "z"), -1);
    EXPECT_EQ(strcmp("z", "a"), 1);
    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_EQ(strcmp("\x80", "a"), 1);
    EXPECT_EQ(strcmp("ab", "abc"), -1);
    EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(strncmp("abcx", "abcy", 4), -1);
    EXPECT_EQ(strncmp("a", "b", 0), 0);

    EXPECT_EQ(strcasecmp("ABC", "abd"), 'c' - 'd');
    EXPECT_EQ(strcasecmp("Hello", "hELLO"), 0);
    EXPECT_EQ(strcasecmp("\xc9t\xc9", "\xe9t\xe9"), 0);
    EXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(strncasecmp("ab", "abc", 5), -'c');
    EXPECT_EQ(strncasecmp("x", "y", 0), 0);

    EXPECT_EQ(memcmp("abcdefgh1", "abcdefgh2", 9), '1' - '2');
    EXPECT_EQ(memcmp("abcdXfgh", "abcdefgh", 8), 'X' - 'e');
    EXPECT_GT(memcmp("\xff", "\x01", 1), 0);
    EXPECT_EQ(memcmp("a", "b", 0), 0);
}

TEST(Search, Table)
{
    const char *s = "abcdef";
    EXPECT_EQ(strnstr(s, "cd", 3), nullptr);
    EXPECT_EQ(strnstr(s, "cd", 4), s + 2);
    EXPECT_EQ(strstr(s, ""), s);
    EXPECT_EQ(strstr(s, "ef"), s + 4);
    EXPECT_EQ(strstr(s, "efg"), nullptr);
    EXPECT_EQ(strchrnul(s, 'z'), s + 6);
    EXPECT_EQ(strchrnul(s, 'c'), s + 2);
    EXPECT_EQ(strnchr(s, 2, 'c'), nullptr);
    EXPECT_EQ(strnchr(s, 3, 'c'), s + 2);
    EXPECT_EQ(strnchr(s, 10, 0), s + 6);
    EXPECT_EQ(strnchrnul(s, 2, 'z'), s + 2);
    EXPECT_EQ(strnchrnul(s, 10, 'z'), s + 6);
    EXPECT_EQ(strchr(s, 0), s + 6);
    const char *t = "abca";
    EXPECT_EQ(strrchr(t, 'a'), t + 3);
    EXPECT_EQ(strrchr(t, 'z'), nullptr);
    EXPECT_EQ(strspn("aabx", "ab"), 3u);
    EXPECT_EQ(strcspn("aabx", "x"), 3u);
    EXPECT_EQ(strpbrk(s, "fe"), s + 4);
    EXPECT_EQ(strpbrk(s, "xyz"), nullptr);
    EXPECT_EQ(strnlen(s, 3), 3u);
    EXPECT_EQ(strnlen(s, 30), 6u);
    EXPECT_EQ(strlen(""), 0u);

    char buf[8] = "abcdefg";
    EXPECT_EQ(memscan(buf, 'z', 7), buf + 7);
    EXPECT_EQ(memscan(buf, 'c', 7), buf + 2);
    EXPECT_EQ(memchr(buf, 'g', 7), buf + 6);
    EXPECT_EQ(memchr(buf, 'g', 6), nullptr);
}

TEST(Search, MemchrInv)
{
    std::vector<u8> z(1000, 0);
    EXPECT_EQ(memchr_inv(z.data(), 0, z.size()), nullptr);
    z[999] = 1;
    EXPECT_EQ(memchr_inv(z.data(), 0, z.size()), &z[999]);
    // Every position and start alignment, through each of the three phases.
    for (size_t start = 0; start < 9; start++)
        for (size_t len = 1; len < 40; len++)
            for (size_t bad = 0; bad < len; bad++) {
                std::vector<u8> b(64, 0xaa);
                b[start + bad] = 0xab;
                ASSERT_EQ(memchr_inv(&b[start], 0xaa, len), &b[start + bad]) << start << " " << len;
                ASSERT_EQ(memchr_inv(&b[start], 0xaa, bad), nullptr);
            }
}

TEST(Editing, StrsepStrimReplace)
{
    char s[] = "a,,b";
    char *p = s;
    EXPECT_STREQ(strsep(&p, ","), "a");
    EXPECT_STREQ(strsep(&p, ","), "");
    EXPECT_STREQ(strsep(&p, ","), "b");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(strsep(&p, ","), nullptr);

    char t1[] = "  ab ";
    EXPECT_STREQ(strim(t1), "ab");
    char t2[] = "   ";
    EXPECT_STREQ(strim(t2), "");
    EXPECT_EQ(t2[0], '\0');
    char t3[] = "";
    EXPECT_EQ(strim(t3), t3);
    char t4[] = "\xa0x\t\n";
    EXPECT_STREQ(strim(t4), "x");

    EXPECT_STREQ(skip_spaces(" \t\v x "), "x ");
    char r[] = "a/b/c";
    EXPECT_STREQ(strreplace(r, '/', '!'), "a!b!c");
}

TEST(Sysfs, StreqAndMatch)
{
    EXPECT_TRUE(sysfs_streq("on", "on\n"));
    EXPECT_TRUE(sysfs_streq("on\n", "on"));
    EXPECT_TRUE(sysfs_streq("on", "on"));
    EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
    EXPECT_FALSE(sysfs_streq("on", "o"));
    EXPECT_FALSE(sysfs_streq("on\n", "on\nx"));

    const char *const arr[] = {"low", "mid", nullptr, "high"};
    EXPECT_EQ(match_string(arr, 4, "mid"), 1);
    EXPECT_EQ(match_string(arr, 4, "high"), -EINVAL);
    EXPECT_EQ(match_string(arr, 1, "mid"), -EINVAL);
    EXPECT_EQ(__sysfs_match_string(arr, 4, "mid\n"), 1);
    EXPECT_EQ(match_string(arr, 4, "mid\n"), -EINVAL);
}

} // namespace
