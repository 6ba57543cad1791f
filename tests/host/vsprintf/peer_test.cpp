// The C library's printf as the reference for the conversions whose
// meaning the kernel's formatter shares with it. The documented
// differences are left out of the grid: a zero flag together with a
// precision (the kernel pads the whole field with zeros), a zero value with
// precision 0 (the kernel still prints "0"), '#' with hexadecimal zero (the
// kernel prints "0x0") and '#' with octal and a precision.
#include "fmt.h"
#undef snprintf
#undef sscanf
#undef strchr
#undef strcmp

namespace {

struct Length {
    const char *mod;
    int bits;
};

std::string reference(const char *f, int bits, bool is_signed, unsigned long long v)
{
    char buf[128];
    switch (bits) {
    case 8:
    case 16:
    case 32:
        if (is_signed)
            std::snprintf(buf, sizeof(buf), f, (int)v);
        else
            std::snprintf(buf, sizeof(buf), f, (unsigned int)v);
        break;
    default:
        std::snprintf(buf, sizeof(buf), f, v);
        break;
    }
    return buf;
}

std::string kernel(const char *f, int bits, bool is_signed, unsigned long long v)
{
    char buf[128];
    switch (bits) {
    case 8:
    case 16:
    case 32:
        if (is_signed)
            norix_snprintf(buf, sizeof(buf), f, (int)v);
        else
            norix_snprintf(buf, sizeof(buf), f, (unsigned int)v);
        break;
    default:
        norix_snprintf(buf, sizeof(buf), f, v);
        break;
    }
    return buf;
}

TEST(PeerPrintf, IntegerGrid)
{
    const Length lengths[] = {{"hh", 8}, {"h", 16}, {"", 32}, {"ll", 64}};
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const unsigned long long values[] = {0, 1, 7, 8, 42, 255, 256, 65535, 0x7fffffff, 0x80000000,
                                         0xffffffff, 0x123456789ULL, ~0ULL, 1ULL << 63, ~0ULL - 41};
    const char *widths[] = {"", "1", "5", "12", "25"};
    const char *precs[] = {"", ".0", ".1", ".3", ".10", ".22"};
    int compared = 0;

    for (int flagset = 0; flagset < 32; flagset++) {
        std::string flags;
        for (int i = 0; i < 5; i++)
            if (flagset & (1 << i))
                flags += "-+ #0"[i];
        bool zero = flagset & 16, alt = flagset & 8;
        for (const char *w : widths)
            for (const char *p : precs)
                for (const Length &len : lengths)
                    for (char conv : convs) {
                        bool is_signed = conv == 'd' || conv == 'i';
                        if (alt && (is_signed || conv == 'u'))
                            continue;
                        if (zero && *p)
                            continue;
                        if (alt && conv == 'o' && *p)
                            continue;
                        std::string f = "[%" + flags + w + p + len.mod + conv + "]";
                        for (unsigned long long v : values) {
                            unsigned long long tv = v;
                            if (len.bits < 64)
                                tv &= (1ULL << len.bits) - 1;
                            if (tv == 0 && std::string(p) == ".0")
                                continue;
                            if (tv == 0 && alt && (conv == 'x' || conv == 'X'))
                                continue;
                            ASSERT_EQ(kernel(f.c_str(), len.bits, is_signed, v),
                                      reference(f.c_str(), len.bits, is_signed, v))
                                << f << " " << v;
                            compared++;
                        }
                    }
    }
    EXPECT_GT(compared, 100000) << compared;
}

TEST(PeerPrintf, StringsAndChars)
{
    const char *strs[] = {"", "a", "hello", "a longer string of text"};
    const char *specs[] = {"%s", "%10s", "%-10s", "%.3s", "%10.3s", "%-10.3s", "%.0s", "%2s", "%.30s",
                           "%c", "%5c", "%-5c"};
    for (const char *fspec : specs) {
        std::string f = std::string("<") + fspec + ">";
        for (const char *s : strs) {
            char a[128], b[128];
            if (fspec[strlen(fspec) - 1] == 'c') {
                int c = s[0] ? s[0] : 'z';
                std::snprintf(a, sizeof(a), f.c_str(), c);
                norix_snprintf(b, sizeof(b), f.c_str(), c);
            } else {
                std::snprintf(a, sizeof(a), f.c_str(), s);
                norix_snprintf(b, sizeof(b), f.c_str(), s);
            }
            EXPECT_STREQ(b, a) << f << " " << s;
        }
    }
}

TEST(PeerPrintf, TruncatedLengths)
{
    // Both count the full length and store the same prefix at every size.
    const char *f = "%-8s|%+06d|%#x|%5.2s";
    for (size_t size = 0; size < 40; size++) {
        char a[40], b[40];
        memset(a, 'Z', sizeof(a));
        memset(b, 'Z', sizeof(b));
        int ra = std::snprintf(a, size, f, "ab", -42, 0xbeef, "xyz");
        int rb = norix_snprintf(b, size, f, "ab", -42, 0xbeef, "xyz");
        ASSERT_EQ(rb, ra) << size;
        ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << size;
    }
}

} // namespace

namespace {

// Scanning against the C library's sscanf. Left out where the kernel's
// scanner is documented to differ: a '+' sign, a '-' before an unsigned
// conversion, white-space-only input and suppressed fields (which skip to
// the next white space whatever their conversion).
TEST(PeerScanf, IntegerAndStringGrid)
{
    const char *inputs[] = {"12 34", "-7 0x1f", "0x1F 017", "010 -010", "4294967295 1",
                            "123456789 42", "ab 12", "  99   100", "7abc 5", "1234567"};
    const char *formats[] = {"%d %d", "%i %i", "%x %x", "%o %o", "%u %u", "%3d%d",
                             "%2x %2x", "%d%n", "%s %d", "%4s%d", "%c%c"};
    for (const char *in : inputs)
        for (const char *f : formats) {
            bool is_unsigned = strchr(f, 'x') || strchr(f, 'o') || strchr(f, 'u');
            if (is_unsigned && strchr(in, '-'))
                continue;
            unsigned int ka[2] = {0xdeadbeef, 0xdeadbeef}, ra[2] = {0xdeadbeef, 0xdeadbeef};
            char ks[16] = {}, rs[16] = {};
            int kn = -1, rn = -1, kr, rr;
            if (!strcmp(f, "%d%n")) {
                kr = norix_sscanf(in, f, &ka[0], &kn);
                rr = std::sscanf(in, f, &ra[0], &rn);
                EXPECT_EQ(kn, rn) << in << " / " << f;
            } else if (!strcmp(f, "%s %d") || !strcmp(f, "%4s%d")) {
                kr = norix_sscanf(in, f, ks, &ka[0]);
                rr = std::sscanf(in, f, rs, &ra[0]);
                EXPECT_STREQ(ks, rs) << in << " / " << f;
            } else if (!strcmp(f, "%c%c")) {
                kr = norix_sscanf(in, f, &ks[0], &ks[1]);
                rr = std::sscanf(in, f, &rs[0], &rs[1]);
                EXPECT_STREQ(ks, rs) << in << " / " << f;
            } else {
                kr = norix_sscanf(in, f, &ka[0], &ka[1]);
                rr = std::sscanf(in, f, &ra[0], &ra[1]);
            }
            EXPECT_EQ(kr, rr) << in << " / " << f;
            EXPECT_EQ(ka[0], ra[0]) << in << " / " << f;
            EXPECT_EQ(ka[1], ra[1]) << in << " / " << f;
        }
}

} // namespace
