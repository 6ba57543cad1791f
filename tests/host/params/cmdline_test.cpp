// Command-line helpers: word splitting, integer lists, sizes, option lists
// and argument vectors.
#include <norix/cmdline.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <host/layer.h>

namespace {

struct Word {
    std::string name;
    bool has_val;
    std::string val;
};

std::vector<Word> split(const char *line)
{
    std::vector<char> buf(line, line + strlen(line) + 1);
    std::vector<Word> words;
    char *args = buf.data();
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        words.push_back({param, val != nullptr, val ? val : ""});
    }
    return words;
}

TEST(NextArg, SplitsWords)
{
    struct Case {
        const char *line;
        std::vector<Word> words;
    } cases[] = {
        {"name=\"a b\" c", {{"name", true, "a b"}, {"c", false, ""}}},
        {"=x", {{"=x", false, ""}}},
        {"=x=y", {{"=x", true, "y"}}},
        {"a=b=c  d\t e", {{"a", true, "b=c"}, {"d", false, ""}, {"e", false, ""}}},
        {"\"quoted word\" x", {{"quoted word", false, ""}, {"x", false, ""}}},
        {"\"k=v w\"", {{"k", true, "v w"}}},
        {"dyndbg=\"file a.c +p\" rest", {{"dyndbg", true, "file a.c +p"}, {"rest", false, ""}}},
        {"empty= x", {{"empty", true, ""}, {"x", false, ""}}},
        {"q=\"\"", {{"q", true, ""}}},
        {"--", {{"--", false, ""}}},
    };
    for (const auto &c : cases) {
        auto got = split(c.line);
        ASSERT_EQ(got.size(), c.words.size()) << c.line;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.words[i].name) << c.line;
            EXPECT_EQ(got[i].has_val, c.words[i].has_val) << c.line;
            EXPECT_EQ(got[i].val, c.words[i].val) << c.line;
        }
    }
}

TEST(NextArg, UnterminatedQuoteTakesTheRest)
{
    auto got = split("a=\"b c d");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].val, "b c d");
}

TEST(GetOption, Results)
{
    struct Case {
        const char *text;
        int result;
        int value;
        const char *rest;
    } cases[] = {
        {"12", 1, 12, ""},
        {"12,5", 2, 12, "5"},
        {"3-6", 3, 3, "-6"},
        {"-4,", 2, -4, ""},
        {"-0x80000000", 1, INT_MIN, ""},
        {"0x10 x", 1, 16, " x"},
        {"010", 1, 8, ""},
        {"abc", 0, 0, "abc"},
    };
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.text);
        char *s = buf;
        int v = 0;
        EXPECT_EQ(get_option(&s, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_STREQ(s, c.rest) << c.text;
    }
    char *null_str = nullptr;
    EXPECT_EQ(get_option(&null_str, nullptr), 0);
}

TEST(GetOptions, ListsAndRanges)
{
    int ints[11] = {};
    const char *rest = get_options("1,3-6,9", 11, ints);
    EXPECT_EQ(ints[0], 6);
    EXPECT_EQ(std::vector<int>(ints + 1, ints + 7), (std::vector<int>{1, 3, 4, 5, 6, 9}));
    EXPECT_STREQ(rest, "");

    int neg[5] = {};
    get_options("5-2", 5, neg);
    EXPECT_EQ(neg[0], 0);
    EXPECT_EQ(neg[1], 5);

    int count[1] = {};
    get_options("1,3-6,9", 0, count);
    EXPECT_EQ(count[0], 6);

    int stop[6] = {};
    rest = get_options("7,8 tail", 6, stop);
    EXPECT_EQ(stop[0], 2);
    EXPECT_STREQ(rest, " tail");
}

TEST(GetOptions, RangeWiderThanRoomKeepsCountInBounds)
{
    // Canaries after the array catch a write past the room given.
    int ints[4 + 2] = {};
    ints[4] = ints[5] = 0x5a5a;
    get_options("1-100", 4, ints);
    EXPECT_EQ(ints[0], 3);
    EXPECT_EQ(ints[1], 1);
    EXPECT_EQ(ints[3], 3);
    EXPECT_EQ(ints[4], 0x5a5a);

    int exact[4] = {};
    get_options("1-3", 4, exact);
    EXPECT_EQ(exact[0], 3);
    EXPECT_EQ(exact[3], 3);
}

TEST(Memparse, Suffixes)
{
    struct Case {
        const char *text;
        unsigned long long value;
        size_t end;
    } cases[] = {
        {"64M", 64ull << 20, 3}, {"1x", 1, 1},          {"4k", 4096, 2},
        {"2G", 2ull << 30, 2},   {"1T", 1ull << 40, 2}, {"3p", 3ull << 50, 2},
        {"1E", 1ull << 60, 2},   {"16E", 0, 3},         {"0x10K", 16 << 10, 5},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        char *end;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
    }
    EXPECT_EQ(memparse("1K", nullptr), 1024u);
}

TEST(ParseOptionStr, Items)
{
    EXPECT_TRUE(parse_option_str("on,force", "force"));
    EXPECT_FALSE(parse_option_str("on,force", "for"));
    EXPECT_TRUE(parse_option_str("on,force", "on"));
    EXPECT_FALSE(parse_option_str("", "on"));
    EXPECT_FALSE(parse_option_str("onx,y", "on"));
    EXPECT_TRUE(parse_option_str("a,,b", "b"));
}

TEST(ArgvSplit, Words)
{
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "   one  \t two   ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "one");
    EXPECT_STREQ(argv[1], "two");
    EXPECT_EQ(argv[2], nullptr);
    argv_free(argv);

    argv = argv_split(GFP_KERNEL, "", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);
}

TEST(ArgvSplit, AllocationFailures)
{
    long live = host_live_allocs();
    for (long n = 0; n < 2; n++) {
        host_fail_alloc_after(n);
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", nullptr), nullptr);
    }
    host_fail_alloc_after(-1);
    EXPECT_EQ(host_live_allocs(), live);
}

} // namespace
