// Option-token tables, number conversion of matched pieces, wildcard and
// glob patterns.
#include <norix/parser.h>
#include <norix/glob.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <host/layer.h>

#include <memory>
#include <random>
#include <string>

namespace {

enum { Opt_err, Opt_uid, Opt_mode, Opt_ro, Opt_name, Opt_pct, Opt_three, Opt_four };

const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_ro, "ro"},
    {Opt_name, "name=%5s"},
    {Opt_pct, "p%%=%d"},
    {Opt_three, "%x:%x:%s"},
    {Opt_four, "%d,%d,%d,%d"},
    {Opt_err, nullptr},
};

struct Match {
    int token;
    std::vector<std::string> args;
};

Match match(const char *text, int nargs)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    substring_t args[MAX_OPT_ARGS] = {};
    Match m{match_token(buf.data(), tokens, args), {}};
    for (int i = 0; i < nargs; i++)
        m.args.emplace_back(args[i].from, args[i].to);
    return m;
}

TEST(MatchToken, Table)
{
    struct Case {
        const char *text;
        int token;
        std::vector<std::string> args;
    } cases[] = {
        {"uid=1000", Opt_uid, {"1000"}},
        {"mode=0755", Opt_mode, {"0755"}},
        {"ro", Opt_ro, {}},
        {"rw", Opt_err, {}},
        {"uid=", Opt_err, {}},
        {"uid=12x", Opt_err, {}},
        {"name=abc", Opt_name, {"abc"}},
        {"name=abcdefg", Opt_err, {}},
        {"p%=-3", Opt_pct, {"-3"}},
        {"pX=-3", Opt_err, {}},
        {"1f:ff:rest of it", Opt_three, {"1f", "ff", "rest of it"}},
        {"1,2,3,4", Opt_err, {}},
    };
    for (const auto &c : cases) {
        Match m = match(c.text, c.args.size());
        EXPECT_EQ(m.token, c.token) << c.text;
        if (m.token == c.token)
            EXPECT_EQ(m.args, c.args) << c.text;
    }
}

substring_t sub(const char *s)
{
    return substring_t{const_cast<char *>(s), const_cast<char *>(s) + strlen(s)};
}

TEST(MatchNumbers, Conversions)
{
    int v = 0;
    unsigned int u = 0;
    u64 w = 0;
    substring_t s = sub("-12abc");
    EXPECT_EQ(match_int(&s, &v), 0);
    EXPECT_EQ(v, -12);
    s = sub("abc");
    EXPECT_EQ(match_int(&s, &v), -EINVAL);
    s = sub("0x10");
    EXPECT_EQ(match_int(&s, &v), 0);
    EXPECT_EQ(v, 16);
    s = sub("17");
    EXPECT_EQ(match_octal(&s, &v), 0);
    EXPECT_EQ(v, 15);
    s = sub("ff");
    EXPECT_EQ(match_hex(&s, &v), 0);
    EXPECT_EQ(v, 255);
    s = sub("12abc");
    EXPECT_EQ(match_uint(&s, &u), -EINVAL);
    s = sub("4000000000");
    EXPECT_EQ(match_uint(&s, &u), 0);
    EXPECT_EQ(u, 4000000000u);
    s = sub("0x100000000");
    EXPECT_EQ(match_u64(&s, &w), 0);
    EXPECT_EQ(w, 1ull << 32);
    s = sub("123456789012345678901234");
    EXPECT_EQ(match_int(&s, &v), -ERANGE);
    EXPECT_EQ(match_uint(&s, &u), -ERANGE);
    EXPECT_EQ(match_u64(&s, &w), -ERANGE);
}

TEST(MatchStrings, CopyAndDup)
{
    char dest[4] = "###";
    substring_t s = sub("abcdef");
    EXPECT_EQ(match_strlcpy(dest, &s, sizeof(dest)), 6u);
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(match_strlcpy(dest, &s, 0), 6u);
    EXPECT_STREQ(dest, "abc");

    char *d = match_strdup(&s);
    EXPECT_STREQ(d, "abcdef");
    kfree(d);
    host_fail_alloc_after(0);
    EXPECT_EQ(match_strdup(&s), nullptr);
    host_fail_alloc_after(-1);
}

