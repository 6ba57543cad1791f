#include "fmt.h"

namespace {

TEST(NetAddress, Mac)
{
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(fmt("%pM", mac), "00:11:22:33:44:55");
    EXPECT_EQ(fmt("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(fmt("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(fmt("%pm", mac), "001122334455");
    EXPECT_EQ(fmt("%pmR", mac), "554433221100");
    EXPECT_EQ(fmt("%20pM|", mac), "   00:11:22:33:44:55|");
    EXPECT_EQ(fmt("%pM", nullptr), "(null)");
}

TEST(NetAddress, Ipv4)
{
    const u8 a[4] = {192, 0, 2, 1};
    EXPECT_EQ(fmt("%pI4", a), "192.0.2.1");
    EXPECT_EQ(fmt("%pi4", a), "192.000.002.001");
    EXPECT_EQ(fmt("%pI4h", a), "1.2.0.192");
    EXPECT_EQ(fmt("%pI4l", a), "1.2.0.192");
    EXPECT_EQ(fmt("%pI4n", a), "192.0.2.1");
    EXPECT_EQ(fmt("%pI4b", a), "192.0.2.1");
    EXPECT_EQ(fmt("%-12pI4|", a), "192.0.2.1   |");
    EXPECT_EQ(fmt("%pI4", nullptr), "(null)");
    EXPECT_EQ(fmt("%pIx", a), "(%pI?)");
    EXPECT_EQ(fmt("%pix", a), "(%pi?)");
}

std::array<u8, 16> v6(std::initializer_list<u16> groups)
{
    std::array<u8, 16> a{};
    int i = 0;
    for (u16 g : groups) {
        a[i++] = g >> 8;
        a[i++] = g & 0xff;
    }
    return a;
}

TEST(NetAddress, Ipv6)
{
    auto doc = v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
    EXPECT_EQ(fmt("%pI6", doc.data()), "2001:0db8:0000:0000:0001:0000:0000:0001");
    EXPECT_EQ(fmt("%pi6", doc.data()), "20010db8000000000001000000000001");
    EXPECT_EQ(fmt("%pi6c", doc.data()), "20010db8000000000001000000000001");

    struct Case {
        std::array<u8, 16> addr;
        const char *text;
    };
    const Case cases[] = {
        {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
        {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
        {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {v6({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201}), "fe80::200:5efe:192.0.2.1"},
        {v6({0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201}), "fe80::5efe:192.0.2.1"},
        {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
        {v6({0xabcd, 0x0f0, 0xf, 0x100, 0x1000, 0xffff, 0, 0x1}), "abcd:f0:f:100:1000:ffff:0:1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt("%pI6c", c.addr.data()), c.text);
}

std::array<u8, 28> sin6(std::array<u8, 16> addr, u16 port, u32 flow, u32 scope)
{
    std::array<u8, 28> sa{};
    u16 fam = 10;
    memcpy(&sa[0], &fam, 2);
    sa[2] = port >> 8;
    sa[3] = port & 0xff;
    for (int i = 0; i < 4; i++)
        sa[4 + i] = flow >> (24 - 8 * i);
    memcpy(&sa[8], addr.data(), 16);
    memcpy(&sa[24], &scope, 4);
    return sa;
}

std::array<u8, 16> sin4(u16 port, std::array<u8, 4> addr)
{
    std::array<u8, 16> sa{};
    u16 fam = 2;
    memcpy(&sa[0], &fam, 2);
    sa[2] = port >> 8;
    sa[3] = port & 0xff;
    memcpy(&sa[4], addr.data(), 4);
    return sa;
}

TEST(NetAddress, SocketAddresses)
{
    auto s6 = sin6(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 443, 0xf1234567, 7);
    EXPECT_EQ(fmt("%pISpc", s6.data()), "[2001:db8::1]:443");
    EXPECT_EQ(fmt("%pISc", s6.data()), "2001:db8::1");
    EXPECT_EQ(fmt("%pIS", s6.data()), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(fmt("%piS", s6.data()), "20010db8000000000000000000000001");
    EXPECT_EQ(fmt("%pISfsc", s6.data()), "[2001:db8::1]/19088743%7");
    EXPECT_EQ(fmt("%pIScpsf", s6.data()), "[2001:db8::1]:443/19088743%7");

    auto s4 = sin4(80, {192, 0, 2, 1});
    EXPECT_EQ(fmt("%pISp", s4.data()), "192.0.2.1:80");
    EXPECT_EQ(fmt("%pIS", s4.data()), "192.0.2.1");
    EXPECT_EQ(fmt("%piSp", s4.data()), "192.000.002.001:80");
    EXPECT_EQ(fmt("%pISph", s4.data()), "1.2.0.192:80");
    EXPECT_EQ(fmt("%pIShn", s4.data()), "192.0.2.1");

    std::array<u8, 16> unix_sa{};
    unix_sa[0] = 1;
    EXPECT_EQ(fmt("%pIS", unix_sa.data()), "(einval)");
    EXPECT_EQ(fmt("%pISp", nullptr), "(null)");

    // A caller's width applies to the port too, and a width too large for
    // the local text cuts it instead of overrunning it.
    EXPECT_EQ(fmt("%5pISp", s4.data()), "192.0.2.1:   80");
    std::string wide = fmt("%70pISpfs", s6.data());
    EXPECT_EQ(wide.size(), 77u); // the 78-byte text buffer, less its NUL
    EXPECT_EQ(wide.substr(0, 46), "[2001:0db8:0000:0000:0000:0000:0000:0001]:    ");
}

} // namespace
