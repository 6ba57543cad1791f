#include "fmt.h"
#include <norix/errno.h>
#include <host/layer.h>

namespace {

TEST(Pointer, PlainAndRaw)
{
    EXPECT_EQ(fmt("%p", nullptr), ptr_digits("0"));
    EXPECT_EQ(fmt("%p", (void *)-12L), std::string(2 * sizeof(void *) - 1, 'f') + "4");
    // The hash key does not exist in this kernel yet.
    EXPECT_EQ(fmt("%p", (void *)0x1234), ptrval());
    EXPECT_EQ(fmt("%20p", (void *)0x1234), ptrval());
    unsigned long h;
    EXPECT_EQ(ptr_to_hashval((void *)0x1234, &h), -EBUSY);

    EXPECT_EQ(fmt("%px", (void *)0x1234), ptr_digits("1234"));
    EXPECT_EQ(fmt("%10px", (void *)0x1234), "      1234");
    EXPECT_EQ(fmt("%-6px|", (void *)0xab), "ab    |");
    // Letters and digits after the 'p' never reach the output.
    EXPECT_EQ(fmt("%pxyz9|", (void *)0x1), ptr_digits("1") + "|");
    EXPECT_EQ(fmt("%pSX", (void *)0xc0008000), "0xc0008000");
    EXPECT_EQ(fmt("[%p]", (void *)0x10), "[" + ptrval() + "]");
}

TEST(Pointer, Symbols)
{
    // No symbol table: every address is shown as "0x%lx".
    EXPECT_EQ(fmt("%pS", (void *)0xc0001234), "0xc0001234");
    EXPECT_EQ(fmt("%ps", (void *)0x10), "0x10");
    EXPECT_EQ(fmt("%pB", (void *)0x10), "0x10");
    EXPECT_EQ(fmt("%pSR", (void *)0x10), "0x10");
    EXPECT_EQ(fmt("%8pS|", (void *)0x10), "    0x10|");
    EXPECT_EQ(fmt("%.3pS|", (void *)0x10), "0x1|");
    EXPECT_EQ(fmt("%pS", nullptr), "0x0");
}

TEST(Pointer, Restricted)
{
    void *p = (void *)0x1234;
    kptr_restrict = 2;
    EXPECT_EQ(fmt("%pK", p), ptr_digits("0"));
    kptr_restrict = 1;
    // No task has CAP_SYSLOG while credentials do not exist.
    EXPECT_EQ(fmt("%pK", p), ptr_digits("0"));
    kptr_restrict = 0;
    EXPECT_EQ(fmt("%pK", p), ptrval());
}

TEST(Pointer, ErrorCodesAndStrings)
{
    // Known errors by name, with the caller's width and precision; others
    // as numbers.
    EXPECT_EQ(fmt("%pe", ERR_PTR(-4000)), "-4000");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-41)), "-41");
    EXPECT_EQ(fmt("%6pe|", ERR_PTR(-5)), "  -EIO|");
    EXPECT_EQ(fmt("%.4pe", ERR_PTR(-ENOMEM)), "-ENO");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-517)), "-EPROBE_DEFER");
    EXPECT_EQ(fmt("%pe", (void *)0x1234), ptrval());
    EXPECT_EQ(fmt("%pks", "abc"), "abc");
    EXPECT_EQ(fmt("%pus", "abc"), "abc");
    EXPECT_EQ(fmt("%pks", nullptr), "(null)");
    EXPECT_EQ(fmt("%pkx", "abc"), "(einval)");
    EXPECT_EQ(fmt("%pu", "abc"), "(einval)");
    host_take_log();
    unsigned long w = host_warn_count();
    EXPECT_EQ(fmt("%pA", "x"), "(%pA?)");
    EXPECT_EQ(fmt("%pA", "x"), "(%pA?)");
    EXPECT_EQ(host_warn_count() - w, 1u);
    EXPECT_NE(host_take_log().find("Please remove %pA from non-Rust code"), std::string::npos);
}

TEST(Pointer, HexBuffers)
{
    const u8 b[] = {1, 2, 3, 4, 0xab, 0xcd};
    // '0' is the zero-pad flag, not a width: one byte, pointer checked.
    EXPECT_EQ(fmt("%0ph|", nullptr), "(null)|");
    EXPECT_EQ(fmt("%*ph|", 0, nullptr), "|");
    EXPECT_EQ(fmt("%ph", b), "01");
    EXPECT_EQ(fmt("%4ph", b), "01 02 03 04");
    EXPECT_EQ(fmt("%4phC", b), "01:02:03:04");
    EXPECT_EQ(fmt("%4phD", b), "01-02-03-04");
    EXPECT_EQ(fmt("%4phN", b), "01020304");
    EXPECT_EQ(fmt("%6phX", b), "01 02 03 04 ab cd");
    EXPECT_EQ(fmt("%ph", nullptr), "(null)");
    std::vector<u8> big(100, 0x5a);
    std::string s = fmt("%*phN", 100, big.data());
    EXPECT_EQ(s.size(), 128u);
    EXPECT_EQ(s.substr(0, 4), "5a5a");
}

