// Sizes as text, escaping, unescaping, quotable copies, string arrays and
// the allocating formatters under them.
#include <norix/string_helpers.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <host/layer.h>

// The read-only data test above: texts in it are kept, others copied.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
namespace {
extern const char rodata_texts[];
bool in_rodata(const char *s);
}
const char *kstrdup_const(const char *s, gfp_t gfp) { return in_rodata(s) ? s : kstrdup(s, gfp); }
void kfree_const(const void *x)
{
    if (!in_rodata(static_cast<const char *>(x)))
        kfree(x);
}

namespace {

std::string size_text(u64 size, u64 blk, enum string_size_units units)
{
    char buf[32];
    string_get_size(size, blk, units, buf, sizeof(buf));
    return buf;
}

TEST(StringGetSize, Table)
{
    struct Case {
        u64 size, blk;
        enum string_size_units units;
        const char *text;
    } cases[] = {
        {0, 512, STRING_UNITS_2, "0 B"},
        {5, 0, STRING_UNITS_10, "0 B"},
        {1, 512, STRING_UNITS_2, "512 B"},
        {1, 512, STRING_UNITS_10, "512 B"},
        {2048, 512, STRING_UNITS_2, "1.00 MiB"},
        {1500, 1000, STRING_UNITS_10, "1.50 MB"},
        {1, 1023, STRING_UNITS_2, "1023 B"},
        {9995, 100, STRING_UNITS_10, "1000 kB"},
        {1, 12345, STRING_UNITS_10, "12.3 kB"},
        {1ull << 40, 1ull << 40, STRING_UNITS_2, "1.00 YiB"},
        {~0ull, ~0ull, STRING_UNITS_10, "340 UNK"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(size_text(c.size, c.blk, c.units), c.text) << c.size << " x " << c.blk;

    char small[4];
    string_get_size(2048, 512, STRING_UNITS_2, small, sizeof(small));
    EXPECT_STREQ(small, "1.0");
}

std::string escape(const std::string &in, unsigned flags, const char *only = nullptr)
{
    int n = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
    std::string out(n, '\0');
    EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), n);
    return out;
}

TEST(StringEscapeMem, Classes)
{
    struct Case {
        std::string in;
        unsigned flags;
        const char *only;
        std::string out;
    } cases[] = {
        {"a\nb", ESCAPE_SPACE, nullptr, "a\\nb"},
        // Octal and hexadecimal apply to every byte.
        {"a\nb", ESCAPE_OCTAL, nullptr, "\\141\\012\\142"},
        {"a\nb", ESCAPE_HEX, nullptr, "\\x61\\x0a\\x62"},
        {"\t\r\v\f", ESCAPE_SPACE, nullptr, "\\t\\r\\v\\f"},
        {"\"\\\a\e", ESCAPE_SPECIAL, nullptr, "\\\"\\\\\\a\\e"},
        {std::string("x\0y", 3), ESCAPE_NULL, nullptr, "x\\0y"},
        {std::string("x\0y", 3), ESCAPE_ANY, nullptr, "\\170\\0\\171"},
        // Printable characters pass with the NP restriction.
        {"ab\x01", ESCAPE_ANY_NP, nullptr, "ab\\001"},
        {"\xe9", ESCAPE_ANY_NP, nullptr, "\xe9"},
        {"\xe9\x01", ESCAPE_HEX | ESCAPE_NA, nullptr, "\\xe9\x01"},
        {"a\xe9\x01", ESCAPE_HEX | ESCAPE_NAP, nullptr, "a\\xe9\\x01"},
        // Only the `only` set is escaped; with APPEND it adds to the rest.
        {"a\tb\n", ESCAPE_HEX, "\t", "a\\x09b\n"},
        {"ab\x01", ESCAPE_HEX | ESCAPE_NP | ESCAPE_APPEND, "b", "a\\x62\\x01"},
        // Without APPEND the restriction still passes printable set members.
        {"ab", ESCAPE_HEX | ESCAPE_NP, "b", "ab"},
        {"abc", 0, nullptr, "abc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.in, c.flags, c.only), c.out) << c.in << " flags " << c.flags;
}

TEST(StringEscapeMem, ShortDestinationIsNotOverrun)
{
    char buf[4];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(string_escape_mem("\n\n\n", 3, buf, 3, ESCAPE_SPACE, nullptr), 6);
    EXPECT_EQ(std::string(buf, 4), "\\n\\#");
    EXPECT_EQ(string_escape_mem("abc", 3, nullptr, 0, ESCAPE_ANY, nullptr), 12);
}

std::string unescape(const char *in, size_t size, unsigned flags)
{
    std::vector<char> src(in, in + strlen(in) + 1), dst(strlen(in) + 1, '#');
    int n = string_unescape(src.data(), dst.data(), size, flags);
    EXPECT_EQ(dst[n], '\0');
    return std::string(dst.data(), n);
}

TEST(StringUnescape, Classes)
{
    struct Case {
        const char *in;
        size_t size;
        unsigned flags;
        std::string out;
    } cases[] = {
        {"\\x41", 0, UNESCAPE_ANY, "A"},
        {"\\101", 0, UNESCAPE_ANY, "A"},
        {"\\q", 0, UNESCAPE_ANY, "\\q"},
        {"ab\\", 0, UNESCAPE_ANY, "ab\\"},
        {"\\777", 0, UNESCAPE_ANY, "?7"},
        {"\\x4g", 0, UNESCAPE_ANY, "\x04g"},
        {"\\xg", 0, UNESCAPE_ANY, "\\xg"},
        {"\\n\\t\\\"\\\\\\a\\e", 0, UNESCAPE_ANY, "\n\t\"\\\a\e"},
        {"\\n\\101", 0, UNESCAPE_SPACE, "\n\\101"},
        {"\\n\\101", 0, UNESCAPE_OCTAL, "\\nA"},
        {"\\\\", 0, UNESCAPE_SPACE, "\\\\"},
        {"abcdef", 4, UNESCAPE_ANY, "abc"},
        {"a\\nb", 3, UNESCAPE_ANY, "a\\"},
        {"a\\nb", 4, UNESCAPE_ANY, "a\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescape(c.in, c.size, c.flags), c.out) << c.in << " size " << c.size;
}

TEST(KstrdupQuotable, EscapesControlsAndQuotes)
{
    char *s = kstrdup_quotable("a\tb\x01\"c\\", GFP_KERNEL);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a\\x09b\x01\\x22c\\x5c");
    kfree(s);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
    host_fail_alloc_after(0);
    EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
    host_fail_alloc_after(-1);
}

TEST(KstrdupAndReplace, ReplacesEveryOccurrence)
{
    char *s = kstrdup_and_replace("a-b-c", '-', '_', GFP_KERNEL);
    EXPECT_STREQ(s, "a_b_c");
    kfree(s);
}

TEST(KasprintfStrarray, NamesAndFailure)
{
    char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 2);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "gpio-0");
    EXPECT_STREQ(names[1], "gpio-1");
    EXPECT_EQ(names[2], nullptr);
    kfree_strarray(names, 2);

    long live = host_live_allocs();
    for (long n = 0; n < 3; n++) {
        host_fail_alloc_after(n);
        EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", 2), nullptr) << n;
    }
    host_fail_alloc_after(-1);
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", ~(size_t)0), nullptr);
    kfree_strarray(nullptr, 3);
}

// Stands for the kernel's read-only data: kstrdup_const hands these back.
const char rodata_texts[] = "eth\0fixed/name";
bool in_rodata(const char *s) { return s >= rodata_texts && s < rodata_texts + sizeof(rodata_texts); }

TEST(Kasprintf, ConstantTextsAreNotCopied)
{
    auto vconst = [](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
        va_end(ap);
        return s;
    };
    const char *fixed = rodata_texts + 4;
    EXPECT_EQ(vconst(fixed), fixed);               // no '%': the format itself
    EXPECT_EQ(vconst("%s", rodata_texts), rodata_texts); // "%s": the argument
    const char *pct = vconst("100%%");             // contains '%': formatted
    EXPECT_FALSE(in_rodata(pct));
    EXPECT_STREQ(pct, "100%");
    kfree_const(pct);
    const char *num = vconst("%s%d", rodata_texts, 1);
    EXPECT_STREQ(num, "eth1");
    kfree_const(num);
}

TEST(Kasprintf, ExactSize)
{
    char *s = kasprintf(GFP_KERNEL, "eth%d", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "eth0");
    EXPECT_EQ(ksize(s), 5u);
    kfree(s);
    host_fail_alloc_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL, "x"), nullptr);
    host_fail_alloc_after(-1);
}

} // namespace