TEST(MatchWildcard, Patterns)
{
    struct Case {
        const char *pat, *str;
        bool match;
    } cases[] = {
        {"a*c", "abbbc", true}, {"a?c", "ac", false},  {"*", "", true},      {"a*", "a", true},
        {"*b*d", "abcbd", true}, {"a*c", "abcd", false}, {"?", "", false},    {"", "", true},
        {"abc", "abc", true},    {"a**c", "ac", true},   {"*c", "cbc", true}, {"ab", "a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pat, c.str), c.match) << c.pat << " / " << c.str;
}

TEST(GlobMatch, Patterns)
{
    struct Case {
        const char *pat, *str;
        bool match;
    } cases[] = {
        {"[!a-c]x", "dx", true}, {"[!a-c]x", "bx", false}, {"[]]", "]", true},
        {"*.c", "dir/file.c", true}, {"[a", "[a", true},   {"\\*", "*", true},
        {"\\*", "x", false},     {"?", "", false},          {"a*b*c", "aXbYbZc", true},
        {"a*b", "ab/cb/d", false}, {"[a-]", "-", true},    {"[a-]", "b", false},
        {"[!]]", "]", false},    {"*", "", true},           {"[0-9][0-9]", "42", true},
        {"x*", "x", true},       {"*x", "yyy", false},      {"[a-", "[a-", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " / " << c.str;
}

// The obvious recursive matcher, slow but plainly right, as the oracle for
// the fuzzing below.
bool reference_glob(const char *p, const char *s)
{
    switch (*p) {
    case '\0':
        return *s == '\0';
    case '*':
        return reference_glob(p + 1, s) || (*s && reference_glob(p, s + 1));
    case '?':
        return *s && reference_glob(p + 1, s + 1);
    case '\\':
        if (p[1] == '\0')
            return *s == '\0';
        return *s == p[1] && reference_glob(p + 2, s + 1);
    case '[': {
        const char *q = p + 1;
        bool inverted = *q == '!';
        q += inverted;
        bool member = false, closed = false;
        for (bool first = true;; first = false) {
            unsigned char lo = *q, hi;
            if (lo == '\0')
                break;
            if (lo == ']' && !first) {
                closed = true;
                q++;
                break;
            }
            hi = lo;
            q++;
            if (q[0] == '-' && q[1] != ']') {
                if (q[1] == '\0')
                    break;
                hi = q[1];
                q += 2;
            }
            member |= lo <= (unsigned char)*s && (unsigned char)*s <= hi;
        }
        if (closed)
            return *s && member != inverted && reference_glob(q, s + 1);
        return *s == '[' && reference_glob(p + 1, s + 1);
    }
    default:
        return *s == *p && reference_glob(p + 1, s + 1);
    }
}

// Heap copy of exactly strlen + 1 bytes, so that any read past the
// terminator is an out-of-bounds access under the address sanitizer.
std::unique_ptr<char[]> exact_copy(const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

TEST(GlobMatch, ClassNeverMatchesTheEndOfTheString)
{
    struct Case {
        const char *pat, *str;
        bool match;
    } cases[] = {
        {"[!b]", "", false}, {"a[!x]", "a", false}, {"[!b]*", "", false}, {"*[!b]", "", false},
        {"a*[!x]", "a", false}, {"[!b]", "a", true}, {"[a-c]", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glob_match(exact_copy(c.pat).get(), exact_copy(c.str).get()), c.match) << c.pat << " / " << c.str;
}

// Pattern and string drawn from a small alphabet rich in the pattern
// metacharacters; every answer must agree with the reference, and the exact
// heap copies catch any read beyond either terminator.
TEST(GlobMatch, FuzzAgainstReference)
{
    static const char pattern_chars[] = "ab-]![*?\\";
    static const char string_chars[] = "ab-]![*";
    std::mt19937 rng(20261217);
    for (int round = 0; round < 200000; round++) {
        std::string pat, str;
        for (int n = rng() % 9; n > 0; n--)
            pat += pattern_chars[rng() % (sizeof(pattern_chars) - 1)];
        for (int n = rng() % 7; n > 0; n--)
            str += string_chars[rng() % (sizeof(string_chars) - 1)];
        auto p = exact_copy(pat), s = exact_copy(str);
        ASSERT_EQ(glob_match(p.get(), s.get()), reference_glob(pat.c_str(), str.c_str()))
            << "pattern \"" << pat << "\" string \"" << str << "\"";
    }
}

} // namespace