TEST(Pointer, EscapedBuffers)
{
    const char raw[] = "a\tb\n\x01 c";
    // No letter: every class, non-printable characters only.
    EXPECT_EQ(fmt("%*pE", 7, raw), "a\\tb\\n\\001 c");
    EXPECT_EQ(fmt("%*pEs", 7, raw), "a\\tb\\n\x01 c");
    EXPECT_EQ(fmt("%*pEhp|", 7, raw), "a\\x09b\\x0a\\x01 c|");
    EXPECT_EQ(fmt("%pE", raw), "a"); // no width: one byte
    EXPECT_EQ(fmt("%*pE|", 0, nullptr), "|");
    EXPECT_EQ(fmt("%*pE", 3, nullptr), "(null)");
    // Truncated output still counts the whole escaped length.
    char small[4];
    EXPECT_EQ(snprintf(small, sizeof(small), "%*pE", 3, "\t\t\t"), 6);
    EXPECT_STREQ(small, "\\t\\");
}

TEST(Pointer, Bitmaps)
{
    // Bits 0 and 33 of a 40-bit map.
    unsigned long map[2] = {};
    const int bpl = 8 * sizeof(unsigned long);
    map[0 / bpl] |= 1UL << (0 % bpl);
    map[33 / bpl] |= 1UL << (33 % bpl);
    EXPECT_EQ(fmt("%*pb", 40, map), "02,00000001");
    EXPECT_EQ(fmt("%*pbl", 40, map), "0,33");
    EXPECT_EQ(fmt("%*pb|", 0, map), "|");
    EXPECT_EQ(fmt("%*pbl|", 0, map), "|");
    EXPECT_EQ(fmt("%pb|", map), "|");
    EXPECT_EQ(fmt("%*pb", 33, map), "0,00000001");
    EXPECT_EQ(fmt("%*pb", 32, map), "00000001");
    EXPECT_EQ(fmt("%*pb", 64, map), "00000002,00000001");
    // The bit count is the field width, so the error text is padded to it.
    EXPECT_EQ(fmt("%*pb", 10, nullptr), "    (null)");

    unsigned long runs[2] = {};
    for (int bit : {0, 1, 2, 3, 8, 10, 11, 63})
        runs[bit / bpl] |= 1UL << (bit % bpl);
    EXPECT_EQ(fmt("%*pbl", 64, runs), "0-3,8,10-11,63");
    EXPECT_EQ(fmt("%*pbl", 11, runs), "0-3,8,10");
    EXPECT_EQ(fmt("%*pb", 12, runs), "d0f");
}

TEST(Pointer, UuidFourccNetdevAddress)
{
    u8 u[16];
    for (int i = 0; i < 16; i++)
        u[i] = i;
    EXPECT_EQ(fmt("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    for (int i = 0; i < 16; i++)
        u[i] = 0xa0 + i;
    EXPECT_EQ(fmt("%pUB", u), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_EQ(fmt("%pUL", u), "A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF");
    EXPECT_EQ(fmt("%40pU|", u), "    a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf|");

    u32 cc = 0x34325241;
    EXPECT_EQ(fmt("%p4cc", &cc), "AR24 little-endian (0x34325241)");
    cc = 0x34325241 | (1u << 31);
    EXPECT_EQ(fmt("%p4cc", &cc), "AR24 big-endian (0xb4325241)");
    cc = 0x0a000041;
    EXPECT_EQ(fmt("%p4cc", &cc), "A... little-endian (0x0a000041)");
    EXPECT_EQ(fmt("%p4x", &cc), "(%p4?)");
    EXPECT_EQ(fmt("%p4cc", nullptr), "(null)");
    // Unaligned codes are read as they are.
    u8 raw[5] = {0, 'X', 'R', '2', '4'};
    EXPECT_EQ(fmt("%p4cc", raw + 1), "XR24 little-endian (0x34325258)");

    u64 features = 0x1122334455667788ULL;
    EXPECT_EQ(fmt("%pNF", &features), "0x1122334455667788");
    EXPECT_EQ(fmt("%pNx", &features), "(%pN?)");
    EXPECT_EQ(fmt("%pN", nullptr), "(null)");

    u32 phys = 0x1000;
    EXPECT_EQ(fmt("%pa", &phys), "0x00001000");
    EXPECT_EQ(fmt("%pap", &phys), "0x00001000");
    EXPECT_EQ(fmt("%pad", &phys), "0x00001000");
    EXPECT_EQ(fmt("%pa", (void *)8), "(efault)");
}

__printf(2, 3) std::string nested(size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    struct va_format vaf = {f, &ap};
    char buf[64];
    int n = snprintf(buf, size, "<%pV>", &vaf);
    va_end(ap);
    return std::to_string(n) + ":" + std::string(buf);
}

TEST(Pointer, NestedFormat)
{
    EXPECT_EQ(nested(64, "%d-%s", 7, "x"), "5:<7-x>");
    // Counted in full when cut.
    EXPECT_EQ(nested(4, "%s", "abcdef"), "8:<ab");
    EXPECT_EQ(nested(1, "%s", "abcdef"), "8:");
    EXPECT_EQ(fmt("%pV", nullptr), "(null)");
}

} // namespace
