// The symbol table as the build tool writes it and the kernel decodes it,
// over a small listing (kallsyms_fixture.nm): aliases, a C++ name, init
// text, a name long enough for a two-byte length, data symbols left out.
#include <gtest/gtest.h>

#include <norix/kallsyms.h>
#include <norix/errno.h>

#include <map>
#include <string>
#include <vector>

bool in_gate_area_no_mm(unsigned long addr) { return addr >= 0xffff0000UL && addr < 0xffff1000UL; }

static std::string sym(unsigned long addr, int (*fn)(char *, unsigned long) = sprint_symbol)
{
    char buf[KSYM_SYMBOL_LEN];
    int len = fn(buf, addr);
    EXPECT_EQ((size_t)len, strlen(buf));
    return buf;
}

static const char kLong[] =
    "Lu8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8dKLzd_ocJ2isAjIhKtJ0RlgLKOmxgJTeKdNnFRIBXuDL7DxtpYlSXpKHF4vUCsM_ehGAkWvj7"
    "FAc9QeWJKY40uvSwMFLZDe1f8rESQdUStPKR0CTy4Qwb8DwkNhFdnXsiVpzz63FfkCzJr4i0B3JAwR4y9ojfljoQoaF";

TEST(Kallsyms, AddressToNameOffsetAndSize)
{
    struct {
        unsigned long addr;
        std::string text;
    } cases[] = {
        // The first of several aliases wins; the size runs to the next
        // higher address.
        {0xc0008100, "_stext+0x0/0x40"},
        {0xc0008104, "_stext+0x4/0x40"},
        {0xc0008150, "start_kernel+0x10/0xc0"},
        {0xc000825f, "helper+0x5f/0x60"},
        {0xc0008260, "weak_fn+0x0/0xa0"},
        // A C++ function reads as written, without its parameters.
        {0xc0008304, "ns::method+0x4/0x80"},
        {0xc0008390, std::string(kLong) + "+0x10/0x80"},
        // The last symbol of the text ends at _etext (itself listed).
        {0xc0008410, "last_text+0x10/0x80"},
        {0xc0020044, "init_helper+0x4/0xc0"},
        // Outside the text ranges: no symbol, the plain address.
        {0xc0008000, "0xc0008000"},
        {0xc0010000, "0xc0010000"},
        {0xc0030000, "0xc0030000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sym(c.addr), c.text) << std::hex << c.addr;
}

TEST(Kallsyms, FormattingVariants)
{
    EXPECT_EQ(sym(0xc0008150, sprint_symbol_no_offset), "start_kernel");
    // A return address just past a call at a function's end names that
    // function, with the offset of the address itself.
    EXPECT_EQ(sym(0xc0008200, sprint_backtrace), "start_kernel+0xc0/0xc0");
    EXPECT_EQ(sym(0xc0008200, sprint_symbol), "helper+0x0/0x60");
    EXPECT_EQ(sym(0xc0008200, sprint_symbol_build_id), "helper+0x0/0x60");
    EXPECT_EQ(sym(0xc0008200, sprint_backtrace_build_id), "start_kernel+0xc0/0xc0");
}

TEST(Kallsyms, LookupAndSizeOffset)
{
    char name[KSYM_NAME_LEN];
    unsigned long size, offset;
    char *mod = (char *)1;
    // _sinittext and init_fn share an address: the first listed wins.
    EXPECT_STREQ(kallsyms_lookup(0xc0020010, &size, &offset, &mod, name), "_sinittext");
    EXPECT_EQ(size, 0x40u);
    EXPECT_EQ(offset, 0x10u);
    EXPECT_EQ(mod, nullptr);
    EXPECT_EQ(kallsyms_lookup(0xc0010000, &size, &offset, nullptr, name), nullptr);
    EXPECT_STREQ(name, "");

    EXPECT_TRUE(kallsyms_lookup_size_offset(0xc0008140, &size, &offset));
    EXPECT_FALSE(kallsyms_lookup_size_offset(0xbfffffff, &size, &offset));

    EXPECT_EQ(lookup_symbol_name(0xc0008262, name), 0);
    EXPECT_STREQ(name, "weak_fn");
    EXPECT_EQ(lookup_symbol_name(0x1000, name), -ERANGE);
}

TEST(Kallsyms, NameToAddress)
{
    EXPECT_EQ(kallsyms_lookup_name("start_kernel"), 0xc0008140u);
    EXPECT_EQ(kallsyms_lookup_name(kLong), 0xc0008380u);
    EXPECT_EQ(kallsyms_lookup_name("init_helper"), 0xc0020040u);
    EXPECT_EQ(kallsyms_lookup_name("ns::method"), 0xc0008300u);
    EXPECT_EQ(kallsyms_lookup_name("missing"), 0u);
    EXPECT_EQ(kallsyms_lookup_name(""), 0u);
    EXPECT_EQ(kallsyms_lookup_name("some_rodata"), 0u);

    // Both entries named "helper" are visited.
    std::vector<unsigned long> seen;
    auto collect = [](void *data, unsigned long addr) {
        static_cast<std::vector<unsigned long> *>(data)->push_back(addr);
        return 0;
    };
    EXPECT_EQ(kallsyms_on_each_match_symbol(collect, "helper", &seen), 0);
    EXPECT_EQ(seen, (std::vector<unsigned long>{0xc0008200, 0xc0008200}));
    seen.clear();
    EXPECT_EQ(kallsyms_on_each_match_symbol(collect, "nothing", &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST(Kallsyms, EverySymbolInAddressOrderWithItsType)
{
    std::vector<std::string> lines;
    struct ctx {
        std::vector<std::string> *lines;
        unsigned idx;
    } c = {&lines, 0};
    kallsyms_on_each_symbol(
        [](void *data, const char *name, unsigned long addr) {
            auto *c = static_cast<struct ctx *>(data);
            char line[600];
            snprintf(line, sizeof(line), "%08lx %c %s", addr, kallsyms_symbol_type(c->idx++), name);
            c->lines->push_back(line);
            return 0;
        },
        &c);
    ASSERT_EQ(lines.size(), kallsyms_num_syms);
    EXPECT_EQ(lines.front(), "c0008100 T _stext");
    EXPECT_EQ(lines[2], "c0008100 t alias_second");
    EXPECT_EQ(lines[5], "c0008200 t helper");
    EXPECT_EQ(lines[6], "c0008260 W weak_fn");
    EXPECT_EQ(lines.back(), "c0020100 T _einittext");
    // A callback's non-zero result stops the walk.
    int calls = 0;
    EXPECT_EQ(kallsyms_on_each_symbol(
                  [](void *data, const char *, unsigned long) {
                      return ++*static_cast<int *>(data) == 3 ? 7 : 0;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 3);
}
